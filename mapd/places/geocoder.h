#pragma once

#include <QByteArray>
#include <QCache>
#include <QDeadlineTimer>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// An operator's Nominatim-compatible search API (the geocoder of
// OpenStreetMap's own site, which anyone may host), asked for the names the
// place index does not have. Never used unless the operator names one: a
// name in a query may be personal data, and this sends it to that host.
class Geocoder {
public:
    // The public instance's policy: at most one request a second. A name
    // that would have to wait for its turn is not asked, and says so.
    static constexpr std::chrono::milliseconds spacing{1000};
    // One request, from its start to its answer's last byte: a map waits
    // for it in its preparation.
    static constexpr std::chrono::milliseconds requestTimeout{3000};
    // The answer's body: one result as JSON is well under a kilobyte.
    static constexpr qint64 maxAnswerBytes = 64 * 1024;
    // Answers kept, found or not, so that a page's same addresses are asked
    // once: a few thousand names and a position each.
    static constexpr int cacheEntries = 4096;

    // search: the API's search URL, such as https://nominatim.example/search.
    Geocoder(const QUrl &search, const QByteArray &userAgent);

    struct Position {
        double latitude = 0;
        double longitude = 0;
    };
    enum class Outcome { Found, NotFound, Busy, Failed };
    struct Answer {
        Outcome outcome = Outcome::NotFound;
        Position position;
    };
    // Blocks the calling thread (a preparation's, never the event loop's)
    // for the request, on an event loop of its own; any thread.
    Answer lookup(const QString &address);

    int requestsMade() const;

private:
    QUrl search;
    QByteArray userAgent;
    mutable QMutex mutex;
    // Keyed by the address as folded: "Zürich" and "ZURICH" are one.
    QCache<QString, Answer> answers{cacheEntries};
    QDeadlineTimer nextRequest; // when the next request may start
    int requests = 0;
};
