#pragma once

#include "tiles/tilesource.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <chrono>
#include <memory>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class QSslConfiguration;
class QTcpSocket;

// A tile server on 127.0.0.1 for the tests: every tile a PNG of one colour
// that says which tile it is, with an ETag and a Cache-Control header, a 304
// to a matching If-None-Match, broken answers on demand, and a log of the
// requests with their headers and of how many were open at once.
class TileServer : public QObject {
    Q_OBJECT

public:
    enum class Failure {
        None,
        NotFound, // 404
        BadGateway, // 502
        Garbage, // 200 with bytes that are no image
        Stall, // read the request, never answer
        ResetMidBody, // headers and half the body, then a reset
        Oversized, // a body of several megabytes
        HugeImage, // a valid PNG far larger than a tile
        SwitchingProtocols, // a 101 never asked for, then bytes of another protocol
        EndlessHeaders, // a status line, then a header line every few milliseconds
    };
    // How a body's end is told.
    enum class BodyFraming {
        Length, // Content-Length
        Chunked, // chunks of a few hundred bytes
        UntilClose, // neither: the server closes the connection after it
        AfterContinue, // Content-Length, after an interim 100 Continue
        // chunked, with a trailer that says Cache-Control: no-store, which a
        // client must not take for a header field
        ChunkedWithTrailer,
    };
    struct Request {
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    // Speaks HTTPS with tls, plain HTTP without.
    explicit TileServer(const QSslConfiguration *tls = nullptr, QObject *parent = nullptr);
    ~TileServer() override;

    // http://127.0.0.1:PORT/{z}/{x}/{y}.png, or https://
    QString urlTemplate() const;
    QByteArray path(const TileId &tile) const;
    static QRgb colour(const TileId &tile);

    void setFailure(const TileId &tile, Failure failure) { failures.insert(tile, failure); }
    void setFailureForAll(Failure failure) { failureForAll = failure; }
    void setCacheControl(const QByteArray &value) { cacheControl = value; }
    // Lines added to every answer's header, each ending in CRLF.
    void setExtraHeaders(const QByteArray &lines) { extraHeaders = lines; }
    // The tile answered with a 302 to location.
    void setRedirect(const TileId &tile, const QByteArray &location)
    {
        redirects.insert(tile, location);
    }
    // Each answer waits this long, so that requests a client sends at once
    // are open at the server at once.
    void setAnswerDelay(std::chrono::milliseconds delay) { answerDelay = delay; }
    void setBodyFraming(BodyFraming framing) { bodyFraming = framing; }
    // A connection that has answered once closes without an answer when the
    // next request comes, as a server does whose keep-alive time ran out
    // just as the client reused the connection.
    void setCloseOnReuse(bool close) { closeOnReuse = close; }
    // Each tile's header padded to this many bytes, status line included.
    void setHeaderSize(qsizetype bytes) { headerSize = bytes; }
    // Each 304 carries this many fields under names never sent before.
    void setNewFieldsOn304(int count) { newFieldsOn304 = count; }

    QList<Request> requests() const { return log; }
    int requestsFor(const TileId &tile) const;
    int maxOpenRequests() const { return maxOpen; }
    int openRequests() const { return open; }
    int connectionsAccepted() const { return accepted; }
    void clearLog();

signals:
    void requestReceived(const QByteArray &path);

private:
    struct Connection;

    void readRequests(Connection *connection);
    void answer(Connection *connection, const Request &request);
    void finishRequest(Connection *connection);

    std::unique_ptr<QTcpServer> server;
    QList<Connection *> connections;
    QHash<TileId, Failure> failures;
    Failure failureForAll = Failure::None;
    QByteArray cacheControl = "max-age=60";
    QByteArray extraHeaders;
    QHash<TileId, QByteArray> redirects;
    std::chrono::milliseconds answerDelay{0};
    BodyFraming bodyFraming = BodyFraming::Length;
    bool closeOnReuse = false;
    int newFieldsOn304 = 0;
    qsizetype headerSize = 0;
    int notModifiedSent = 0;
    int accepted = 0;
    QList<Request> log;
    int open = 0;
    int maxOpen = 0;
};

// A tile server on 127.0.0.1 in threads of its own that answers every
// request with an endless chunked body of zeros, as fast as the client takes
// it: the client's event loop does not slow it down, as it would a server
// on the same thread.
class FloodServer {
public:
    enum class Framing {
        Chunks, // chunks of 64 KiB
        OneHugeChunk, // one chunk said to be of 1 GiB
        UntilClose, // neither length nor chunks: the body ends with the connection
        // A length of a terabyte, the body's first bytes in the header's packet.
        TerabyteLength,
        GigabyteLength, // likewise, a length of a gigabyte
        EndlessChunkExtension, // "1;" and then the extension without end
        EndlessTrailer, // the last chunk, then trailer fields without end
        EndlessInterim, // "100 Continue" without end, never the answer
        // chunks of one byte without end, each line just under 64 KiB of
        // chunk extension: every line within bounds, the whole without end
        LongChunkLines,
    };

    explicit FloodServer(Framing framing = Framing::Chunks);
    ~FloodServer();

    QString urlTemplate() const;
    qint64 bytesSent() const { return sent; }
    int connectionsAccepted() const { return accepted; }

private:
    void acceptLoop();
    void flood(int socket);

    Framing framing;
    int listener = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> sent{0};
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::vector<std::thread> floods;
    std::thread acceptor;
};
