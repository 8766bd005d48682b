/*
 * Keeps process-wide counters and duration histograms and renders them as Prometheus text. The
 * count and observe methods may run on different threads, and each takes the one mutex for its
 * update. exposition() holds that same mutex for the whole text, so a scrape sees one consistent
 * state. The two gauges are not stored as values: setGauges() keeps callbacks, and exposition()
 * calls them while it writes.
 */
#include "base/metrics.h"

#include <QMutexLocker>

namespace {

QByteArray number(double value)
{
    // Seventeen significant digits let a double be read back exactly; the default six would turn
    // 1234567.25 into 1.23457e+06.
    return QByteArray::number(value, 'g', 17);
}

} // namespace

Metrics &Metrics::instance()
{
    // Built on the first call; C++ guarantees that threads arriving together get one
    // initialisation.
    static Metrics metrics;
    return metrics;
}

void Metrics::countRequest(int status)
{
    QMutexLocker locker(&mutex);
    // A status not seen before starts from zero, so only statuses that were answered appear in the
    // exposition.
    ++requests[status];
}

void Metrics::observeRender(double seconds)
{
    QMutexLocker locker(&mutex);
    render.observe(seconds);
}

void Metrics::countTile(TileOutcome outcome)
{
    QMutexLocker locker(&mutex);
    ++tiles[size_t(outcome)];
}

void Metrics::countClosed(ClosedFor reason)
{
    QMutexLocker locker(&mutex);
    ++closed[size_t(reason)];
}

void Metrics::observeTileFetch(double seconds)
{
    QMutexLocker locker(&mutex);
    tileFetch.observe(seconds);
}

void Metrics::setGauges(std::function<qint64()> connectionCount, std::function<qint64()> pixelCount)
{
    QMutexLocker locker(&mutex);
    connections = std::move(connectionCount);
    pixelsInFlight = std::move(pixelCount);
}

void Metrics::reset()
{
    // The gauge callbacks stay set; only the accumulated figures go back to zero.
    QMutexLocker locker(&mutex);
    requests.clear();
    tiles = {};
    closed = {};
    render = {};
    tileFetch = {};
}

void Metrics::Histogram::observe(double seconds)
{
    // Buckets are cumulative, so there is no break at the first match: 0.03 s raises the nine
    // buckets from 0.05 to 30. A value equal to a bound belongs to that bucket.
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i])
            ++buckets[i];
    }
    // A duration above 30 s lands in no bucket and shows up only here, which write() reports as
    // +Inf.
    ++count;
    sum += seconds;
}

void Metrics::Histogram::write(QByteArray &out, const char *name) const
{
    for (size_t i = 0; i < bounds.size(); ++i) {
        // The bounds use the default precision on purpose: number() would print 0.005 with its
        // binary rounding error in the label.
        out += name + QByteArray("_bucket{le=\"") + QByteArray::number(bounds[i]) + "\"} " +
            QByteArray::number(buckets[i]) + '\n';
    }
    out += name + QByteArray("_bucket{le=\"+Inf\"} ") + QByteArray::number(count) + '\n';
    out += name + QByteArray("_sum ") + number(sum) + '\n';
    out += name + QByteArray("_count ") + QByteArray::number(count) + '\n';
}

QByteArray Metrics::exposition() const
{
    QMutexLocker locker(&mutex);
    QByteArray out;
    out += "# HELP meridane_mapd_http_requests_total Requests answered, by status.\n"
           "# TYPE meridane_mapd_http_requests_total counter\n";
    for (auto it = requests.cbegin(); it != requests.cend(); ++it) {
        out += "meridane_mapd_http_requests_total{status=\"" + QByteArray::number(it.key()) +
            "\"} " + QByteArray::number(it.value()) + '\n';
    }
    out += "# HELP meridane_mapd_render_seconds Time from a map's query to its encoded image.\n"
           "# TYPE meridane_mapd_render_seconds histogram\n";
    render.write(out, "meridane_mapd_render_seconds");
    out += "# HELP meridane_mapd_tiles_total Tiles that maps asked for, by where they came from.\n"
           "# TYPE meridane_mapd_tiles_total counter\n";
    // Indexed by the value of TileOutcome, so the order must follow the enum.
    static const char *const results[] = {"memory", "disk", "fetched", "failed"};
    for (size_t i = 0; i < tiles.size(); ++i) {
        out += "meridane_mapd_tiles_total{result=\"" + QByteArray(results[i]) + "\"} " +
            QByteArray::number(tiles[i]) + '\n';
    }
    out += "# HELP meridane_mapd_tile_fetch_seconds Time a tile took from the tile server.\n"
           "# TYPE meridane_mapd_tile_fetch_seconds histogram\n";
    tileFetch.write(out, "meridane_mapd_tile_fetch_seconds");
    out += "# HELP meridane_mapd_connections_closed_total Client connections the service closed "
           "by its own rules, by the rule.\n"
           "# TYPE meridane_mapd_connections_closed_total counter\n";
    // In the order of ClosedFor, with one name for each slot of closed.
    const char *const reasons[] = {"unsent", "stalled", "evicted", "refused"};
    for (size_t i = 0; i < closed.size(); ++i) {
        out += "meridane_mapd_connections_closed_total{reason=\"" + QByteArray(reasons[i]) +
            "\"} " + QByteArray::number(closed[i]) + '\n';
    }
    // A gauge without a callback reads 0. The callbacks run with the mutex held, and it is not
    // recursive, so they must not call back into Metrics.
    out += "# HELP meridane_mapd_connections Client connections open.\n"
           "# TYPE meridane_mapd_connections gauge\n"
           "meridane_mapd_connections " +
        QByteArray::number(connections ? connections() : 0) + '\n';
    out += "# HELP meridane_mapd_pixels_in_flight Pixels of the maps being drawn or waiting "
           "for their tiles.\n"
           "# TYPE meridane_mapd_pixels_in_flight gauge\n"
           "meridane_mapd_pixels_in_flight " +
        QByteArray::number(pixelsInFlight ? pixelsInFlight() : 0) + '\n';
    return out;
}
