#include "http/mapserver.h"

#include "base/metrics.h"
#include "encode/mapencoding.h"
#include "render/maprenderer.h"

#include <QBasicTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QPointer>
#include <QQueue>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <cstring>
#include <variant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// What a connection asks the kernel to buffer for it at most, each way of
// the ten it would otherwise grow to: the kernel's buffers count against
// the service's memory bound too (systemd's MemoryMax), and 512 connections
// of 4 MiB each would be 2 GiB. Loopback and real links alike stay busy
// with this much in flight.
constexpr int socketSendBuffer = 256 * 1024;
// The longest lifetime a map's answer is given: a day, so that a change of
// the tiles reaches clients and caches within one.
constexpr qint64 maxMapAgeSeconds = 24 * 60 * 60;
// X-Staticmap-API-Warning fields on one answer at most.
constexpr qsizetype maxWarningFields = 17;
// Connections refused at the cap that may linger to deliver their 503; the
// rest are closed at once, so that a flood of them holds few descriptors.
constexpr int maxRefusedLingering = 64;
// After the descriptors run out, how long the listeners rest before they
// accept again.
constexpr int acceptPauseMs = 100;
// Connections accepted (and read) in one pass of the loop at most, the
// default connection cap: the rest wait in the queue for the next pass, so
// that a flood of new connections does not hold back the connections
// already open for longer than that many accepts. Fewer would cost every
// pass a poll of every open connection more often.
constexpr int maxAcceptsPerPass = 512;

QString addressText(const sockaddr_storage &address)
{
    QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    quint16 port = 0;
    if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    else
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    const QString text =
        address.ss_family == AF_INET6 ? u'[' + host.toString() + u']' : host.toString();
    return text + u':' + QString::number(port);
}

bool setNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A client's bytes in a quoted log field, as nginx writes them: a quote or
// a backslash would end the field early and forge the fields after it.
QByteArray logEscaped(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// If-None-Match compares weakly (RFC 9110 13.1.2): W/"x" matches "x".
bool tagMatches(const QByteArray &ifNoneMatch, const QByteArray &etag)
{
    for (QByteArray candidate : ifNoneMatch.split(',')) {
        candidate = candidate.trimmed();
        if (candidate == "*")
            return true;
        if (candidate.startsWith("W/"))
            candidate.remove(0, 2);
        if (candidate == etag)
            return true;
    }
    return false;
}

} // namespace

// One listening socket, accepted from by the service itself, so that what
// it has accepted is always a connection that it serves.
class Listener : public QObject {
public:
    Listener(MapServer *server, int descriptor)
        : QObject(server)
        , server(server)
        , descriptor(descriptor)
        , notifier(descriptor, QSocketNotifier::Read)
    {
        connect(&notifier, &QSocketNotifier::activated, this, &Listener::acceptWaiting);
        resume.setSingleShot(true);
        connect(&resume, &QTimer::timeout, this, [this] {
            if (accepting)
                notifier.setEnabled(true);
        });
    }
    ~Listener() override { ::close(descriptor); }

    QString address() const
    {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return QString();
        return addressText(address);
    }

    bool clientsWaiting() const
    {
        pollfd waiting = {descriptor, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
    }

    void stopAccepting()
    {
        accepting = false;
        notifier.setEnabled(false);
        resume.stop();
    }

private:
    void acceptWaiting()
    {
        for (int accepted = 0; accepting && accepted < maxAcceptsPerPass;) {
            const int client =
                ::accept4(descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0) {
                server->accept(client);
                ++accepted;
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The client stays in the queue; the level-triggered
                // notifier would otherwise spin on it.
                notifier.setEnabled(false);
                resume.start(acceptPauseMs);
            }
            return;
        }
    }

    MapServer *server;
    int descriptor;
    QSocketNotifier notifier;
    QTimer resume;
    bool accepting = true;
};

// One client's connection on its own descriptor: requests framed by the
// RequestReader, read ahead up to the pipelining limit, answered in order,
// each answer made only once the one before has left for the kernel.
class Connection : public QObject {
public:
    // A connection's life. It reads while no answer is in hand, answers one
    // request at a time (made, then sent), and ends with a lingering close;
    // every change of state goes through enter().
    enum class State {
        Reading, // no answer in hand: requests are read, or awaited
        Answering, // a request is with the server; its answer is not made yet
        Sending, // an answer is going out to the kernel
        Lingering, // our side is shut: the client's last bytes are dropped
        Closed, // the descriptor is closed; the object goes soon
    };

    Connection(MapServer *server, int descriptor);
    ~Connection() override;

    // Nothing in progress: no request arriving, none waiting, no answer.
    bool idle() const
    {
        return state >= State::Lingering ||
            (state == State::Reading && requests.isEmpty() && !reader.inRequest());
    }
    int owed() const { return int(requests.size()) + (answerInHand() ? 1 : 0); }
    qint64 unsent() const;
    void send(HttpAnswer answer);
    // How long since the answer going out last made progress.
    qint64 msSinceProgress() const { return progress.elapsed(); }
    // Ends the connection: the answer in hand first, then a lingering close.
    void closeAfterAnswer();
    // Ends it now, with nothing owed.
    void closeNow();
    void serverStopping();
    // Reads what has come, then says whether nothing is in progress.
    bool idleAfterReading();
    // Reads what has come, then says whether the connection may make room
    // at the cap: nothing in progress, or only a request that has been
    // arriving for longer than any real client takes.
    bool evictableAfterReading();
    void refuseAtCap(const ServerLimits &limits);
    // Reads what has come already, without waiting for the loop to say so.
    void readNow() { readable(); }

    bool refusedAtCap = false;

private:
    bool answerInHand() const { return state == State::Answering || state == State::Sending; }
    // Whether the reader may be given more of the client's bytes.
    bool readsRequests() const { return state < State::Lingering && !takingNoMore && !peerClosed; }
    void enter(State next);
    void readable();
    void writable();
    void parse();
    void serveNext();
    void serveOne();
    // The last answer owed: nothing more is read, and the connection
    // closes once it is out.
    void refuseFurther(HttpAnswer answer);
    void flushOut();
    void linger();
    void finish();
    void start(QBasicTimer &timer);
    void timerEvent(QTimerEvent *event) override;

    MapServer *server;
    int descriptor;
    QSocketNotifier reading;
    QSocketNotifier writing;
    RequestReader reader;
    QQueue<std::variant<HttpRequest, HttpAnswer>> requests;
    State state = State::Reading;
    // The client has closed its side: no more bytes will come.
    bool peerClosed = false;
    // No further request is read: the last one owed is in the queue (the
    // reader refused the bytes, the request deadline passed, or the
    // connection came past the cap).
    bool takingNoMore = false;
    // The answer in hand is the last: the connection closes once it is out.
    bool lastAnswer = false;
    // serveNext() is on the stack, and is to go round once more.
    bool serving = false;
    bool serveAgain = false;
    // The request being answered.
    QByteArray requestLine;
    bool head = false;
    bool keepAlive = true;
    // The answer going out: its head and body, and what of them has gone.
    QByteArray outHead;
    QByteArray outBody;
    qsizetype sent = 0;
    QElapsedTimer progress;
    // Timers without an object each: a connection is made and gone
    // thousands of times a second under load. Each is started by start().
    QBasicTimer idleTimer;
    QBasicTimer deadline;
    // Since the first byte of the request arriving.
    QElapsedTimer arriving;
    QBasicTimer stall;
    QBasicTimer grace;
};

Connection::Connection(MapServer *server, int descriptor)
    : QObject(server)
    , server(server)
    , descriptor(descriptor)
    , reading(descriptor, QSocketNotifier::Read)
    , writing(descriptor, QSocketNotifier::Write)
    , reader(server->limits())
{
    // An answer goes out whole at once; Nagle's algorithm would hold its
    // last segment back until the client acknowledges the previous ones.
    const int one = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &socketSendBuffer, sizeof socketSendBuffer);
    writing.setEnabled(false);
    connect(&reading, &QSocketNotifier::activated, this, &Connection::readable);
    connect(&writing, &QSocketNotifier::activated, this, &Connection::writable);

    start(idleTimer);
}

void Connection::start(QBasicTimer &timer)
{
    const ServerLimits &limits = server->limits();
    const int ms = &timer == &deadline ? limits.requestDeadlineMs
        : &timer == &grace             ? limits.closeGraceMs
                                       : limits.idleTimeoutMs; // idle, and stall
    timer.start(ms, this);
}

void Connection::timerEvent(QTimerEvent *event)
{
    // Each timer goes off once, as a single-shot one.
    if (event->timerId() == idleTimer.timerId()) {
        idleTimer.stop();
        closeAfterAnswer();
    } else if (event->timerId() == deadline.timerId()) {
        deadline.stop();
        if (takingNoMore || state >= State::Lingering)
            return;
        const int ms = server->limits().requestDeadlineMs;
        refuseFurther(
            HttpAnswer::text(408, QStringLiteral("request not complete within %1 ms").arg(ms)));
    } else if (event->timerId() == stall.timerId()) {
        // An answer the client has stopped reading holds its bytes among
        // the unsent answers: it is given up as an idle connection would be.
        stall.stop();
        Metrics::instance().countClosed(ClosedFor::Stalled);
        closeNow();
    } else if (event->timerId() == grace.timerId()) {
        grace.stop();
        finish();
    }
}

Connection::~Connection()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void Connection::enter(State next)
{
    state = next;
    switch (next) {
    case State::Reading:
        writing.setEnabled(false);
        stall.stop();
        break;
    case State::Answering:
        idleTimer.stop();
        lastAnswer = false;
        break;
    case State::Sending:
        break;
    case State::Lingering:
        requests.clear();
        idleTimer.stop();
        deadline.stop();
        stall.stop();
        ::shutdown(descriptor, SHUT_WR);
        if (peerClosed) {
            enter(State::Closed);
            return;
        }
        reading.setEnabled(true);
        start(grace);
        break;
    case State::Closed:
        reading.setEnabled(false);
        writing.setEnabled(false);
        idleTimer.stop();
        deadline.stop();
        stall.stop();
        grace.stop();
        ::close(descriptor);
        descriptor = -1;
        outHead.clear();
        outBody.clear();
        sent = 0;
        server->closed(this);
        deleteLater();
        break;
    }
}

qint64 Connection::unsent() const
{
    return outHead.size() + outBody.size() - sent;
}

void Connection::readable()
{
    char bytes[16 * 1024];
    if (state == State::Lingering) {
        // A lingering close: what the client still sends is read and dropped
        // until it closes its side, so that our answer is not reset away.
        for (;;) {
            const ssize_t got = ::recv(descriptor, bytes, sizeof bytes, 0);
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                finish();
            return;
        }
    }
    if (state == State::Closed)
        return;
    const int maxPipelined = server->limits().maxPipelined;
    while (readsRequests()) {
        const qsizetype room = reader.requestCapacity() - reader.buffered();
        if (requests.size() >= maxPipelined || room <= 0) {
            // Read on once answers have made room: the kernel's buffer and
            // then TCP's window hold the client back meanwhile.
            reading.setEnabled(false);
            break;
        }
        const ssize_t got =
            ::recv(descriptor, bytes, size_t(qMin<qsizetype>(room, sizeof bytes)), 0);
        if (got > 0) {
            reader.append(bytes, got);
            parse();
            continue;
        }
        if (got == 0) {
            // A half-close: the client has said all it will, and still
            // reads the answers it asked for.
            peerClosed = true;
            reading.setEnabled(false);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closeNow();
            return;
        }
        break;
    }
    parse();
    serveNext();
}

void Connection::parse()
{
    const int maxPipelined = server->limits().maxPipelined;
    while (!takingNoMore && requests.size() < maxPipelined) {
        std::variant<std::monostate, HttpRequest, HttpAnswer> next = reader.next();
        if (std::holds_alternative<std::monostate>(next))
            break;
        if (HttpAnswer *answer = std::get_if<HttpAnswer>(&next)) {
            takingNoMore = true;
            reading.setEnabled(false);
            requests.enqueue(std::move(*answer));
            break;
        }
        requests.enqueue(std::get<HttpRequest>(std::move(next)));
        if (reader.takesNoMore()) {
            takingNoMore = true;
            reading.setEnabled(false);
        }
    }
    if (reader.inRequest() && !takingNoMore) {
        idleTimer.stop();
        if (!deadline.isActive()) {
            start(deadline);
            arriving.start();
        }
    } else {
        deadline.stop();
    }
}

void Connection::serveNext()
{
    // Answers made at once end in send(), which serves the next request:
    // the loop here keeps that from recursing through a long pipeline.
    if (serving) {
        serveAgain = true;
        return;
    }
    serving = true;
    do {
        serveAgain = false;
        serveOne();
    } while (serveAgain);
    serving = false;
}

void Connection::serveOne()
{
    if (state != State::Reading)
        return;
    if (requests.isEmpty()) {
        if (!takingNoMore && !peerClosed) {
            parse();
            if (requests.isEmpty())
                reading.setEnabled(true);
        }
    }
    if (requests.isEmpty()) {
        if (peerClosed || takingNoMore || (server->stopping && !reader.inRequest())) {
            linger();
            return;
        }
        if (!reader.inRequest())
            start(idleTimer);
        return;
    }
    std::variant<HttpRequest, HttpAnswer> next = requests.dequeue();
    enter(State::Answering);
    if (HttpAnswer *answer = std::get_if<HttpAnswer>(&next)) {
        requestLine.clear();
        head = false;
        keepAlive = false;
        send(std::move(*answer));
        return;
    }
    const HttpRequest &request = std::get<HttpRequest>(next);
    requestLine = request.requestLine();
    head = request.method == "HEAD";
    keepAlive = request.keepAlive;
    server->answer(this, request);
}

void Connection::refuseFurther(HttpAnswer answer)
{
    takingNoMore = true;
    reading.setEnabled(false);
    answer.close = true;
    requests.enqueue(std::move(answer));
    serveNext();
}

void Connection::send(HttpAnswer answer)
{
    if (state != State::Answering)
        return;
    if (!keepAlive || (server->stopping && requests.isEmpty() && !reader.inRequest()))
        answer.close = true;
    const bool bodyGoes = !head && answer.status != 304;
    Metrics::instance().countRequest(answer.status);
    ++server->answered;
    if (server->accessLog) {
        // The Common Log Format without the client's address and identity.
        const QString time = QLocale::c().toString(QDateTime::currentDateTimeUtc(),
                                                   QStringLiteral("dd/MMM/yyyy:HH:mm:ss"));
        const qsizetype bytes = bodyGoes ? answer.body.size() : 0;
        server->accessLog("- - - [" + time.toLatin1() + " +0000] \"" +
                          (requestLine.isEmpty() ? QByteArray("-") : logEscaped(requestLine)) +
                          "\" " + QByteArray::number(answer.status) + ' ' +
                          (bytes > 0 ? QByteArray::number(bytes) : QByteArray("-")));
    }
    outHead = answer.head();
    outBody = bodyGoes ? std::move(answer.body) : QByteArray();
    sent = 0;
    lastAnswer = lastAnswer || answer.close;
    progress.start();
    enter(State::Sending);
    flushOut();
    // What the kernel did not take at once counts against the bound of
    // unsent answers; this connection may be the one closed for it.
    if (state == State::Sending)
        server->boundUnsent();
}

void Connection::flushOut()
{
    while (unsent() > 0) {
        iovec parts[2];
        int count = 0;
        if (sent < outHead.size()) {
            parts[count++] = {const_cast<char *>(outHead.constData()) + sent,
                              size_t(outHead.size() - sent)};
            if (!outBody.isEmpty())
                parts[count++] = {const_cast<char *>(outBody.constData()), size_t(outBody.size())};
        } else {
            const qsizetype at = sent - outHead.size();
            parts[count++] = {const_cast<char *>(outBody.constData()) + at,
                              size_t(outBody.size() - at)};
        }
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t written = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
        if (written > 0) {
            sent += written;
            progress.start();
            start(stall);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writing.setEnabled(true);
            if (!stall.isActive())
                start(stall);
            return;
        }
        closeNow(); // the client has gone
        return;
    }
    outHead.clear();
    outBody.clear();
    sent = 0;
    enter(State::Reading);
    if (lastAnswer) {
        linger();
        return;
    }
    serveNext();
}

void Connection::writable()
{
    if (state == State::Sending)
        flushOut();
}

void Connection::closeAfterAnswer()
{
    if (answerInHand()) {
        lastAnswer = true;
        return;
    }
    linger();
}

void Connection::serverStopping()
{
    // A request may have come in the same wakeup as the stop, unread: it is
    // read first, and answered; only a connection idle after that closes.
    if (idleAfterReading())
        linger();
}

bool Connection::idleAfterReading()
{
    if (readsRequests())
        readable();
    return idle();
}

bool Connection::evictableAfterReading()
{
    if (idleAfterReading())
        return true;
    return state == State::Reading && requests.isEmpty() && reader.inRequest() &&
        arriving.isValid() && arriving.elapsed() > server->limits().slowRequestMs;
}

void Connection::linger()
{
    if (state < State::Lingering)
        enter(State::Lingering);
}

void Connection::closeNow()
{
    finish();
}

void Connection::refuseAtCap(const ServerLimits &limits)
{
    refusedAtCap = true;
    HttpAnswer answer = HttpAnswer::text(
        503, QStringLiteral("more than %1 connections open").arg(limits.maxConnections));
    answer.addHeader("Cache-Control", "no-store");
    refuseFurther(std::move(answer));
}

void Connection::finish()
{
    if (state != State::Closed)
        enter(State::Closed);
}

MapServer::MapServer(MapRenderer *renderer, const ServerLimits &limits, QObject *parent)
    : QObject(parent)
    , renderer(renderer)
    , serverLimits(limits)
    , preparer([renderer](const HttpRequest &request) { return prepareRequest(request, renderer); })
{
    stopDeadline.setSingleShot(true);
    connect(&stopDeadline, &QTimer::timeout, this, [this] {
        const QList<Connection *> open = connections;
        for (Connection *connection : open)
            connection->closeNow();
        emit stopped();
    });
}

MapServer::~MapServer()
{
    const QList<Connection *> open = connections;
    connections.clear();
    qDeleteAll(open);
    qDeleteAll(listeners);
}

bool MapServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    sockaddr_storage storage = {};
    socklen_t length = 0;
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (ipv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in4;
    }
    const int descriptor =
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int one = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6)
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(descriptor, serverLimits.listenBacklog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return false;
    }
    listeners.append(new Listener(this, descriptor));
    return true;
}

bool MapServer::listenOnDescriptor(qintptr descriptor, QString *error)
{
    if (!setNonBlocking(int(descriptor))) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    listeners.append(new Listener(this, int(descriptor)));
    return true;
}

QStringList MapServer::addresses() const
{
    QStringList list;
    for (const Listener *listener : listeners)
        list.append(listener->address());
    return list;
}

int MapServer::answersOwed() const
{
    int owed = 0;
    for (const Connection *connection : connections)
        owed += connection->owed();
    return owed;
}

qint64 MapServer::unsentBytes() const
{
    qint64 unsent = 0;
    for (const Connection *connection : connections)
        unsent += connection->unsent();
    return unsent;
}

bool MapServer::clientsWaiting() const
{
    for (const Listener *listener : listeners) {
        if (listener->clientsWaiting())
            return true;
    }
    return false;
}

void MapServer::stopAccepting()
{
    for (Listener *listener : std::as_const(listeners))
        listener->stopAccepting();
}

void MapServer::stop()
{
    if (stopping)
        return;
    stopping = true;
    stopAccepting();
    const QList<Connection *> open = connections;
    for (Connection *connection : open)
        connection->serverStopping();
    if (connections.isEmpty()) {
        QMetaObject::invokeMethod(this, &MapServer::stopped, Qt::QueuedConnection);
        return;
    }
    stopDeadline.start(serverLimits.stopGraceMs);
}

void MapServer::accept(int descriptor)
{
    if (connections.size() >= serverLimits.maxConnections) {
        // The oldest connection with nothing in progress, or with a request
        // slower than any real client's, makes room: one client holding idle
        // or trickling sockets cannot lock the others out.
        // Each is read first: one accepted in the same burst may hold a
        // request that has come and not been read yet.
        const QList<Connection *> open = connections;
        for (Connection *connection : open) {
            if (connections.contains(connection) && connection->evictableAfterReading()) {
                Metrics::instance().countClosed(ClosedFor::Evicted);
                connection->closeNow();
                break;
            }
        }
    }
    auto *connection = new Connection(this, descriptor);
    connections.append(connection);
    emit connectionAccepted();
    if (connections.size() > serverLimits.maxConnections) {
        int lingering = 0;
        for (const Connection *open : std::as_const(connections))
            lingering += open->refusedAtCap ? 1 : 0;
        Metrics::instance().countClosed(ClosedFor::Refused);
        if (lingering >= maxRefusedLingering) {
            connection->closeNow();
            return;
        }
        connection->refuseAtCap(serverLimits);
        return;
    }
    // A client's request has mostly come by the time its connection is
    // accepted: it is read now, a turn of the loop sooner, and without one
    // more wakeup for it.
    connection->readNow();
}

void MapServer::boundUnsent()
{
    qint64 total = unsentBytes();
    while (total > serverLimits.maxUnsentBytes) {
        // The client that holds the most is the one that reads least of
        // what it asked; of equals, the one stalled longest goes first.
        Connection *most = nullptr;
        for (Connection *connection : std::as_const(connections)) {
            if (!most || connection->unsent() > most->unsent() ||
                (connection->unsent() == most->unsent() &&
                 connection->msSinceProgress() > most->msSinceProgress()))
                most = connection;
        }
        if (!most || most->unsent() == 0)
            return;
        total -= most->unsent();
        Metrics::instance().countClosed(ClosedFor::Unsent);
        most->closeNow();
    }
}

void MapServer::closed(Connection *connection)
{
    connections.removeOne(connection);
    emit connectionClosed();
    if (stopping && connections.isEmpty() && stopDeadline.isActive()) {
        stopDeadline.stop();
        QMetaObject::invokeMethod(this, &MapServer::stopped, Qt::QueuedConnection);
    }
}

void MapServer::answer(Connection *connection, const HttpRequest &request)
{
    if (broken) {
        HttpAnswer answer = HttpAnswer::text(503, QString::fromLatin1(misconfiguredText));
        answer.addHeader("Cache-Control", "no-store");
        connection->send(std::move(answer));
        return;
    }
    // Nothing that grows with the request runs here, on the loop that every
    // connection shares: it is prepared on the pool, and admitted after.
    const QByteArray ifNoneMatch = request.ifNoneMatch;
    preparer.prepare(request, connection,
                     [this, connection, ifNoneMatch](PreparedRequest prepared) {
                         answerPrepared(connection, ifNoneMatch, std::move(prepared));
                     });
}

void MapServer::answerPrepared(Connection *connection, const QByteArray &ifNoneMatch,
                               PreparedRequest prepared)
{
    if (HttpAnswer *answer = std::get_if<HttpAnswer>(&prepared.what)) {
        // A wrong query stays wrong: a cache may keep the answer briefly
        // (unless it says otherwise: a place the index may yet find).
        const bool ruled = std::any_of(answer->headers.cbegin(), answer->headers.cend(),
                                       [](const auto &h) { return h.first == "Cache-Control"; });
        if (!ruled)
            answer->addHeader("Cache-Control", "public, max-age=60");
        connection->send(std::move(*answer));
        return;
    }
    if (std::holds_alternative<MetricsRequest>(prepared.what)) {
        HttpAnswer answer;
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = Metrics::instance().exposition();
        answer.addHeader("Cache-Control", "no-store");
        connection->send(std::move(answer));
        return;
    }
    MapRenderer::Plan plan = std::get<MapRenderer::Plan>(std::move(prepared.what));
    const QByteArray key = prepared.key;
    if (!ifNoneMatch.isEmpty()) {
        if (const Validator *known = validators.object(key)) {
            const qint64 left = QDateTime::currentDateTimeUtc().secsTo(known->freshUntil);
            if (left > 0 && tagMatches(ifNoneMatch, known->etag)) {
                HttpAnswer answer;
                answer.status = 304;
                answer.addHeader("ETag", known->etag);
                answer.addHeader("Cache-Control", "public, max-age=" + QByteArray::number(left));
                connection->send(std::move(answer));
                return;
            }
        }
    }
    const ImageFormat format = plan.query.format;
    QPointer<MapServer> server(this);
    renderer->render(
        std::move(plan), connection,
        [server, connection, key, format, ifNoneMatch](const MapRenderer::Result &result) {
            if (result.busy) {
                HttpAnswer answer = HttpAnswer::text(
                    503, QStringLiteral("too many maps waiting to be drawn; try again shortly"));
                answer.addHeader("Retry-After", "2");
                answer.addHeader("Cache-Control", "no-store");
                connection->send(std::move(answer));
                return;
            }
            if (result.image.isEmpty()) {
                HttpAnswer answer = HttpAnswer::text(
                    502, QStringLiteral("the tile source sent none of this map's tiles"));
                answer.addHeader("Cache-Control", "no-store");
                connection->send(std::move(answer));
                return;
            }
            HttpAnswer answer;
            answer.contentType = contentTypeFor(format);
            answer.body = result.image;
            answer.addHeader("ETag", result.etag);
            // A map is as fresh as its stalest tile, and a day at most. A
            // map with a tile missing is drawn again next time, when the tile
            // may have come, and so is kept nowhere.
            qint64 maxAge = maxMapAgeSeconds;
            if (result.freshUntil.isValid()) {
                maxAge = qBound<qint64>(
                    0, QDateTime::currentDateTimeUtc().secsTo(result.freshUntil), maxAge);
            }
            const bool keepable = result.complete && !result.provisional;
            answer.addHeader("Cache-Control",
                             keepable ? "public, max-age=" + QByteArray::number(maxAge)
                                      : QByteArray("no-store"));
            if (!keepable)
                maxAge = 0;
            if (server && maxAge > 0) {
                server->validators.insert(
                    key,
                    new Validator{result.etag, QDateTime::currentDateTimeUtc().addSecs(maxAge)});
            }
            // A proxy's header buffer is a few KiB: many warnings become one.
            for (qsizetype i = 0; i < result.warnings.size(); ++i) {
                if (i == maxWarningFields - 1 && result.warnings.size() > maxWarningFields) {
                    answer.addHeader("X-Staticmap-API-Warning",
                                     QByteArray::number(result.warnings.size() - i) +
                                         " more parameters accepted but not honoured");
                    break;
                }
                answer.addHeader("X-Staticmap-API-Warning", result.warnings.at(i).toUtf8());
            }
            if (!ifNoneMatch.isEmpty() && tagMatches(ifNoneMatch, result.etag)) {
                answer.status = 304;
                answer.contentType.clear();
                answer.body.clear();
            }
            connection->send(std::move(answer));
        });
}
