#include "http/httpfront.h"

// Beast's status and verb headers use std::ostream without including it.
#include <ostream>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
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

QByteArray HttpRequest::requestLine() const
{
    return method + ' ' + target + (version == 10 ? " HTTP/1.0" : " HTTP/1.1");
}

HttpAnswer HttpAnswer::text(int status, const QString &message)
{
    HttpAnswer answer;
    answer.status = status;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = message.toUtf8() + '\n';
    return answer;
}

QByteArray HttpAnswer::head() const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty())
        out += "Content-Type: " + contentType + "\r\n";
    // A 304 has no body; its Content-Length would be the full answer's.
    if (status != 304)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

struct RequestReader::Parser {
    http::request_parser<http::string_body> beast;
};

RequestReader::RequestReader(const ServerLimits &limits)
    : limits(limits)
{
}

RequestReader::~RequestReader() = default;

qsizetype RequestReader::requestCapacity() const
{
    // The line and its CR LF, the header lines and the empty one, the body.
    return qsizetype(limits.maxRequestLine + 2 + limits.maxHeaderBytes + 2 + limits.maxBodyBytes);
}

void RequestReader::append(const char *data, qsizetype size)
{
    if (!refused && !ended)
        buffer.append(data, size);
}

HttpAnswer RequestReader::refuse(int status, const QString &message)
{
    refused = true;
    buffer.clear();
    parsed = 0;
    parser.reset();
    HttpAnswer answer = HttpAnswer::text(status, message);
    answer.close = true;
    return answer;
}

// Beast limits the line and the header fields together, and only softly
// when a whole buffer comes at once; the service tells a long line (414)
// from long or many header fields (431), as the README states them. These
// checks only look for line ends: the framing is Beast's alone.
std::optional<HttpAnswer> RequestReader::checkHeaderLimits() const
{
    const qsizetype lineEnd = buffer.indexOf('\n');
    const qsizetype lineLength = lineEnd < 0
        ? buffer.size()
        : lineEnd - (lineEnd > 0 && buffer.at(lineEnd - 1) == '\r' ? 1 : 0);
    if (lineLength > limits.maxRequestLine)
        return HttpAnswer::text(
            414,
            QStringLiteral("query: request line longer than %1 bytes").arg(limits.maxRequestLine));
    if (lineEnd < 0)
        return std::nullopt;
    int lines = 0;
    qsizetype at = lineEnd + 1;
    qsizetype headerBytes = 0;
    while (at < buffer.size()) {
        const qsizetype end = buffer.indexOf('\n', at);
        const qsizetype stop = end < 0 ? buffer.size() : end;
        const qsizetype length = stop - at - (stop > at && buffer.at(stop - 1) == '\r' ? 1 : 0);
        if (end >= 0 && length == 0)
            break; // the empty line: the header is whole
        headerBytes += stop - at + (end < 0 ? 0 : 1);
        if (headerBytes > limits.maxHeaderBytes)
            return HttpAnswer::text(431,
                                    QStringLiteral("header lines longer than %1 bytes together")
                                        .arg(limits.maxHeaderBytes));
        // A folded line (obs-fold) continues the field before it for some
        // parsers and is a field of its own for others; RFC 9112 lets a
        // server refuse it.
        if (buffer.at(at) == ' ' || buffer.at(at) == '\t')
            return HttpAnswer::text(400, QStringLiteral("malformed request: a folded header line"));
        if (end < 0)
            break;
        if (++lines > limits.maxHeaderLines)
            return HttpAnswer::text(
                431, QStringLiteral("more than %1 header lines").arg(limits.maxHeaderLines));
        at = end + 1;
    }
    return std::nullopt;
}

std::variant<std::monostate, HttpRequest, HttpAnswer> RequestReader::next()
{
    if (refused || ended)
        return std::monostate();
    if (!started) {
        // Empty lines before a request are skipped, as RFC 9112 allows.
        qsizetype skip = 0;
        while (skip < buffer.size() && (buffer.at(skip) == '\r' || buffer.at(skip) == '\n'))
            ++skip;
        buffer.remove(0, skip);
        if (buffer.isEmpty())
            return std::monostate();
        started = true;
        parser = std::make_unique<Parser>();
        // The checks above are the exact limits; these only back them up.
        parser->beast.header_limit(
            std::uint32_t(limits.maxRequestLine + limits.maxHeaderBytes + 4));
        parser->beast.body_limit(std::uint64_t(limits.maxBodyBytes));
        parser->beast.eager(false);
    }
    http::request_parser<http::string_body> &beast = parser->beast;
    for (;;) {
        if (!beast.is_header_done()) {
            if (std::optional<HttpAnswer> refusal = checkHeaderLimits()) {
                const int status = refusal->status;
                return refuse(status, QString::fromUtf8(refusal->body.trimmed()));
            }
        }
        const bool headerWasDone = beast.is_header_done();
        boost::beast::error_code error;
        // Beast takes the line and each whole header field as they come;
        // the bytes stay in the buffer until the header is whole, so that
        // the checks above see the request from its start.
        const std::size_t used = buffer.size() == parsed
            ? 0
            : beast.put(boost::asio::const_buffer(buffer.constData() + parsed,
                                                  std::size_t(buffer.size() - parsed)),
                        error);
        parsed += qsizetype(used);
        if (beast.is_header_done()) {
            buffer.remove(0, parsed);
            parsed = 0;
        }
        if (error == http::error::header_limit)
            return refuse(431,
                          QStringLiteral("header lines longer than %1 bytes together")
                              .arg(limits.maxHeaderBytes));
        if (error == http::error::body_limit)
            return refuse(
                413, QStringLiteral("request body longer than %1 bytes").arg(limits.maxBodyBytes));
        if (error && error != http::error::need_more)
            return refuse(400,
                          QStringLiteral("malformed request: %1")
                              .arg(QString::fromStdString(error.message())));
        if (!headerWasDone && beast.is_header_done()) {
            const auto &fields = beast.get();
            // Beast would read a chunked body and take any other coding for
            // none, so that the body's bytes would pass for a next request:
            // the service takes no coded body at all.
            // One length, given once: the same value twice is taken by some
            // parsers and refused by others.
            const auto length = fields.find(http::field::content_length);
            if (fields.count(http::field::content_length) > 1 ||
                (length != fields.end() &&
                 length->value().find(',') != boost::beast::string_view::npos))
                return refuse(400,
                              QStringLiteral("malformed request: more than one "
                                             "Content-Length"));
            if (fields.count(http::field::transfer_encoding) > 0) {
                if (fields.count(http::field::content_length) > 0)
                    return refuse(400,
                                  QStringLiteral("malformed request: Content-Length beside "
                                                 "Transfer-Encoding"));
                return refuse(501,
                              QStringLiteral("request bodies with a Transfer-Encoding are "
                                             "not taken"));
            }
        }
        if (beast.is_done())
            break;
        // A client that expects 100 Continue holds its body back until it
        // hears from the service (RFC 9110 10.1.1). The service needs no
        // body: the final answer goes at once, and the connection ends after
        // it, so that a body sent later is never taken for a request.
        if (beast.is_header_done() && beast.get().count(http::field::expect) > 0) {
            ended = true;
            break;
        }
        if (error == http::error::need_more || used == 0)
            return std::monostate();
    }

    const auto &message = parser->beast.get();
    HttpRequest request;
    request.method =
        QByteArray(message.method_string().data(), qsizetype(message.method_string().size()));
    request.target = QByteArray(message.target().data(), qsizetype(message.target().size()));
    request.version = message.version() == 10 ? 10 : 11;
    request.keepAlive = message.keep_alive() && !ended;
    const auto tag = message.find(http::field::if_none_match);
    if (tag != message.end())
        request.ifNoneMatch = QByteArray(tag->value().data(), qsizetype(tag->value().size()));
    parser.reset();
    started = false;
    parsed = 0;
    return request;
}
