/*
 * Sorts a request by its path, then its method, then its query, and the first check that fails
 * decides the answer. A POST to an unknown path is therefore a 404, not a 405, and the query is
 * parsed only for a GET or HEAD of the map.
 */
#include "http/routes.h"

#include <QUrl>
#include <QUrlQuery>

std::variant<HttpAnswer, MapRequest, MetricsRequest> route(const HttpRequest &request)
{
    // Origin form ("/maps/...?...") as clients send it, or absolute form
    // ("http://host/maps/...") as a proxy may.
    const QByteArray &target = request.target;
    const bool absolute = target.startsWith("http://") || target.startsWith("https://");
    if (!absolute && !target.startsWith('/')) {
        return HttpAnswer::text(
            404, QStringLiteral("no such path; the map is at %1").arg(QLatin1String(mapPath)));
    }
    // The made-up host lets QUrl parse origin form as a full URL: without it, a target that begins
    // with two slashes would have its first segment read as a host. The host is not looked at
    // afterwards.
    const QUrl url = QUrl::fromEncoded(absolute ? target : "http://host" + target);
    const QString path = url.path(QUrl::FullyEncoded);
    const bool map = url.isValid() && path == QLatin1String(mapPath);
    const bool metrics = url.isValid() && path == QLatin1String(metricsPath);
    if (!map && !metrics) {
        return HttpAnswer::text(
            404, QStringLiteral("no such path; the map is at %1").arg(QLatin1String(mapPath)));
    }
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) {
        HttpAnswer answer = HttpAnswer::text(
            405,
            map ? QStringLiteral("the map is asked for with GET or HEAD only")
                : QStringLiteral("the metrics are asked for with GET or HEAD only"));
        answer.addHeader("Allow", "GET, HEAD");
        return answer;
    }
    if (metrics)
        return MetricsRequest{head};
    std::variant<MapQuery, QString> query = parseMapQuery(QUrlQuery(url));
    if (const QString *message = std::get_if<QString>(&query))
        return HttpAnswer::text(400, *message);
    return MapRequest{std::get<MapQuery>(std::move(query)), head};
}
