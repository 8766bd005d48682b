#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

// What one client may send the service, each limit a number the README
// states. The service reads nothing of a request but its line and a few
// header fields, so every limit sits far above what a real client sends.
struct ServerLimits {
    // The request line: the longest query the parser reads, with the path,
    // the method and the protocol around it.
    qint64 maxRequestLine = 20 * 1024;
    // The header lines together: browsers send well under 8 KiB.
    qint64 maxHeaderBytes = 32 * 1024;
    // Apache's default LimitRequestFields.
    int maxHeaderLines = 100;
    // The service takes no body; a small one (a client that sends one with
    // its GET anyway) is read and dropped.
    qint64 maxBodyBytes = 16 * 1024;
    // Open connections: far above the 64 of the load test and the handful a
    // window program opens, and well below the descriptors the service
    // raises its limit to (see main.cpp), which also hold the tile file, the
    // tile server's connections and the listeners. At the cap the oldest
    // connection without a request in progress, or with one arriving for
    // longer than slowRequestMs, makes room for a new one.
    int maxConnections = 512;
    // Requests a connection reads ahead of its answers by pipelining. Its
    // answers are made one at a time, each once the previous one has left
    // for the kernel, so that what a connection holds is one answer at most.
    int maxPipelined = 16;
    // A kept-alive connection without a request, and an answer that the
    // client stops reading: the window program asks once per position fix,
    // so a connection left open is not reused soon.
    int idleTimeoutMs = 30 * 1000;
    // From a request's first byte to its last: a whole request fits in one
    // packet, so ten seconds leave room for any real client and none for a
    // client that trickles bytes to hold a connection.
    int requestDeadlineMs = 10 * 1000;
    // A request still arriving after this long is slower than any real
    // client (a whole request is one packet, sent at once): at the cap it
    // gives way for a newcomer as an idle connection does, the oldest first,
    // so that sockets that each trickle a byte cannot lock the others out.
    int slowRequestMs = 1000;
    // How long a closing connection may take to drain its last answer and
    // the client's last bytes before it is cut.
    int closeGraceMs = 5 * 1000;
    // Answer bytes made and not yet taken by the kernel, over all
    // connections: past it, the connections holding the most are closed.
    // The answers of clients that do not read are held here, apart from the
    // render budget, which bounds drawing only. 128 MiB holds two of the
    // largest answers of noise (about 50 MB each) and thousands of ordinary
    // ones; with the render budget's 128 MiB of images and as much of their
    // tiles, the tile cache's 128 MiB and the kernel's send buffers (256 KiB
    // a connection, 128 MiB at the cap), it stays well inside the unit's
    // MemoryMax=1G.
    qint64 maxUnsentBytes = qint64(128) * 1024 * 1024;
    // How long a stopping service goes on answering the requests it has
    // accepted: below systemd's TimeoutStopSec in the unit.
    int stopGraceMs = 20 * 1000;
    // Connections the kernel queues before the loop accepts them: bursts of
    // a load test arrive faster than one pass of the loop takes them.
    int listenBacklog = 1024;
};

// A request read whole, reduced to what the routes use.
struct HttpRequest {
    QByteArray method; // as sent: methods are case-sensitive
    QByteArray target; // origin form, or absolute form from a proxy
    int version = 11; // 10 or 11
    bool keepAlive = true;
    QByteArray ifNoneMatch;

    // "GET /path?query HTTP/1.1", for the access log.
    QByteArray requestLine() const;
};

// An answer, written by the service itself: the framing of an answer is a
// status line, a few fixed header fields and a body of known length.
struct HttpAnswer {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers; // beyond the framing
    bool close = false; // the connection ends after this answer

    void addHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append({name, value});
    }

    // A one-line plain-text answer, as every answer but a map is.
    static HttpAnswer text(int status, const QString &message);
    // The status line and header fields, with the framing, ending in the
    // empty line; the body follows unless the request was HEAD.
    QByteArray head() const;
};

QByteArray reasonPhrase(int status);

// Frames the requests on one connection with Boost.Beast's parser, a
// well-tested one that refuses the ambiguous framings request smuggling
// lives on (two Content-Length values, a space before a colon, bare CRs),
// and holds it to the limits above. Takes bytes as they come; the bytes it
// holds never exceed the limits of one request by more than one read.
class RequestReader {
public:
    explicit RequestReader(const ServerLimits &limits);
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    void append(const char *data, qsizetype size);

    // The next request read whole, or the answer refusing the bytes at hand
    // (after which the reader takes nothing more: the connection closes
    // once the answer is out), or nothing while a request is incomplete.
    std::variant<std::monostate, HttpRequest, HttpAnswer> next();

    // Whether part of a request has come and the rest not yet.
    bool inRequest() const { return started && !refused && !ended; }
    // Whether the reader takes no more requests: it refused the bytes at
    // hand, or the last request ends the connection before its body.
    bool takesNoMore() const { return refused || ended; }
    qsizetype buffered() const { return buffer.size(); }
    // The most a connection needs to buffer to read one request whole.
    qsizetype requestCapacity() const;

private:
    struct Parser;
    HttpAnswer refuse(int status, const QString &message);
    std::optional<HttpAnswer> checkHeaderLimits() const;

    const ServerLimits &limits;
    QByteArray buffer;
    // Of the buffer, the bytes that Beast has taken of an incomplete header.
    qsizetype parsed = 0;
    std::unique_ptr<Parser> parser;
    bool started = false;
    bool refused = false;
    bool ended = false;
};
