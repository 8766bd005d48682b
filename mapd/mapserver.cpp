#include "mapserver.h"

#include "mapdrawing.h"
#include "maprenderer.h"
#include "query.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QQueue>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <variant>

#ifdef Q_OS_UNIX
#    include <sys/socket.h>
#endif

namespace {

using StatusCode = QHttpServerResponder::StatusCode;

// The socket's read buffer: a whole request within the limits fits, with
// room for the next one pipelined behind it. Qt stops reading from the
// kernel when it is full, so a client cannot push more into memory.
constexpr qint64 readBufferSize = 128 * 1024;
// Enough of a header line to read the Content-Length and
// Transfer-Encoding values.
constexpr qsizetype keptHeaderLine = 256;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    }
    return "Error";
}

// An answer written straight to the socket, for a request that never
// reached Qt HttpServer's handlers and so has no responder.
QByteArray rawAnswer(int status, const QString &message)
{
    const QByteArray body = message.toUtf8() + '\n';
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v';
}

} // namespace

// One request and, once it is known, its answer. Answers leave in the order
// their requests came, whatever order their maps are drawn in.
struct Exchange {
    explicit Exchange(QHttpServerResponder &&responder)
        : responder(std::move(responder))
        , socket(this->responder.socket())
    {
    }

    void set(int answerStatus, const QByteArray &type, const QByteArray &answerBody)
    {
        status = answerStatus;
        contentType = type;
        body = answerBody;
        ready = true;
    }
    void setText(int answerStatus, const QString &message)
    {
        set(answerStatus, "text/plain; charset=utf-8", message.toUtf8() + '\n');
    }

    QHttpServerResponder responder;
    // Qt HttpServer 6.4's responder keeps a raw pointer to the socket, which
    // is deleted when the client goes: an answer kept for later checks this
    // before it is written.
    QPointer<QTcpSocket> socket;
    bool head = false;
    bool close = false;
    bool ready = false;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QByteArray allow;
};

// The guards of one connection. It reads every byte before Qt HttpServer
// does (its readyRead connection comes first) and follows the framing of
// the requests, so that it can refuse one before it is buffered whole.
class Connection : public QObject {
public:
    Connection(MapServer *server, QTcpSocket *socket);
    ~Connection() override;

    // Connected after Qt HttpServer's own readyRead handler.
    void afterServerRead() { availableAfterRead = socket->bytesAvailable(); }
    void scan();
    void refuse(int status, const QString &message);
    void flush();

    MapServer *server;
    QTcpSocket *socket;
    const ServerLimits &limits;
    QList<std::shared_ptr<Exchange>> exchanges;
    // For each request the scan has seen and Qt HttpServer not yet handed
    // over: whether it came as HTTP/1.0, which Qt HttpServer does not tell.
    QQueue<bool> http10;
    bool closing = false;
    // Runs while the connection owes no answer and no request is arriving.
    QTimer idle;

private:
    enum class Part { Between, RequestLine, Headers, Body };

    void requestStarted();
    void requestReceived();
    void closeAfterAnswers();
    void drain();
    void headerLine(const QByteArray &line);

    QTimer deadline;
    qint64 availableAfterRead = 0;
    Part part = Part::Between;
    qint64 partBytes = 0;
    int headerLines = 0;
    QByteArray line;
    qint64 contentLength = 0;
    bool chunked = false;
    qint64 bodyLeft = 0;
};

Connection::Connection(MapServer *server, QTcpSocket *socket)
    : QObject(socket)
    , server(server)
    , socket(socket)
    , limits(server->limits())
{
    server->connections.insert(socket, this);
    socket->setReadBufferSize(readBufferSize);
    // An answer goes out whole at once; Nagle's algorithm would hold its
    // last segment back until the client acknowledges the previous ones.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &Connection::scan);

    idle.setSingleShot(true);
    idle.setInterval(limits.idleTimeoutMs);
    connect(&idle, &QTimer::timeout, this, [this] { closeAfterAnswers(); });
    deadline.setSingleShot(true);
    deadline.setInterval(limits.requestDeadlineMs);
    connect(&deadline, &QTimer::timeout, this, [this] {
        refuse(408,
               QStringLiteral("request not complete within %1 ms").arg(limits.requestDeadlineMs));
    });
    idle.start();
}

Connection::~Connection()
{
    server->connections.remove(socket);
}

void Connection::scan()
{
    if (closing) {
        drain();
        return;
    }
    const qint64 available = socket->bytesAvailable();
    const qint64 fresh = available - availableAfterRead;
    if (fresh <= 0)
        return;
    const QByteArray bytes = socket->peek(available).right(fresh);
    availableAfterRead = available;
    for (const char c : bytes) {
        switch (part) {
        case Part::Between:
            if (isWhiteSpace(c))
                continue; // as Qt HttpServer skips it
            requestStarted();
            [[fallthrough]];
        case Part::RequestLine:
            if (c == '\n') {
                if (line.endsWith('\r'))
                    line.chop(1);
                http10.enqueue(line.endsWith(" HTTP/1.0"));
                part = Part::Headers;
                partBytes = 0;
                headerLines = 0;
                contentLength = 0;
                chunked = false;
                line.clear();
                continue;
            }
            if (++partBytes > limits.maxRequestLine)
                return refuse(414,
                              QStringLiteral("query: request line longer than %1 bytes")
                                  .arg(limits.maxRequestLine));
            line.append(c);
            continue;
        case Part::Headers:
            if (++partBytes > limits.maxHeaderBytes)
                return refuse(431,
                              QStringLiteral("header lines longer than %1 bytes together")
                                  .arg(limits.maxHeaderBytes));
            if (c != '\n') {
                if (line.size() < keptHeaderLine)
                    line.append(c);
                continue;
            }
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.isEmpty()) {
                if (++headerLines > limits.maxHeaderLines)
                    return refuse(
                        431,
                        QStringLiteral("more than %1 header lines").arg(limits.maxHeaderLines));
                headerLine(line);
                line.clear();
                continue;
            }
            if (chunked)
                return refuse(501, QStringLiteral("chunked request bodies are not taken"));
            if (contentLength > limits.maxBodyBytes)
                return refuse(
                    413,
                    QStringLiteral("request body longer than %1 bytes").arg(limits.maxBodyBytes));
            if (contentLength > 0) {
                part = Part::Body;
                bodyLeft = contentLength;
            } else {
                requestReceived();
            }
            continue;
        case Part::Body:
            if (--bodyLeft == 0)
                requestReceived();
            continue;
        }
    }
}

void Connection::headerLine(const QByteArray &header)
{
    // The framing Qt HttpServer reads from the same header lines.
    const qsizetype colon = header.indexOf(':');
    if (colon < 0)
        return;
    const QByteArray name = header.left(colon).trimmed().toLower();
    const QByteArray value = header.mid(colon + 1).trimmed();
    if (name == "content-length" && contentLength == 0) {
        bool ok = false;
        const qulonglong length = value.toULongLong(&ok);
        if (ok)
            contentLength = qint64(qMin<qulonglong>(length, qulonglong(LLONG_MAX)));
    } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
        chunked = true;
    }
}

void Connection::requestStarted()
{
    part = Part::RequestLine;
    partBytes = 0;
    line.clear();
    idle.stop();
    deadline.start();
}

void Connection::requestReceived()
{
    part = Part::Between;
    line.clear();
    deadline.stop();
    // Should Qt HttpServer never hand this request over, the connection
    // still idles out; an answer owed stops the timer.
    if (exchanges.isEmpty())
        idle.start();
}

void Connection::refuse(int status, const QString &message)
{
    if (closing)
        return;
    // With answers still owed, an error now would be taken as theirs. They
    // are owed for the requests handed over, and for the earlier ones that
    // this scan has read whole in the same bytes but Qt HttpServer has not
    // handed over yet: their request lines wait in http10, as does the
    // refused request's own once its line is complete.
    const qsizetype waiting = http10.size() - (part == Part::RequestLine ? 0 : 1);
    if (exchanges.isEmpty() && waiting == 0)
        socket->write(rawAnswer(status, message));
    exchanges.clear();
    closeAfterAnswers();
}

void Connection::closeAfterAnswers()
{
    if (closing)
        return;
    closing = true;
    idle.stop();
    deadline.stop();
    QTimer::singleShot(limits.closeGraceMs, socket, &QTcpSocket::abort);
#ifdef Q_OS_UNIX
    // A lingering close: the answer goes out, then the end of our side, and
    // what the client still sends is read and dropped until it closes its
    // side. Closing at once with its bytes unread would reset the connection,
    // and the client could lose the answer that says why.
    const auto shutDown = [socket = socket] {
        socket->flush();
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        return socket->bytesToWrite() == 0;
    };
    if (!shutDown()) {
        connect(socket, &QTcpSocket::bytesWritten, this, [shutDown, this] {
            if (shutDown())
                disconnect(socket, &QTcpSocket::bytesWritten, this, nullptr);
        });
    }
    drain();
#else
    socket->disconnectFromHost();
#endif
}

void Connection::drain()
{
    // Nothing more of this client's reaches Qt HttpServer. Its read
    // transaction would keep what is read, and a full buffer would stop the
    // socket from reading on to the client's end.
    if (socket->isTransactionStarted())
        socket->commitTransaction();
    socket->readAll();
}

void Connection::flush()
{
    while (!exchanges.isEmpty() && exchanges.first()->ready) {
        const std::shared_ptr<Exchange> exchange = exchanges.takeFirst();
        if (!exchange->socket || exchange->socket->state() != QAbstractSocket::ConnectedState)
            return;
        QHttpServerResponder &responder = exchange->responder;
        responder.writeStatusLine(StatusCode(exchange->status));
        responder.writeHeader("Content-Type", exchange->contentType);
        responder.writeHeader("Content-Length", QByteArray::number(exchange->body.size()));
        if (!exchange->allow.isEmpty())
            responder.writeHeader("Allow", exchange->allow);
        if (exchange->close)
            responder.writeHeader("Connection", "close");
        responder.writeBody(exchange->head ? QByteArray() : exchange->body);
        if (exchange->close) {
            exchanges.clear();
            closeAfterAnswers();
            return;
        }
    }
    if (exchanges.isEmpty() && part == Part::Between && !closing)
        idle.start();
}

// Makes the connections itself, so that each gets its guards before Qt
// HttpServer sees it.
class GuardedTcpServer : public QTcpServer {
public:
    explicit GuardedTcpServer(MapServer *server)
        : mapServer(server)
    {
        setListenBacklogSize(server->limits().listenBacklog);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const ServerLimits &limits = mapServer->limits();
        if (mapServer->openConnections() >= limits.maxConnections) {
            socket->setReadBufferSize(1024);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(limits.closeGraceMs, socket, &QTcpSocket::abort);
            socket->write(rawAnswer(
                503, QStringLiteral("more than %1 connections open").arg(limits.maxConnections)));
            socket->disconnectFromHost();
            return;
        }
        auto *connection = new Connection(mapServer, socket);
        addPendingConnection(socket);
        // Qt HttpServer has connected its handler now; this one follows it.
        connect(socket, &QTcpSocket::readyRead, connection, &Connection::afterServerRead);
    }

private:
    MapServer *mapServer;
};

MapServer::MapServer(MapRenderer *renderer, const ServerLimits &limits, QObject *parent)
    : QObject(parent)
    , renderer(renderer)
    , serverLimits(limits)
{
    http.route(QString::fromLatin1(mapPath),
               QHttpServerRequest::Method::Get | QHttpServerRequest::Method::Head,
               [this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
                   answer(request, std::move(responder));
               });
    // Every other path and method: Qt HttpServer's own answer would be a
    // 404 for both.
    http.setMissingHandler(
        [this](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
            answer(request, std::move(responder));
        });
}

MapServer::~MapServer()
{
    // The listeners own the connections, which unregister themselves here:
    // gone before the rest of the server.
    qDeleteAll(http.servers());
}

bool MapServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    auto *server = new GuardedTcpServer(this);
    if (!server->listen(address, port)) {
        *error = server->errorString();
        delete server;
        return false;
    }
    http.bind(server);
    return true;
}

bool MapServer::listenOnDescriptor(qintptr descriptor, QString *error)
{
    auto *server = new GuardedTcpServer(this);
    if (!server->setSocketDescriptor(descriptor)) {
        *error = server->errorString();
        delete server;
        return false;
    }
    http.bind(server);
    return true;
}

QStringList MapServer::addresses() const
{
    QStringList list;
    for (const QTcpServer *server : http.servers()) {
        const QHostAddress address = server->serverAddress();
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
            ? u'[' + address.toString() + u']'
            : address.toString();
        list.append(host + u':' + QString::number(server->serverPort()));
    }
    return list;
}

int MapServer::answersOwed() const
{
    int owed = 0;
    for (const Connection *connection : connections)
        owed += int(connection->exchanges.size());
    return owed;
}

qint64 MapServer::unsentBytes() const
{
    qint64 unsent = 0;
    for (const Connection *connection : connections) {
        unsent += connection->socket->bytesToWrite();
        for (const std::shared_ptr<Exchange> &exchange : connection->exchanges) {
            if (exchange->ready && !exchange->head)
                unsent += exchange->body.size();
        }
    }
    return unsent;
}

void MapServer::answer(const QHttpServerRequest &request, QHttpServerResponder &&responder)
{
    QTcpSocket *socket = responder.socket();
    Connection *connection = connections.value(socket);
    if (!connection || connection->closing)
        return;
    const bool http10 = !connection->http10.isEmpty() && connection->http10.dequeue();

    auto exchange = std::make_shared<Exchange>(std::move(responder));
    exchange->head = request.method() == QHttpServerRequest::Method::Head;
    bool keepAlive = !http10;
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &token : value.split(',')) {
            const QByteArray option = token.trimmed().toLower();
            if (option == "close")
                keepAlive = false;
            else if (option == "keep-alive" && http10)
                keepAlive = true;
        }
    }
    exchange->close = !keepAlive;
    connection->exchanges.append(exchange);
    connection->idle.stop();

    if (connection->exchanges.size() > serverLimits.maxPipelined ||
        socket->bytesToWrite() > serverLimits.maxUnsentBytes) {
        exchange->close = true;
        exchange->setText(503, QStringLiteral("too many answers unread on this connection"));
    } else if (unsentBytes() > serverLimits.maxTotalUnsentBytes) {
        exchange->close = true;
        exchange->setText(503, QStringLiteral("too many answers unread by all clients together"));
    } else if (request.url().path() != QLatin1String(mapPath)) {
        exchange->setText(
            404,
            QStringLiteral("no such path; the map is at %1").arg(QString::fromLatin1(mapPath)));
    } else if (request.method() != QHttpServerRequest::Method::Get &&
               request.method() != QHttpServerRequest::Method::Head) {
        exchange->allow = "GET, HEAD";
        exchange->setText(405, QStringLiteral("the map is had with GET or HEAD"));
    } else {
        std::variant<MapQuery, QString> query = parseMapQuery(request.query());
        if (const QString *message = std::get_if<QString>(&query)) {
            exchange->setText(400, *message);
        } else {
            const ImageFormat format = std::get<MapQuery>(query).format;
            QPointer<Connection> guarded(connection);
            renderer->render(
                std::get<MapQuery>(query), connection,
                [exchange, guarded, format](const MapRenderer::Result &result) {
                    if (result.image.isEmpty())
                        exchange->setText(502, QStringLiteral("no tile of this map could be had"));
                    else
                        exchange->set(200, format == ImageFormat::Png ? "image/png" : "image/jpeg",
                                      result.image);
                    if (guarded)
                        guarded->flush();
                });
        }
    }
    connection->flush();
}
