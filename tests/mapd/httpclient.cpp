#include "httpclient.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QImage>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A service's status line and headers fit well within this; a stream that
// goes on past it without a blank line is not a response.
constexpr int maxHeaderBytes = 64 * 1024;
// Enough in the socket's buffer to keep loopback busy without holding the
// whole of a huge request in this process.
constexpr qint64 writeAheadBytes = 1024 * 1024;
// A non-reading client's receive buffer: the kernel doubles it and rounds
// it up, but it stays far below an answer of the largest map.
constexpr int nonReadingBufferBytes = 16 * 1024;
// Connecting and writing a small request on loopback: even with the
// service's backlog full, the kernel completes the handshake in this time.
constexpr int nonReadingTimeoutMs = 30 * 1000;

} // namespace

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

bool ResponseReader::feed(const QByteArray &bytes, QList<HttpResponse> *done)
{
    buffer += bytes;
    while (!broken && !buffer.isEmpty() && parseOne(done, false)) { }
    return !broken;
}

void ResponseReader::finish(QList<HttpResponse> *done)
{
    if (!broken && !buffer.isEmpty())
        parseOne(done, true);
}

// Takes one whole response off the front of the buffer, if it is there.
bool ResponseReader::parseOne(QList<HttpResponse> *done, bool atEnd)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        broken = buffer.size() > maxHeaderBytes || (atEnd && !buffer.isEmpty());
        return false;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    HttpResponse response;
    bool numeric = false;
    response.status = statusLine.value(1).toInt(&numeric);
    if (!statusLine.value(0).startsWith("HTTP/1.") || !numeric) {
        broken = true;
        return false;
    }
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            broken = true;
            return false;
        }
        response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    const bool head = heads.isEmpty() ? false : heads.head();
    const int bodyStart = headerEnd + 4;
    qsizetype consumed = 0;
    if (head || response.status / 100 == 1 || response.status == 204 || response.status == 304) {
        consumed = bodyStart;
    } else if (response.header("Transfer-Encoding").toLower().contains("chunked")) {
        qsizetype at = bodyStart;
        forever {
            const qsizetype sizeEnd = buffer.indexOf("\r\n", at);
            if (sizeEnd < 0)
                return false;
            bool ok = false;
            const qlonglong chunk =
                buffer.mid(at, sizeEnd - at).split(';').value(0).toLongLong(&ok, 16);
            if (!ok || chunk < 0) {
                broken = true;
                return false;
            }
            if (chunk == 0) {
                const qsizetype trailerEnd = buffer.indexOf("\r\n", sizeEnd + 2);
                if (trailerEnd < 0)
                    return false;
                consumed = trailerEnd + 2;
                break;
            }
            if (buffer.size() < sizeEnd + 2 + chunk + 2)
                return false;
            response.body += buffer.mid(sizeEnd + 2, chunk);
            at = sizeEnd + 2 + chunk + 2;
        }
    } else if (!response.header("Content-Length").isEmpty()) {
        bool ok = false;
        const qlonglong length = response.header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0) {
            broken = true;
            return false;
        }
        if (buffer.size() - bodyStart < length)
            return false;
        response.body = buffer.mid(bodyStart, length);
        consumed = bodyStart + length;
    } else {
        if (!atEnd)
            return false;
        response.body = buffer.mid(bodyStart);
        consumed = buffer.size();
    }
    if (!heads.isEmpty())
        heads.dequeue();
    buffer.remove(0, consumed);
    done->append(response);
    return true;
}

HttpClient::HttpClient(quint16 port, QObject *parent)
    : QObject(parent)
{
    connect(&socket, &QTcpSocket::connected, this, [this] {
        connected = true;
        if (!pending.isEmpty()) {
            socket.write(pending);
            pending.clear();
        }
        writeMore();
        shutDownIfWritten();
    });
    connect(&socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        sent += bytes;
        writeMore();
        shutDownIfWritten();
    });
    connect(&socket, &QTcpSocket::readyRead, this, &HttpClient::readAvailable);
    connect(&socket, &QTcpSocket::disconnected, this, [this] {
        if (socket.isReadable())
            readAvailable();
        const int before = int(received.size());
        reader.finish(&received);
        for (int i = before; i < received.size(); ++i)
            emit responseReceived();
        closed = true;
        slowTimer.stop();
        emit closedByPeer();
    });
    // A reset or a refused connection ends it as surely as a close.
    connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
        if (socket.state() == QAbstractSocket::UnconnectedState && !closed) {
            closed = true;
            slowTimer.stop();
            emit closedByPeer();
        }
    });
    connect(&slowTimer, &QTimer::timeout, this, [this] {
        if (slowBytes.isEmpty() || closed) {
            slowTimer.stop();
            return;
        }
        socket.write(slowBytes.left(1));
        slowBytes.remove(0, 1);
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
}

HttpClient::~HttpClient()
{
    // The socket says it disconnected as it is destroyed: not to this
    // half-destroyed client.
    socket.disconnect(this);
}

void HttpClient::send(const QByteArray &bytes, int requestCount, bool head)
{
    for (int i = 0; i < requestCount; ++i)
        reader.expect(head);
    total += bytes.size();
    if (connected)
        socket.write(bytes);
    else
        pending += bytes;
}

void HttpClient::sendRepeated(const QByteArray &prefix, const QByteArray &unit, qint64 count,
                              const QByteArray &suffix)
{
    reader.expect(false);
    total += prefix.size() + unit.size() * count + suffix.size();
    send(prefix, 0);
    total -= prefix.size();
    repeatUnit = unit;
    repeatsLeft = count;
    repeatSuffix = suffix;
    if (connected)
        writeMore();
}

void HttpClient::sendSlowly(const QByteArray &bytes, int intervalMs)
{
    reader.expect(false);
    total += bytes.size();
    slowBytes = bytes;
    slowTimer.start(intervalMs);
}

void HttpClient::abort()
{
    slowTimer.stop();
    repeatsLeft = 0;
    socket.abort();
    closed = true;
}

void HttpClient::leave()
{
    slowTimer.stop();
    repeatsLeft = 0;
    socket.disconnectFromHost();
    closed = true;
}

void HttpClient::halfClose()
{
    halfClosing = true;
    shutDownIfWritten();
}

void HttpClient::shutDownIfWritten()
{
    // QTcpSocket has no half close of its own: the descriptor's, once Qt has
    // handed every queued byte to the kernel.
    if (!halfClosing || !connected || closed || !pending.isEmpty() || repeatsLeft > 0 ||
        !repeatSuffix.isEmpty() || !slowBytes.isEmpty())
        return;
    // flush() reports bytesWritten at once, which comes back here.
    socket.flush();
    if (!halfClosing || socket.bytesToWrite() > 0)
        return;
    halfClosing = false;
    ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
}

void HttpClient::writeMore()
{
    if (closed || !connected || (repeatsLeft == 0 && repeatSuffix.isEmpty()))
        return;
    // Whole units, about a quarter of a megabyte at a time.
    const qint64 unitsPerChunk =
        qMax<qint64>(1, 256 * 1024 / qMax<qsizetype>(1, repeatUnit.size()));
    while (socket.bytesToWrite() < writeAheadBytes && repeatsLeft > 0) {
        const qint64 units = qMin(unitsPerChunk, repeatsLeft);
        socket.write(repeatUnit.repeated(units));
        repeatsLeft -= units;
    }
    if (repeatsLeft == 0 && !repeatSuffix.isEmpty()) {
        socket.write(repeatSuffix);
        repeatSuffix.clear();
    }
}

void HttpClient::readAvailable()
{
    const int before = int(received.size());
    if (!reader.feed(socket.readAll(), &received))
        malformed = true;
    for (int i = before; i < received.size(); ++i)
        emit responseReceived();
}

QByteArray httpRequest(const QByteArray &target, const QByteArray &method,
                       const QByteArray &extraHeaders)
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

QString goodMapAnswered(quint16 port, const QByteArray &request, const QSize &size, int timeoutMs)
{
    HttpClient client(port);
    client.send(request);
    if (!QTest::qWaitFor([&] { return !client.responses().isEmpty() || client.isClosed(); },
                         timeoutMs))
        return QStringLiteral("a good map got no answer");
    if (client.responses().isEmpty())
        return QStringLiteral("a good map's connection was closed without an answer");
    const HttpResponse &response = client.responses().first();
    if (response.status != 200)
        return QStringLiteral("a good map got %1: %2")
            .arg(response.status)
            .arg(QString::fromUtf8(response.body.trimmed()));
    if (QImage::fromData(response.body, "PNG").size() != size)
        return QStringLiteral("a good map did not come back as a %1x%2 PNG")
            .arg(size.width())
            .arg(size.height());
    return {};
}

NonReadingClient::NonReadingClient(quint16 port)
{
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return;
    // Before connecting, so that the window offered to the service is small
    // from the start.
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &nonReadingBufferBytes,
                 sizeof nonReadingBufferBytes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(descriptor);
        descriptor = -1;
    }
}

NonReadingClient::~NonReadingClient()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool NonReadingClient::send(const QByteArray &bytes)
{
    QDeadlineTimer deadline(nonReadingTimeoutMs);
    qsizetype written = 0;
    while (descriptor >= 0 && written < bytes.size() && !deadline.hasExpired()) {
        pollfd writable = {descriptor, POLLOUT, 0};
        if (::poll(&writable, 1, int(deadline.remainingTime())) <= 0)
            continue;
        if (writable.revents & (POLLERR | POLLHUP))
            return false;
        const ssize_t n = ::send(descriptor, bytes.constData() + written,
                                 size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            written += n;
    }
    return descriptor >= 0 && written == bytes.size();
}

qint64 NonReadingClient::bytesWaiting() const
{
    if (descriptor < 0)
        return -1;
    // A peer's close shows as readable with nothing to read; a reset as an
    // error. Neither reads the answer bytes that are waiting.
    char byte = 0;
    const ssize_t peeked = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return -1;
    int waiting = 0;
    if (::ioctl(descriptor, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}
