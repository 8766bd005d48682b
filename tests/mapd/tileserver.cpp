/*
 * Two HTTP servers on the loopback address that answer tile requests well or badly as told.
 * TileServer works in the event loop: readRequests() gathers a connection's bytes, cuts off one
 * request, logs it and sets a timer for answer(), which writes the reply and, where the connection
 * goes on, returns to readRequests() for what has already arrived. The count of open requests
 * rises in readRequests() and falls in finishRequest() or when the connection drops. FloodServer
 * accepts in one thread and sends from one thread per connection until the client leaves or the
 * destructor sets stopping.
 */
#include "tileserver.h"
#include "../loopbacklistener.h"
#include "../pngbytes.h"
#include "../resetconnection.h"

#include <QBuffer>
#include <QDateTime>
#include <QHostAddress>
#include <QImage>
#include <QLocale>
#include <QRegularExpression>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Larger than the body the tile source accepts.
constexpr int oversizedBody = 3 * 1024 * 1024;
// A PNG of this many pixels a side is small to send and far beyond a tile.
constexpr int hugeImageSide = 2048;

// The C locale keeps day and month names English, as HTTP dates need, whatever the system's
// language.
QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

} // namespace

// answering is true from the moment a request is cut off until finishRequest(), and holds back the
// next one on the same connection; answered counts finished replies, for closeOnReuse.
struct TileServer::Connection {
    QTcpSocket *socket = nullptr;
    QByteArray received;
    bool answering = false;
    int answered = 0;
};

TileServer::TileServer(const QSslConfiguration *tls, QObject *parent)
    : QObject(parent)
{
    if (tls) {
        auto *secure = new QSslServer;
        secure->setSslConfiguration(*tls);
        server.reset(secure);
    } else {
        server = std::make_unique<QTcpServer>();
    }
    // Without a port given the system picks a free one, which urlTemplate() reads back, so several
    // servers can run side by side.
    if (!server->listen(QHostAddress::LocalHost))
        qFatal("tile server: cannot listen: %s", qPrintable(server->errorString()));
    // A TLS connection is pending once its handshake is done.
    connect(server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            auto *connection = new Connection;
            connection->socket = socket;
            ++accepted;
            connections.append(connection);
            connect(socket, &QTcpSocket::readyRead, this,
                    [this, connection] { readRequests(connection); });
            // A connection lost in the middle of a request never reaches finishRequest(), so its
            // share of open is taken back here. The socket is deleted later because this runs
            // inside its own signal.
            connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
                if (connection->answering)
                    --open;
                connections.removeOne(connection);
                connection->socket->deleteLater();
                delete connection;
            });
        }
    });
}

TileServer::~TileServer()
{
    // Deleting a connected socket emits disconnected; were the handler still attached, it would
    // change the list during this loop and delete the record a second time.
    for (Connection *connection : std::as_const(connections)) {
        connection->socket->disconnect(this);
        delete connection->socket;
        delete connection;
    }
}

QString TileServer::urlTemplate() const
{
    return QStringLiteral("%1://127.0.0.1:%2/{z}/{x}/{y}.png")
        .arg(qobject_cast<QSslServer *>(server.get()) ? QStringLiteral("https")
                                                      : QStringLiteral("http"))
        .arg(server->serverPort());
}

QByteArray TileServer::path(const TileId &tile) const
{
    return QByteArray("/%1/%2/%3.png")
        .replace("%1", QByteArray::number(tile.z))
        .replace("%2", QByteArray::number(tile.x))
        .replace("%3", QByteArray::number(tile.y));
}

// Tile x 300, y 5 at zoom 10 gives red 44, green 5, blue 120.
QRgb TileServer::colour(const TileId &tile)
{
    return qRgb(tile.x % 256, tile.y % 256, (tile.z * 12) % 256);
}

// Counts redirected, failed and unanswered requests too, since logging comes before any of those
// is decided. The path must match exactly.
int TileServer::requestsFor(const TileId &tile) const
{
    const QByteArray wanted = path(tile);
    return int(std::count_if(log.begin(), log.end(),
                             [&wanted](const Request &request) { return request.path == wanted; }));
}

void TileServer::clearLog()
{
    // Requests still in progress go on counting, so the maximum restarts from open and not from
    // zero.
    log.clear();
    maxOpen = open;
}

// Called when bytes arrive and again after an answer: a request that came in behind another is
// already in received and brings no further readyRead.
void TileServer::readRequests(Connection *connection)
{
    connection->received += connection->socket->readAll();
    // One request at a time on a connection, as HTTP/1.1 answers them.
    while (!connection->answering) {
        const qsizetype end = connection->received.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes
        // off below.
        const QList<QByteArray> lines = connection->received.left(end).split('\n');
        connection->received.remove(0, end + 4);

        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
            }
        }
        log.append(request);
        // The request is logged but not counted as open, and no signal is emitted for it. Nothing
        // may use connection after disconnectFromHost(), which can run the handler that deletes
        // it.
        if (closeOnReuse && connection->answered > 0) {
            connection->socket->disconnectFromHost();
            return;
        }
        // Set before the signal, so that a slot sees the request counted. Even without a delay,
        // answer() runs from the event loop after this function has returned.
        connection->answering = true;
        maxOpen = std::max(maxOpen, ++open);
        emit requestReceived(request.path);
        // The client may have closed the connection by then: its socket is
        // deleted later than its record.
        QTimer::singleShot(answerDelay, connection->socket, [this, connection, request] {
            if (connections.contains(connection))
                answer(connection, request);
        });
    }
}

// To be called once per request, and before anything that may drop the connection, or the
// disconnected handler would lower open as well.
void TileServer::finishRequest(Connection *connection)
{
    connection->answering = false;
    ++connection->answered;
    --open;
}

void TileServer::answer(Connection *connection, const Request &request)
{
    static const QRegularExpression tilePath(QStringLiteral("^/(\\d+)/(\\d+)/(\\d+)\\.png$"));
    const QRegularExpressionMatch match = tilePath.match(QString::fromLatin1(request.path));
    QTcpSocket *socket = connection->socket;
    if (!match.hasMatch()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        finishRequest(connection);
        readRequests(connection);
        return;
    }
    const TileId tile{match.captured(1).toInt(), match.captured(2).toInt(),
                      match.captured(3).toInt()};
    // A tile's own entry wins over the setting for all, so Failure::None set for one tile exempts
    // it.
    const Failure failure = failures.value(tile, failureForAll);
    const QByteArray etag = '"' + path(tile) + '"';

    // A redirect wins over any failure set for the same tile.
    if (redirects.contains(tile)) {
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirects.value(tile) +
                      "\r\nContent-Length: 0\r\n\r\n");
        finishRequest(connection);
        readRequests(connection);
        return;
    }

    QByteArray status = "200 OK";
    QByteArray body;
    switch (failure) {
    case Failure::None:
    case Failure::ResetMidBody: {
        // A reset needs a body to break off, so only a tile without a failure can get a 304. The
        // comparison is exact: a list of tags gets the full picture.
        if (failure == Failure::None && request.headers.value("if-none-match") == etag) {
            status = "304 Not Modified";
            break;
        }
        QImage image(256, 256, QImage::Format_RGB32);
        image.fill(colour(tile));
        body = png(image);
        break;
    }
    case Failure::NotFound:
        status = "404 Not Found";
        body = "no such tile";
        break;
    case Failure::BadGateway:
        status = "502 Bad Gateway";
        body = "upstream failed";
        break;
    case Failure::Garbage:
        body = "these bytes are no picture of anything";
        break;
    // Returning without finishRequest() leaves the request open and the connection's later
    // requests unread until the client disconnects; the next two cases do the same.
    case Failure::Stall:
        return;
    case Failure::SwitchingProtocols:
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                      "Connection: upgrade\r\n\r\n");
        // What the other protocol says, on a connection that is no longer HTTP.
        QTimer::singleShot(1000, socket, [socket] { socket->write("HTTP/1.1 200 OK\r\n\r\n"); });
        return;
    case Failure::EndlessHeaders: {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n");
        // The timer belongs to the socket and ends with it. The lambda is mutable so that its own
        // copy of line counts on and every field gets a new name.
        auto *drip = new QTimer(socket);
        int line = 0;
        connect(drip, &QTimer::timeout, socket, [socket, line]() mutable {
            socket->write("X-Padding-" + QByteArray::number(++line) + ": " + QByteArray(64, 'a') +
                          "\r\n");
        });
        drip->start(5);
        return;
    }
    case Failure::Oversized:
        body = QByteArray(oversizedBody, '\0');
        break;
    case Failure::HugeImage: {
        QImage image(hugeImageSide, hugeImageSide, QImage::Format_RGB32);
        image.fill(colour(tile));
        body = png(image);
        break;
    }
    }

    const bool noBody = status.startsWith("304");
    QByteArray newFields;
    if (noBody) {
        ++notModifiedSent;
        // The running number keeps names from repeating: the third 304 with two fields carries
        // X-Round-3-0 and X-Round-3-1.
        for (int i = 0; i < newFieldsOn304; ++i) {
            newFields += "X-Round-" + QByteArray::number(notModifiedSent) + '-' +
                QByteArray::number(i) + ": 1\r\n";
        }
    }
    // Failures and 304s are framed by length, whatever bodyFraming says.
    const BodyFraming framing =
        failure == Failure::None && !noBody ? bodyFraming : BodyFraming::Length;
    QByteArray head = framing == BodyFraming::AfterContinue ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    head += "HTTP/1.1 " + status + "\r\n";
    head += "Date: " + httpDate(QDateTime::currentDateTimeUtc()) + "\r\n";
    head += "Content-Type: image/png\r\n";
    if (framing == BodyFraming::Chunked || framing == BodyFraming::ChunkedWithTrailer)
        head += "Transfer-Encoding: chunked\r\n";
    else if (framing == BodyFraming::UntilClose)
        head += "Connection: close\r\n";
    else if (!noBody || body.isEmpty())
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "ETag: " + etag + "\r\n";
    head += "Last-Modified: Mon, 07 Dec 2026 12:00:00 GMT\r\n";
    if (!cacheControl.isEmpty())
        head += "Cache-Control: " + cacheControl + "\r\n";
    head += extraHeaders;
    head += newFields;
    const QByteArray padding = "X-Padding: ";
    // The 4 stands for the CRLF of the padding line and the one that ends the header. For 1000
    // bytes with 300 written, 685 letters follow the 11 bytes of the name. A header already that
    // long stays as it is.
    if (headerSize > head.size() + padding.size() + 4)
        head += padding + QByteArray(headerSize - head.size() - padding.size() - 4, 'a') + "\r\n";
    head += "\r\n";

    if (failure == Failure::ResetMidBody) {
        // Content-Length has announced the whole body, so the client can tell that half is
        // missing.
        socket->write(head + body.left(body.size() / 2));
        finishRequest(connection);
        resetConnection(socket);
        return;
    }
    if (framing == BodyFraming::Chunked || framing == BodyFraming::ChunkedWithTrailer) {
        QByteArray chunks;
        // Chunk sizes are written in hexadecimal: a body of 700 bytes goes out as chunks 12c, 12c
        // and 64. The trailer belongs between the zero chunk and the empty line.
        for (qsizetype at = 0; at < body.size(); at += 300) {
            const QByteArray chunk = body.mid(at, 300);
            chunks += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        }
        body = chunks + "0\r\n" +
            (framing == BodyFraming::ChunkedWithTrailer ? "Cache-Control: no-store\r\n" : "") +
            "\r\n";
    }
    socket->write(head + (noBody ? QByteArray() : body));
    finishRequest(connection);
    if (framing == BodyFraming::UntilClose) {
        socket->disconnectFromHost();
        return;
    }
    readRequests(connection);
}

FloodServer::FloodServer(Framing framing)
    : framing(framing)
{
    listener = listenOnLoopback(&port, "flood server");
    acceptor = std::thread([this] { acceptLoop(); });
}

FloodServer::~FloodServer()
{
    // The order matters: only the acceptor adds to floods, so once it is joined the list can be
    // walked without the mutex. The listener is closed when no thread polls it any more.
    stopping = true;
    acceptor.join();
    for (std::thread &thread : floods)
        thread.join();
    ::close(listener);
}

QString FloodServer::urlTemplate() const
{
    return QStringLiteral("http://127.0.0.1:%1/{z}/{x}/{y}.png").arg(port);
}

// Polls rather than blocks, so that the destructor's stop is seen within a
// tenth of a second.
void FloodServer::acceptLoop()
{
    while (!stopping) {
        pollfd wanted{listener, POLLIN, 0};
        if (::poll(&wanted, 1, 100) <= 0)
            continue;
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        ++accepted;
        const std::lock_guard lock(mutex);
        // A finished thread stays in the list until the destructor joins it.
        floods.emplace_back([this, socket] { flood(socket); });
    }
}

// Waits for the end of a request's header without looking at what it asks, sends the opening in
// out once, then repeats chunk.
void FloodServer::flood(int socket)
{
    QByteArray request;
    while (!stopping && !request.contains("\r\n\r\n")) {
        pollfd wanted{socket, POLLIN, 0};
        if (::poll(&wanted, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(socket);
            return;
        }
        request.append(buffer, got);
    }
    QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n";
    // 0x10000 bytes are 64 KiB, the size written as 10000 in the chunk line below.
    QByteArray chunk(0x10000, '\0');
    switch (framing) {
    case Framing::Chunks:
        out += "Transfer-Encoding: chunked\r\n\r\n";
        chunk = "10000\r\n" + chunk + "\r\n";
        break;
    case Framing::OneHugeChunk:
        // 40000000 in hexadecimal is 1 GiB, or 16384 of these blocks.
        out += "Transfer-Encoding: chunked\r\n\r\n40000000\r\n";
        break;
    case Framing::UntilClose:
        out += "Connection: close\r\n\r\n";
        break;
    case Framing::TerabyteLength:
        out += "Content-Length: 1000000000000\r\n\r\n" + chunk;
        break;
    case Framing::GigabyteLength:
        out += "Content-Length: 1000000000\r\n\r\n" + chunk;
        break;
    case Framing::EndlessChunkExtension:
        out += "Transfer-Encoding: chunked\r\n\r\n1;";
        chunk.fill('a');
        break;
    case Framing::EndlessTrailer:
        out += "Transfer-Encoding: chunked\r\n\r\n0\r\n";
        chunk.clear();
        // Whole lines only, so that each repetition starts a new field.
        while (chunk.size() < 0x10000)
            chunk += "X-Trailer: aaaaaaaaaaaaaaaa\r\n";
        break;
    case Framing::LongChunkLines:
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // The line is 64994 bytes with its CRLF, under the 65536 of 64 KiB, and carries one byte
        // of data.
        chunk = "1;" + QByteArray(64990, 'a') + "\r\nX\r\n";
        break;
    case Framing::EndlessInterim:
        // Replaces the 200 header instead of adding to it, so no final status is sent.
        out = "HTTP/1.1 100 Continue\r\n\r\n";
        chunk.clear();
        while (chunk.size() < 0x10000)
            chunk += out;
        break;
    }
    qsizetype offset = 0;
    while (!stopping) {
        if (offset == out.size()) {
            out = chunk;
            offset = 0;
        }
        pollfd wanted{socket, POLLOUT, 0};
        if (::poll(&wanted, 1, 100) <= 0)
            continue;
        // The socket blocks by default, and a large send could wait past the destructor's stop,
        // hence MSG_DONTWAIT. MSG_NOSIGNAL turns a closed connection into an error here; otherwise
        // SIGPIPE would end the process.
        const ssize_t put = ::send(socket, out.constData() + offset, size_t(out.size() - offset),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (put <= 0)
            break;
        // A send may take only part of out, and the rest follows from offset. sent adds up headers
        // and bodies over all connections.
        offset += put;
        sent += put;
    }
    ::close(socket);
}
