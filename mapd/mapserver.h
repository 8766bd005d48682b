#pragma once

#include <QHash>
#include <QHostAddress>
#include <QHttpServer>
#include <QObject>

class Connection;
class MapRenderer;
class QHttpServerRequest;
class QHttpServerResponder;
class QTcpSocket;
struct Exchange;

// What one client may ask of the service. Qt HttpServer 6.4 sets no limits
// of its own: it takes a request line or a body of any size, any number of
// header lines, any number of connections, and keeps idle ones for ever.
struct ServerLimits {
    // The request line: the longest query the parser reads, with the path,
    // the method and the protocol around it.
    qint64 maxRequestLine = 20 * 1024;
    // The header lines together: browsers send well under 8 KiB, and the
    // service reads none but Connection.
    qint64 maxHeaderBytes = 32 * 1024;
    // Apache's default LimitRequestFields.
    int maxHeaderLines = 100;
    // The service takes no body; a small one (a client that sends one with
    // its GET anyway) is read and dropped.
    qint64 maxBodyBytes = 16 * 1024;
    // Open connections: far above the 64 of the load test and the handful a
    // window program opens, and below the 1024 file descriptors a process
    // gets by default, which also hold the tile file and the listeners.
    int maxConnections = 512;
    // Answers a client may have outstanding on one connection by pipelining.
    int maxPipelined = 16;
    // Answered bytes a client has not read yet: a few of the largest maps.
    qint64 maxUnsentBytes = qint64(64) * 1024 * 1024;
    // The same over all connections together: clients that never read
    // could otherwise make the service hold maxUnsentBytes times
    // maxConnections, 32 GiB. Eight connections at their own limit, ten of
    // the largest maps (4096 x 4096) even where no tile compresses, a few
    // dozen of street maps; with the tile cache and the pixels being drawn
    // it stays below the 1 GiB the service unit allows.
    qint64 maxTotalUnsentBytes = qint64(512) * 1024 * 1024;
    // A kept-alive connection without a request: the window program asks
    // once per position fix, so a connection left open is not reused soon.
    int idleTimeoutMs = 30 * 1000;
    // From a request's first byte to its last: a whole request fits in one
    // packet, so ten seconds leave room for any real client and none for a
    // client that trickles bytes to hold a connection.
    int requestDeadlineMs = 10 * 1000;
    // How long a refused or finished connection may take to drain its last
    // answer before it is cut.
    int closeGraceMs = 5 * 1000;
    // Connections the kernel queues before the loop accepts them: bursts of
    // a load test arrive faster than one pass of the loop takes them.
    int listenBacklog = 1024;
};

// The service over HTTP: GET and HEAD of /maps/api/staticmap, with the
// guards that Qt HttpServer lacks.
class MapServer : public QObject {
    Q_OBJECT

public:
    static constexpr const char *mapPath = "/maps/api/staticmap";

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

    int openConnections() const { return connections.size(); }
    // Requests received and not yet answered, over all connections.
    int answersOwed() const;
    // Answered bytes not yet read by their clients, over all connections:
    // those queued in the sockets and those drawn and waiting in order.
    qint64 unsentBytes() const;
    const ServerLimits &limits() const { return serverLimits; }

private:
    friend class Connection;
    friend class GuardedTcpServer;

    void accept(QTcpSocket *socket);
    void answer(const QHttpServerRequest &request, QHttpServerResponder &&responder);
    void renderMap(const QHttpServerRequest &request, const std::shared_ptr<Exchange> &exchange,
                   Connection *connection);

    QHttpServer http;
    MapRenderer *renderer;
    ServerLimits serverLimits;
    QHash<QTcpSocket *, Connection *> connections;
};
