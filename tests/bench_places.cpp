// bench_mapd --places-city N: the place index of a synthetic city of N by N
// streets in four towns, with a named café on every block, made through
// tilemaker as an operator's file is. Prints how long the index took to
// make, its size (both also per million names, by proportion), the median
// lookup, and a map of 16 markers given by name beside the same map given
// by their coordinates. Not a test: nothing here passes or fails.
#include "http/mapserver.h"
#include "mapdtestsupport.h"
#include "places/gazetteer.h"
#include "places/placeindex.h"
#include "render/maprenderer.h"
#include "syntheticcity.h"
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// This process's resident size, or its peak, in KiB.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The map's time through the service in this process, from the request to
// the last byte of the answer, over runs alternated between the queries.
std::pair<double, double> mapTimes(quint16 port, const QByteArray &named, const QByteArray &given,
                                   int runs)
{
    QNetworkAccessManager network;
    std::vector<double> namedTimes, givenTimes;
    for (int run = 0; run < runs * 2; ++run) {
        const QByteArray &query = run % 2 ? given : named;
        QElapsedTimer clock;
        clock.start();
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl::fromEncoded(
            "http://127.0.0.1:" + QByteArray::number(port) + "/maps/api/staticmap?" + query)));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 ||
            reply->hasRawHeader("X-Staticmap-API-Warning"))
            qFatal("bench_mapd: the map of %s failed or warned: %s", query.constData(),
                   reply->rawHeader("X-Staticmap-API-Warning").constData());
        reply->deleteLater();
        // The first of each is the tiles' cold start.
        if (run >= 2)
            (run % 2 ? givenTimes : namedTimes).push_back(ms);
    }
    return {median(namedTimes), median(givenTimes)};
}

} // namespace

int placesBenchmark(int streets)
{
    QTemporaryDir folder;
    const QString osm = folder.filePath(QStringLiteral("city.osm"));
    const QString tiles = folder.filePath(QStringLiteral("city.mbtiles"));
    QString error;
    if (!SyntheticCity::write(osm, streets) || !makeVectorTiles(osm, tiles, &error))
        qFatal("bench_mapd: the synthetic city could not be made: %s", qPrintable(error));

    const QString path = Gazetteer::indexPath(folder.filePath(QStringLiteral("places")), tiles);
    // What the making adds to this small process is what it needs.
    const qint64 residentBefore = statusKiB("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    if (!Gazetteer::make(
            tiles, path, [](const QString &) {}, &error))
        qFatal("bench_mapd: no index: %s", qPrintable(error));
    const double makeSeconds = double(clock.nsecsElapsed()) / 1e9;
    const std::unique_ptr<PlaceIndex> index = PlaceIndex::open(path, &error);
    if (!index)
        qFatal("bench_mapd: %s", qPrintable(error));
    const double names = double(index->names());
    const double mib = double(QFileInfo(path).size()) / (1024 * 1024);
    const double peakMiB = double(statusKiB("VmHWM:") - residentBefore) / 1024;
    std::printf("places    index of %d x %d streets: %.0f names made in %.2f s, %.2f MiB, %.0f "
                "MiB of memory; per million names %.0f s, %.0f MiB, %.0f MiB of memory\n",
                streets, streets, names, makeSeconds, mib, peakMiB, makeSeconds * 1e6 / names,
                mib * 1e6 / names, peakMiB * 1e6 / names);

    // Lookups of Google's form: a street and its town, a café alone.
    std::vector<double> lookups;
    for (int i = 0; i < 2000; ++i) {
        const QString address = i % 2
            ? SyntheticCity::streetName(i % 4 == 1, (i * 7) % streets) + QStringLiteral(", ") +
                QLatin1String(SyntheticCity::towns[(i % 4 == 1 ? 2 : 0) + (i / 2) % 2])
            : SyntheticCity::cafeName((i * 13) % (streets - 1), (i * 7) % (streets - 1));
        clock.restart();
        const PlaceIndex::Lookup found = index->lookup(address);
        lookups.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (found.outcome != PlaceIndex::Outcome::Found)
            qFatal("bench_mapd: %s not found", qPrintable(address));
    }
    std::sort(lookups.begin(), lookups.end());
    std::printf("places    lookup median %.3f ms  p99 %.3f ms  (aim: under 1 ms median, %zu "
                "lookups)\n",
                median(lookups), lookups[lookups.size() * 99 / 100], lookups.size());

    // 16 markers by name, and the same by the coordinates they resolve to.
    QByteArray named = "size=640x640&markers=color:red";
    QByteArray given = named;
    for (int i = 0; i < maxPlaceNames; ++i) {
        const QString cafe = SyntheticCity::cafeName(20 + i % 4, 20 + i / 4);
        const Place place = index->lookup(cafe).place;
        named += "%7C" + QUrl::toPercentEncoding(cafe);
        given += "%7C" + QByteArray::number(place.latitude, 'g', 17) + ',' +
            QByteArray::number(place.longitude, 'g', 17);
    }
    std::unique_ptr<TileSource> source = MBTilesSource::open(tiles, &error);
    if (!source)
        qFatal("bench_mapd: %s", qPrintable(error));
    Gazetteer gazetteer(tiles, folder.filePath(QStringLiteral("places")));
    gazetteer.start(); // the index above fits: ready at once
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    renderer.setPlaces(&gazetteer);
    MapServer server(&renderer);
    if (!server.listen(QHostAddress::LocalHost, 0, &error))
        qFatal("bench_mapd: %s", qPrintable(error));
    const quint16 port = quint16(server.addresses().first().section(u':', -1).toUInt());
    const auto [byName, byCoordinates] = mapTimes(port, named, given, 50);
    std::printf("places    640x640 with 16 markers: by name median %.2f ms, by coordinates "
                "%.2f ms, %.2fx  (aim: within 1.2x)\n",
                byName, byCoordinates, byName / byCoordinates);
    std::fflush(stdout);
    return 0;
}
