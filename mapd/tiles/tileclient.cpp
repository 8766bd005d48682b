#include "tiles/tileclient.h"

#include <QMetaEnum>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

// Beast's status and verb headers use std::ostream without including it.
#include <ostream>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

namespace http = boost::beast::http;

namespace {

// What the socket reads at a time, and all it buffers: the bytes go on to
// the parser, which holds the body up to its limit and no more.
constexpr qint64 readBytes = 64 * 1024;

// What went wrong, in the words an operator reads in the journal.
QString socketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("the connection was refused");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("the server closed the connection before its answer was whole");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("the host name was not found");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("the connection was not permitted");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("no socket could be had (too many open)");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("the connection timed out");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("the network failed (the host may be unreachable)");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("the TLS handshake failed (a certificate not trusted, say)");
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QStringLiteral("TLS failed");
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("a passing failure of the connection");
    default:
        break;
    }
    const char *key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
    return QStringLiteral("the connection failed (%1)")
        .arg(key ? QString::fromLatin1(key) : QString::number(int(error)));
}

bool unreachable(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
        return true;
    default:
        return false;
    }
}

// A field the server sent once (an ETag, say) goes back in a request: none
// may end the line or the header early.
bool fieldSafe(const QByteArray &name, const QByteArray &value)
{
    if (name.isEmpty() || name.contains(':') || name.contains(' '))
        return false;
    for (const char c : name + value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

} // namespace

QByteArray TileResponse::header(const char *name) const
{
    QByteArray joined;
    for (const auto &[field, value] : headers) {
        if (field.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!joined.isEmpty())
            joined += ", ";
        joined += value;
    }
    return joined;
}

class TileClient::Connection : public QObject {
public:
    Connection(TileClient *client, const QUrl &url)
        : QObject(client)
        , client(client)
        , host(hostKey(url))
    {
        const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const quint16 port = quint16(url.port(tls ? 443 : 80));
        if (tls) {
            auto *secure = new QSslSocket(this);
            socket = secure;
            connect(secure, &QSslSocket::encrypted, this, &Connection::ready);
            secure->connectToHostEncrypted(url.host(), port);
        } else {
            socket = new QTcpSocket(this);
            connect(socket, &QTcpSocket::connected, this, &Connection::ready);
            socket->connectToHost(url.host(), port);
        }
        socket->setReadBufferSize(readBytes);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::readable);
        connect(socket, &QTcpSocket::errorOccurred, this, &Connection::failed);
        connect(socket, &QTcpSocket::disconnected, this,
                [this] { failed(QAbstractSocket::RemoteHostClosedError); });
        idleTimer.setSingleShot(true);
        connect(&idleTimer, &QTimer::timeout, this, [this] { this->client->drop(this); });
    }

    void begin(Request next, bool again)
    {
        request = std::move(next);
        reused = again;
        interimAnswers = 0;
        answerBytes = 0;
        unparsed.clear();
        expectHeader();
        idleTimer.stop();
        if (connected)
            socket->write(request.bytes);
    }

    bool reusable() const
    {
        // Bytes past the answer would be taken for the next one's.
        return parser && parser->is_done() && parser->get().keep_alive() && unparsed.isEmpty() &&
            socket->bytesAvailable() == 0 && socket->state() == QAbstractSocket::ConnectedState;
    }

    void park()
    {
        request = {};
        parser.reset();
        idleTimer.start(idleTimeout);
    }

    TileClient *client;
    QString host;
    QTcpSocket *socket = nullptr;
    Request request; // id 0 while idle
    bool connected = false;
    bool reused = false;

private:
    void ready()
    {
        connected = true;
        if (request.id)
            socket->write(request.bytes);
    }

    void readable()
    {
        if (!request.id) {
            // Nothing was asked: a server that speaks out of turn is not
            // asked again on this connection.
            client->drop(this);
            return;
        }
        drain();
    }

    void drain()
    {
        while (request.id && socket->bytesAvailable() > 0)
            take(socket->read(readBytes));
    }

    void take(const QByteArray &bytes)
    {
        // Each part of the framing has its bound, and so has the whole: a
        // server that sends a byte of body per chunk line of 64 KiB would
        // otherwise keep a core busy until the tile's timeout.
        answerBytes += bytes.size();
        const qint64 maxAnswerBytes =
            2 * client->maxBodyBytes + (maxInterimAnswers + 1) * maxHeaderBytes;
        if (answerBytes > maxAnswerBytes) {
            fail(QStringLiteral("an answer of over %1 bytes").arg(maxAnswerBytes));
            return;
        }
        unparsed += bytes;
        parse();
    }

    void expectHeader()
    {
        parser.emplace();
        parser->header_limit(std::uint32_t(maxHeaderBytes));
        parser->body_limit(std::uint64_t(client->maxBodyBytes));
        // The header alone first, so that it is checked before any body is
        // taken: Beast 1.74 given a header and body bytes in one call loses
        // its own body limit's error and reserves whatever length the header
        // says, a terabyte as soon as a kilobyte.
        parser->eager(false);
        headers.clear();
        headerBytes = 0;
    }

    void parse()
    {
        while (!unparsed.isEmpty() && request.id) {
            boost::beast::error_code error;
            std::size_t used = 0;
            // Beast's header limit counts the fields without the status
            // line: a header is offered no more than what is left of the
            // limit (Beast takes its whole lines as they come), so that one
            // that does not end within it is not read.
            const bool header = !parser->is_header_done();
            const qsizetype offered = header
                ? std::min<qsizetype>(unparsed.size(), maxHeaderBytes - headerBytes)
                : unparsed.size();
            try {
                used = parser->put(boost::asio::const_buffer(unparsed.constData(), offered), error);
            } catch (const std::exception &) {
                fail(QStringLiteral("an answer that cannot be held"));
                return;
            }
            unparsed.remove(0, qsizetype(used));
            if (header)
                headerBytes += qint64(used);
            if (error == http::error::need_more) {
                // Beast bounds neither a chunk's line nor the trailer, and
                // checks its header limit only on what it is given at once:
                // what waits for the parser is capped here.
                if (header ? headerBytes + unparsed.size() >= maxHeaderBytes
                           : unparsed.size() > maxHeaderBytes) {
                    fail(!header ? QStringLiteral("a chunk line or trailer of over %1 bytes")
                                       .arg(maxHeaderBytes)
                                 : QStringLiteral("a header of over %1 bytes").arg(maxHeaderBytes));
                }
                return;
            }
            if (error == http::error::header_limit) {
                fail(QStringLiteral("a header of over %1 bytes").arg(maxHeaderBytes));
                return;
            }
            if (error == http::error::body_limit) {
                fail(QStringLiteral("a body of over %1 bytes").arg(client->maxBodyBytes));
                return;
            }
            if (error) {
                fail(QStringLiteral("a malformed answer (%1)")
                         .arg(QString::fromStdString(error.message())));
                return;
            }
            if (parser->is_header_done() && !parser->eager() && !headerTaken())
                return;
            if (parser->is_done()) {
                succeed();
                return;
            }
            if (used == 0)
                return;
        }
    }

    // Checks the header just read; false if the answer failed on it. An
    // interim answer is skipped for the one that follows.
    bool headerTaken()
    {
        const auto &message = parser->get();
        const int status = message.result_int();
        if (status < 100 || status > 599) {
            fail(QStringLiteral("a malformed answer (status %1)").arg(status));
            return false;
        }
        if (status == 101) {
            fail(QStringLiteral("a switch to another protocol"));
            return false;
        }
        if (status >= 100 && status < 200) {
            if (++interimAnswers > maxInterimAnswers) {
                fail(QStringLiteral("more than %1 interim answers").arg(maxInterimAnswers));
                return false;
            }
            expectHeader();
            return true;
        }
        // A 204 or 304 has no body, whatever length it gives (a 304's is the
        // kept tile's).
        const auto length = parser->content_length();
        if (!parser->is_done() && length && *length > std::uint64_t(client->maxBodyBytes)) {
            fail(QStringLiteral("a body of over %1 bytes").arg(client->maxBodyBytes));
            return false;
        }
        // Taken now: fields in a chunked body's trailer are not the header's
        // (RFC 9110 6.5), and Beast adds them to the same message.
        for (const auto &field : message) {
            if (headers.size() == maxHeaderFields) {
                fail(QStringLiteral("more than %1 header fields").arg(maxHeaderFields));
                return false;
            }
            const auto name = field.name_string();
            const auto value = field.value();
            headers.append({QByteArray(name.data(), qsizetype(name.size())),
                            QByteArray(value.data(), qsizetype(value.size()))});
        }
        // The body is taken as it comes, not held back until it is whole.
        parser->eager(true);
        return true;
    }

    void failed(QAbstractSocket::SocketError error)
    {
        if (!request.id) {
            client->drop(this);
            return;
        }
        if (error == QAbstractSocket::RemoteHostClosedError) {
            // Whatever the socket still holds is the answer's.
            drain();
            if (!request.id)
                return;
            if (parser->is_header_done() && parser->need_eof()) {
                // A body that ends with the connection.
                boost::beast::error_code eof;
                parser->put_eof(eof);
                if (!eof && parser->is_done()) {
                    succeed();
                    return;
                }
            }
            if (reused && answerBytes == 0 && !request.retried) {
                client->retry(this);
                return;
            }
        }
        TileResponse response;
        response.failure = socketError(error);
        response.hostUnreachable = unreachable(error);
        client->finish(this, std::move(response));
    }

    void fail(const QString &reason)
    {
        TileResponse response;
        response.failure = reason;
        client->finish(this, std::move(response));
    }

    void succeed()
    {
        const auto &message = parser->get();
        TileResponse response;
        response.status = message.result_int();
        response.headers = std::move(headers);
        response.body = QByteArray(message.body().data(), qsizetype(message.body().size()));
        client->finish(this, std::move(response));
    }

    int interimAnswers = 0;
    qint64 answerBytes = 0; // read for this request, interim answers included
    qint64 headerBytes = 0; // of the header being read, taken by the parser
    std::optional<http::response_parser<http::string_body>> parser;
    TileResponse::Headers headers; // the answer's header, once read
    QByteArray unparsed;
    QTimer idleTimer;
};

TileClient::TileClient(qint64 maxBodyBytes, QObject *parent)
    : QObject(parent)
    , maxBodyBytes(maxBodyBytes)
{
}

// The connections are the client's children, those already dropped too.
TileClient::~TileClient() = default;

QString TileClient::hostKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
        QString::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

quint64 TileClient::get(const QUrl &url, const TileResponse::Headers &fields, Finished finished)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray bytes = "GET " + target + " HTTP/1.1\r\nHost: " +
        url.authority(QUrl::FullyEncoded | QUrl::RemoveUserInfo).toLatin1() + "\r\n";
    for (const auto &[name, value] : fields) {
        if (fieldSafe(name, value))
            bytes += name + ": " + value + "\r\n";
    }
    bytes += "\r\n";

    Request request{nextId++, url, bytes, std::move(finished), false};
    const quint64 id = request.id;
    start(std::move(request));
    return id;
}

void TileClient::start(Request request)
{
    Connection *connection = nullptr;
    const QString host = hostKey(request.url);
    auto waiting = idle.find(host);
    if (!request.retried && waiting != idle.end() && !waiting->isEmpty()) {
        // The newest: the least likely to have been closed by the server.
        connection = waiting->takeLast();
        if (waiting->isEmpty())
            idle.erase(waiting);
    }
    const bool reused = connection != nullptr;
    if (!connection) {
        connection = new Connection(this, request.url);
        connections.insert(connection);
    }
    busy.insert(request.id, connection);
    connection->begin(std::move(request), reused);
}

void TileClient::finish(Connection *connection, TileResponse response)
{
    Request request = std::move(connection->request);
    busy.remove(request.id);
    if (response.status != 0 && connection->reusable())
        release(connection);
    else
        drop(connection);
    const quint64 id = request.id;
    answered.insert(id);
    QMetaObject::invokeMethod(
        this,
        [this, id, finished = std::move(request.finished), response = std::move(response)] {
            if (answered.remove(id))
                finished(response);
        },
        Qt::QueuedConnection);
}

void TileClient::retry(Connection *connection)
{
    Request request = std::move(connection->request);
    busy.remove(request.id);
    drop(connection);
    request.retried = true;
    start(std::move(request));
}

void TileClient::release(Connection *connection)
{
    QList<Connection *> &waiting = idle[connection->host];
    if (waiting.size() >= maxIdlePerHost) {
        drop(connection);
        return;
    }
    connection->park();
    waiting.append(connection);
}

void TileClient::drop(Connection *connection)
{
    if (!connections.remove(connection))
        return;
    auto waiting = idle.find(connection->host);
    if (waiting != idle.end()) {
        waiting->removeOne(connection);
        if (waiting->isEmpty())
            idle.erase(waiting);
    }
    if (connection->request.id)
        busy.remove(connection->request.id);
    connection->request = {};
    connection->disconnect();
    connection->socket->disconnect(connection);
    connection->socket->abort();
    // Not from within the socket's own signal, which may still use it.
    connection->deleteLater();
}

void TileClient::abort(quint64 request)
{
    if (answered.remove(request))
        return;
    if (Connection *connection = busy.take(request))
        drop(connection);
}
