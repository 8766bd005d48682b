// bench_mapd --geodesic [--runs N] [--save DIR]: the dearest legal queries
// of great-circle paths, planned and drawn in this process as the service
// does it (the plan as the preparation pool makes it, the drawing as the
// renderer's pool does, over a blank map so that the paths are what is
// timed). Prints each query's median planning and drawing time; --save
// writes each map's PNG bytes to DIR, to compare two builds' maps byte for
// byte. Not a test: nothing here passes or fails.
#include "encode/mapencoding.h"
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "render/projection.h"
#include "tiles/tilecache.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QByteArray prefix = "/maps/api/staticmap?";

// bench_fairness's geodesic attack: a fitted 1x1 map of 400 paths across
// the Pacific.
QByteArray fittedPaths()
{
    QByteArray query = "size=1x1";
    for (int i = 0; i < 400; ++i)
        query += "&path=geodesic:true%7C-" + QByteArray::number(50 + i % 20) + ",-170%7C" +
            QByteArray::number(40 + i % 30) + ",170";
    return query;
}

// As many great-circle points as a query holds: every segment about
// 179 degrees long, near the equator (about 179 points), each path as long as its steps stay a
// degree (about 91 segments), then another path, until the query is full.
QByteArray mostPoints(const QByteArray &start)
{
    QByteArray query = start;
    int points = 0;
    for (int path = 0;; ++path) {
        QByteArray next = "&path=geodesic:true";
        for (int i = 0; i < 92; ++i) {
            const int longitude = (path + i * 179) % 360 - 180;
            const QByteArray point = "%7C" + QByteArray::number((path + i) % 5 - 2) + ',' +
                QByteArray::number(longitude);
            if (query.size() + next.size() + point.size() > maxQueryLength ||
                points + i >= maxPathPoints)
                return i > 1 ? query + next : query;
            next += point;
        }
        points += 92;
        query += next;
    }
}

// Paths across the antimeridian on a map centred on it, and one filled.
QByteArray acrossTheAntimeridian()
{
    QByteArray query = "center=10,180&zoom=2&size=640x480&scale=2";
    for (int i = 0; i < 8; ++i)
        query += "&path=weight:" + QByteArray::number(2 + i) + "%7Cgeodesic:true%7C" +
            QByteArray::number(-60 + i * 15) + ",150%7C" + QByteArray::number(55 - i * 10) +
            ",-120%7C" + QByteArray::number(20 - i * 5) + ",-170";
    query += "&path=fillcolor:0x00ff0040%7Cgeodesic:true%7C-40,160%7C-10,-150%7C30,170";
    return query;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int geodesicBenchmark(int runs, const QString &saveFolder)
{
    FakeTileSource source;
    source.none = true; // a blank map: the paths alone are drawn
    TileCache cache(&source);
    MapRenderer renderer(&cache, QStringLiteral("© Test tiles"));
    const struct {
        const char *name;
        QByteArray query;
    } queries[] = {
        {"fitted-400-paths", fittedPaths()},
        {"most-points-fitted", mostPoints("size=640x640")},
        {"most-points-centred", mostPoints("center=0,0&zoom=1&size=640x640")},
        {"antimeridian", acrossTheAntimeridian()},
    };
    if (!saveFolder.isEmpty())
        QDir().mkpath(saveFolder);
    for (const auto &[name, query] : queries) {
        const MapQuery parsed = parse(query);
        std::vector<double> planning, drawing;
        QByteArray png;
        qint64 cost = 0;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            const MapRenderer::Plan plan = renderer.plan(parsed);
            planning.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            const QImage image = drawMap(plan.query, plan.view, {}, plan.attribution);
            drawing.push_back(double(clock.nsecsElapsed()) / 1e6);
            cost = plan.pixels;
            if (run == 0)
                png = encodeMap(image, ImageFormat::Png32);
        }
        qint64 paths = 0, points = 0, course = 0;
        for (const MapPath &path : parsed.paths) {
            ++paths;
            points += path.points.size();
            course += pathCourse(path).size();
        }
        std::printf("geodesic  %-20s %5lld paths, %4lld points (%lld drawn), %6.1f KiB of query, "
                    "cost %lld: plan %.2f ms, drawing %.2f ms, both %.2f ms (medians of %d)\n",
                    name, paths, points, course, double(prefix.size() + query.size()) / 1024,
                    qlonglong(cost), median(planning), median(drawing),
                    median(planning) + median(drawing), runs);
        if (!saveFolder.isEmpty()) {
            QFile file(saveFolder + QLatin1Char('/') + QLatin1String(name) +
                       QStringLiteral(".png"));
            if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
                qFatal("bench_mapd: cannot write %s", qPrintable(file.fileName()));
            QFile target(saveFolder + QLatin1Char('/') + QLatin1String(name) +
                         QStringLiteral(".query"));
            if (target.open(QIODevice::WriteOnly))
                target.write(query);
        }
    }
    std::fflush(stdout);
    return 0;
}
