#pragma once

#include "http/httpfront.h"
#include "http/preparation.h"

#include <QCache>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class Connection;
class Listener;
class MapRenderer;

// The service over HTTP: GET and HEAD of the map and of the metrics, on
// sockets of its own. Each connection owns its descriptor (Qt's sockets
// drop what they still had to write once the client half-closes), reads
// requests ahead as far as ServerLimits allows and answers them in order,
// one at a time.
class MapServer : public QObject {
    Q_OBJECT

public:
    // The 503 text of a service that could not take its settings: it names
    // no path or setting, since it reaches clients; the log says the rest.
    static constexpr const char *misconfiguredText = "meridane-mapd is misconfigured; see its log";

    explicit MapServer(MapRenderer *renderer, const ServerLimits &limits = {},
                       QObject *parent = nullptr);
    ~MapServer() override;

    // Listens on the address; false and the reason in *error otherwise.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    // Takes a socket that is already listening, such as one handed over by
    // a service manager.
    bool listenOnDescriptor(qintptr descriptor, QString *error);
    // The addresses listened on, as "127.0.0.1:7273" or "[::1]:7273".
    QStringList addresses() const;

    int openConnections() const { return int(connections.size()); }
    // Requests received and not yet answered, over all connections.
    int answersOwed() const;
    // Answer bytes not yet handed to the kernel, over all connections.
    qint64 unsentBytes() const;
    const ServerLimits &limits() const { return serverLimits; }
    // Requests answered since the start.
    quint64 requestsAnswered() const { return answered; }

    // Every request gets a 503 that says so, while the service stays up to
    // answer it: a service started on demand with a wrong setting would
    // otherwise exit at each request, until systemd gives up on its socket.
    void setMisconfigured(bool misconfigured) { broken = misconfigured; }
    // Called with each request's line in the Common Log Format.
    void setAccessLog(std::function<void(const QByteArray &line)> log)
    {
        accessLog = std::move(log);
    }

    // Whether a client waits in a listening socket's queue.
    bool clientsWaiting() const;
    // Accepts nothing more; the listening sockets stay open, so that clients
    // wait in their queues (systemd's, once the process has gone).
    void stopAccepting();
    // A graceful stop: accepts nothing more, answers every request of the
    // connections accepted (for stopGraceMs at most), closes the idle ones,
    // and emits stopped() once no connection is left.
    void stop();

signals:
    void connectionAccepted();
    void connectionClosed();
    void stopped();

private:
    friend class Connection;
    friend class Listener;

    void accept(int descriptor);
    void answer(Connection *connection, const HttpRequest &request);
    void answerPrepared(Connection *connection, const QByteArray &ifNoneMatch,
                        PreparedRequest prepared);
    void closed(Connection *connection);
    // Closes the connections holding the most unsent bytes until the rest
    // are within ServerLimits::maxUnsentBytes.
    void boundUnsent();

    // The validator of a map answered lately, while it stays fresh: a
    // revalidation that matches it gets its 304 without drawing the map
    // again. The same query draws the same bytes for as long as its tiles
    // are fresh, which the lifetime already counts.
    struct Validator {
        QByteArray etag;
        QDateTime freshUntil;
    };
    // Validators kept: a few thousand revalidating clients; each is a query
    // and a hash, kept in memory only.
    static constexpr int maxValidators = 4096;

    MapRenderer *renderer;
    ServerLimits serverLimits;
    QCache<QByteArray, Validator> validators{maxValidators};
    RequestPreparer preparer;
    QList<Listener *> listeners;
    // In the order they came: the first idle one is the oldest.
    QList<Connection *> connections;
    bool broken = false;
    bool stopping = false;
    QTimer stopDeadline;
    quint64 answered = 0;
    std::function<void(const QByteArray &)> accessLog;
};
