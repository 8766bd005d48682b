#pragma once

#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

// Trouble with one tile source on standard error, for the journal: an
// outage (failures with no tile served between them) is said when it
// starts, then at most one line a minute with how many more tiles failed,
// and a line when the source serves tiles again. A host that is down fails
// every tile of every map, and a line each would bury the journal; a host
// that fails now and then has its outages said up to maxLinesPerInterval
// lines a minute, the failures past that counted into the next line. Every
// failed tile is counted once, as /metrics counts it. The lines name the
// source and the reason, never a tile: which tiles a service asks for tells
// where its users look.
class TroubleLog {
public:
    static constexpr auto summaryInterval = std::chrono::minutes(1);
    // Lines of one source in a summaryInterval, recoveries aside (each
    // answers a line said before it).
    static constexpr int maxLinesPerInterval = 6;

    // Now on a steady clock; tests move it.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // subject names the source in every line, such as "tile host
    // https://tile.openstreetmap.org".
    explicit TroubleLog(const QString &subject, Clock clock = &std::chrono::steady_clock::now);

    // tiles: how many tiles failed for that reason at once (a map's tiles
    // given up together at its deadline, one tile that several maps awaited).
    void failed(const QString &reason, qint64 tiles = 1);
    void succeeded();

private:
    bool roomForALine();
    void say(const QString &line);

    QString subject;
    Clock clock;
    bool failing = false;
    // Whether the present outage has had its first line, which the recovery
    // then answers.
    bool said = false;
    // Failed tiles that no line has counted yet.
    qint64 unsaid = 0;
    QString lastReason;
    // When the present outage's last line was said.
    std::optional<std::chrono::steady_clock::time_point> outageLine;
    // The times of the lines within the last summaryInterval.
    std::deque<std::chrono::steady_clock::time_point> recentLines;
};
