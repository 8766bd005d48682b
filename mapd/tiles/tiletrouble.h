#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Trouble with one tile source on standard error, for the journal: the
// first failure said at once, then at most one line a minute with how many
// more tiles failed, and a line when the source serves tiles again. A host
// that is down fails every tile of every map, and a line each would bury the
// journal. The lines name the source and the reason, never a tile: which
// tiles a service asks for tells where its users look.
class TroubleLog {
public:
    static constexpr auto summaryInterval = std::chrono::minutes(1);

    // Now on a steady clock; tests move it.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // subject names the source in every line, such as "tile host
    // https://tile.openstreetmap.org".
    explicit TroubleLog(const QString &subject, Clock clock = &std::chrono::steady_clock::now);

    void failed(const QString &reason);
    void succeeded();

private:
    bool lineDue() const;
    void say(const QString &line);

    QString subject;
    Clock clock;
    bool failing = false;
    // Whether the failing spell has had its first line, which the recovery
    // then answers.
    bool said = false;
    qint64 unsaid = 0;
    QString lastReason;
    std::optional<std::chrono::steady_clock::time_point> lastLine;
};
