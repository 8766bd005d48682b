#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QSize>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

struct HttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The first header of this name, compared without case; empty if none.
    QByteArray header(const QByteArray &name) const;
};

// Splits a byte stream into HTTP/1.x responses: Content-Length, chunked, or
// to the end of the stream; no body for HEAD, 1xx, 204 and 304.
class ResponseReader {
public:
    void expect(bool head) { heads.enqueue(head); }
    // False once the stream is not HTTP.
    bool feed(const QByteArray &bytes, QList<HttpResponse> *done);
    // The stream has ended: a response read to its end is complete now.
    void finish(QList<HttpResponse> *done);
    bool hasPartialResponse() const { return !buffer.isEmpty(); }

private:
    bool parseOne(QList<HttpResponse> *done, bool atEnd);

    QByteArray buffer;
    QQueue<bool> heads;
    bool broken = false;
};

// One client connection to 127.0.0.1, raw bytes out, responses in. Sends
// what it is given as it is given, however wrong, at the pace asked; the
// tests wait on its signals or poll it with QTRY_*.
class HttpClient : public QObject {
    Q_OBJECT

public:
    explicit HttpClient(quint16 port, QObject *parent = nullptr);
    ~HttpClient() override;

    // Queues bytes that make up requestCount requests (0 if the bytes do
    // not complete one); head says the requests are HEAD.
    void send(const QByteArray &bytes, int requestCount = 1, bool head = false);
    // prefix, then unit count times, then suffix, written only as fast as
    // the service reads, so that a test can send hundreds of megabytes.
    void sendRepeated(const QByteArray &prefix, const QByteArray &unit, qint64 count,
                      const QByteArray &suffix);
    // One byte every intervalMs, as a client on a very slow link.
    void sendSlowly(const QByteArray &bytes, int intervalMs);
    // Leaves with a reset, or with an orderly close after what was sent.
    void abort();
    void leave();
    // Ends its side once everything queued has been written, as `nc -N`
    // does, and reads on: the answers may still come.
    void halfClose();

    bool isConnected() const { return connected; }
    bool isClosed() const { return closed; }
    bool isMalformed() const { return malformed; }
    bool hasPartialResponse() const { return reader.hasPartialResponse(); }
    const QList<HttpResponse> &responses() const { return received; }
    // Bytes handed to the connection so far, of how many meant to be sent.
    qint64 bytesSent() const { return sent; }
    qint64 bytesToSend() const { return total; }

signals:
    void responseReceived();
    void closedByPeer();

private:
    void writeMore();
    void readAvailable();
    void shutDownIfWritten();

    QTimer slowTimer;
    QTcpSocket socket;
    ResponseReader reader;
    QList<HttpResponse> received;
    QByteArray pending; // written as soon as the connection is up
    QByteArray slowBytes;
    QByteArray repeatUnit;
    qint64 repeatsLeft = 0;
    QByteArray repeatSuffix;
    qint64 sent = 0;
    qint64 total = 0;
    bool connected = false;
    bool closed = false;
    bool malformed = false;
    bool halfClosing = false;
};

// A client that sends its requests and never reads a byte of the answers,
// on a raw socket with a small receive buffer, so that what the service
// writes stays with the service instead of in this process's kernel buffers.
class NonReadingClient {
public:
    explicit NonReadingClient(quint16 port);
    ~NonReadingClient();
    NonReadingClient(const NonReadingClient &) = delete;
    NonReadingClient &operator=(const NonReadingClient &) = delete;

    // Writes bytes of a few KiB at most; false if the connection failed.
    bool send(const QByteArray &bytes);
    // Bytes of answers arrived and left unread, or -1 once the connection
    // is gone.
    qint64 bytesWaiting() const;

private:
    int descriptor = -1;
};

// The request line and headers of a GET (or another method) for target.
QByteArray httpRequest(const QByteArray &target, const QByteArray &method = "GET",
                       const QByteArray &extraHeaders = {});

// A good map's request sent on a connection of its own: empty where it came
// back within timeoutMs as a PNG of its size, and otherwise what came
// instead, for the test's message.
QString goodMapAnswered(quint16 port, const QByteArray &request, const QSize &size, int timeoutMs);
