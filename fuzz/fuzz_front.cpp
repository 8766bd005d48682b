// libFuzzer target for the service's front without sockets: whatever bytes
// a client sends, in whatever pieces they arrive, the request reader holds
// no more than one request's worth of them, answers each with a request or
// a refusal of the kinds the README lists, and the routes turn each request
// into a map within the limits, the metrics, or an answer at once.
#include "http/httpfront.h"
#include "http/routes.h"

#include <cstdio>
#include <cstdlib>

namespace {

void require(bool holds, const char *what, const QByteArray &input)
{
    if (holds)
        return;
    std::fprintf(stderr, "front: %s for input \"%s\"\n", what,
                 input.left(2000).toPercentEncoding().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of the pieces the bytes arrive in, as a
    // client or the network splits them.
    const qsizetype piece = 1 + qsizetype(data[0]) * 37;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const ServerLimits limits;
    RequestReader reader(limits);
    int requests = 0;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        reader.append(input.constData() + at, qMin(piece, input.size() - at));
        require(reader.buffered() <= reader.requestCapacity() + piece,
                "more held than one request and one piece", input);
        for (;;) {
            std::variant<std::monostate, HttpRequest, HttpAnswer> next = reader.next();
            if (std::holds_alternative<std::monostate>(next))
                break;
            if (const HttpAnswer *refusal = std::get_if<HttpAnswer>(&next)) {
                const int status = refusal->status;
                require(status == 400 || status == 413 || status == 414 || status == 431 ||
                            status == 501,
                        "refusal of an unexpected status", input);
                require(refusal->close, "refusal that keeps the connection", input);
                require(std::holds_alternative<std::monostate>(reader.next()),
                        "a request read after a refusal", input);
                return 0;
            }
            const HttpRequest &request = std::get<HttpRequest>(next);
            require(request.target.size() <= limits.maxRequestLine, "target past the line limit",
                    input);
            require(++requests <= input.size(), "more requests than bytes", input);
            const auto routed = route(request);
            if (const HttpAnswer *answer = std::get_if<HttpAnswer>(&routed)) {
                require(answer->status == 400 || answer->status == 404 || answer->status == 405,
                        "routed answer of an unexpected status", input);
                require(!answer->body.isEmpty() && answer->body.count('\n') == 1,
                        "answer not of one line", input);
            } else if (const MapRequest *map = std::get_if<MapRequest>(&routed)) {
                require(map->query.size.width() >= 1 && map->query.size.width() <= maxMapSide &&
                            map->query.size.height() >= 1 &&
                            map->query.size.height() <= maxMapSide,
                        "map size outside the limits", input);
            }
        }
    }
    return 0;
}
