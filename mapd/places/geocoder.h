#pragma once

#include <QByteArray>
#include <QCache>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <QWaitCondition>

#include <chrono>
#include <memory>

class QThread;
class TileClient;

// An operator's Nominatim-compatible search API (the geocoder of
// OpenStreetMap's own site, which anyone may host), asked for the names the
// place index does not have. Never used unless the operator names one: a
// name in a query may be personal data, and this sends it to that host.
//
// Its requests go through the service's own HTTP client, on a thread of the
// geocoder's own with an event loop: the client's limits on an answer's
// header and body hold while the bytes arrive, so that a hostile upstream
// can hold a lookup no longer than its time and make the service hold no
// more than those limits.
class Geocoder {
public:
    // The public instance's policy: at most one request a second. A name
    // that would have to wait for its turn is not asked, and says so.
    static constexpr std::chrono::milliseconds spacing{1000};
    // One request, from its start to its answer's last byte: a map waits
    // for it in its preparation.
    static constexpr std::chrono::milliseconds requestTimeout{3000};
    // The answer's body: one result as JSON is well under a kilobyte. Its
    // header has the client's limits (TileClient::maxHeaderBytes).
    static constexpr qint64 maxAnswerBytes = 64 * 1024;
    // Answers kept, found or not, so that a page's same addresses are asked
    // once: a few thousand names and a position each.
    static constexpr int cacheEntries = 4096;

    // search: the API's search URL, such as https://nominatim.example/search.
    Geocoder(const QUrl &search, const QByteArray &userAgent);
    // A lookup still waiting returns a failure at once; the geocoder's
    // thread ends with its requests dropped.
    ~Geocoder();
    Geocoder(const Geocoder &) = delete;
    Geocoder &operator=(const Geocoder &) = delete;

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
    // for the request, at most requestTimeout; any thread but the
    // geocoder's own.
    Answer lookup(const QString &address);

    int requestsMade() const;

private:
    struct Exchange;
    // The upstream's answer, or a failure when none came within the time.
    Answer ask(const QString &address, const std::shared_ptr<Exchange> &exchange);

    QUrl search;
    QByteArray userAgent;
    mutable QMutex mutex;
    // Keyed by the address as folded: "Zürich" and "ZURICH" are one.
    QCache<QString, Answer> answers{cacheEntries};
    QDeadlineTimer nextRequest; // when the next request may start
    int requests = 0;
    // The lookups waiting for their answer, which the destructor ends.
    QList<std::shared_ptr<Exchange>> waiting;
    int inside = 0; // lookups that have not yet returned
    bool stopping = false;
    QWaitCondition left; // a lookup returned
    std::unique_ptr<QThread> thread;
    TileClient *client = nullptr; // lives on thread
};
