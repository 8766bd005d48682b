#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <utility>

// What a tile server answered one GET with, or why there is no answer.
struct TileResponse {
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    int status = 0; // 0: no answer, for the reason in failure
    Headers headers; // as the server sent them, in order
    QByteArray body;
    // For the journal: never the URL, which holds the tile's coordinates.
    QString failure;
    // The host could not be reached at all, rather than one answer failing.
    bool hostUnreachable = false;

    // The values of the field name, joined by ", " as RFC 9110 allows;
    // empty when the server sent none.
    QByteArray header(const char *name) const;
};

// GET over HTTP/1.1, plain or TLS, for the tile servers: each answer framed
// by Boost.Beast's response parser with a limit on its header and its body
// that holds while the bytes arrive. Qt's QNetworkAccessManager is not used
// for this because its network thread reads a chunk of a chunked body
// whole, past the reply's read buffer, before the loop can stop it: a tile
// server that announces one chunk of a gigabyte would have the service take
// that gigabyte. Here a socket reads a small buffer at a time on the loop,
// and no more than the limits is ever held.
//
// Connections are kept alive and reused, at most maxIdlePerHost idle ones
// to a host; the fetcher above decides how many requests go at once. A
// request has no timeout of its own: the caller gives up with abort().
class TileClient : public QObject {
    Q_OBJECT

public:
    // A tile server's header fields together: real ones send well under 2 KiB.
    static constexpr qint64 maxHeaderBytes = 64 * 1024;
    // And their number: Apache's limit on a request's.
    static constexpr int maxHeaderFields = 100;
    // Interim answers (100 Continue, 103 Early Hints) before the answer: a
    // server sends one or two.
    static constexpr int maxInterimAnswers = 4;
    static constexpr int maxIdlePerHost = 2;
    // An idle connection is closed after this; servers close theirs sooner.
    static constexpr std::chrono::milliseconds idleTimeout{30 * 1000};

    explicit TileClient(qint64 maxBodyBytes, QObject *parent = nullptr);
    ~TileClient() override;

    // Sends GET url with the given header fields besides Host. finished is
    // called once, from the event loop, unless abort() is called first.
    using Finished = std::function<void(const TileResponse &response)>;
    quint64 get(const QUrl &url, const TileResponse::Headers &fields, Finished finished);
    // The request is dropped, its connection closed; finished never comes.
    void abort(quint64 request);

    // Open connections, busy and idle, for the tests.
    int connectionCount() const { return int(connections.size()); }

private:
    class Connection;
    struct Request {
        quint64 id = 0;
        QUrl url;
        QByteArray bytes; // the request as it goes on the wire
        Finished finished;
        bool retried = false;
    };

    static QString hostKey(const QUrl &url);
    void start(Request request);
    void finish(Connection *connection, TileResponse response);
    // A reused connection the server had closed before it read the request:
    // sent once more on a new one, as browsers do.
    void retry(Connection *connection);
    void release(Connection *connection);
    void drop(Connection *connection);

    qint64 maxBodyBytes;
    quint64 nextId = 1;
    QSet<Connection *> connections;
    QHash<QString, QList<Connection *>> idle; // by host, the newest last
    QHash<quint64, Connection *> busy; // by request
    QSet<quint64> answered; // finished, its call still to come from the loop
};
