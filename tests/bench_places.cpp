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
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double cityLatitude = 50.0;
constexpr double cityLongitude = 10.0;
// About 110 m between streets: a dense old town's blocks.
constexpr double block = 0.001;

// The towns, at the middle of the city's north, south, east and west.
const char *const towns[] = {"Northam", "Southam", "Eastwick", "Westby"};
const double townAt[][2] = {{0.85, 0.5}, {0.15, 0.5}, {0.5, 0.85}, {0.5, 0.15}};

// Every street's name twice: "Row 12" in Westby and in Eastwick, "Lane 7"
// in Northam and in Southam, as every town has its High Street.
QString streetName(bool eastWest, int i)
{
    return (eastWest ? QStringLiteral("Row %1") : QStringLiteral("Lane %1")).arg(i);
}

// The city as OpenStreetMap XML: every street cut at each crossing, as
// real ways are, so that the index must join the pieces.
bool writeCity(const QString &path, int streets)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QTextStream out(&file);
    const double span = streets * block;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"bench\">\n"
        << QStringLiteral("  <bounds minlat=\"%1\" minlon=\"%2\" maxlat=\"%3\" maxlon=\"%4\"/>\n")
               .arg(cityLatitude - block, 0, 'f', 6)
               .arg(cityLongitude - block, 0, 'f', 6)
               .arg(cityLatitude + span + block, 0, 'f', 6)
               .arg(cityLongitude + span + block, 0, 'f', 6);
    const auto node = [&](qint64 id) {
        const int row = int(id / streets), column = int(id % streets);
        return QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"/>\n")
            .arg(id + 1)
            .arg(cityLatitude + row * block, 0, 'f', 7)
            .arg(cityLongitude + column * block, 0, 'f', 7);
    };
    for (qint64 id = 0; id < qint64(streets) * streets; ++id)
        out << node(id);
    qint64 next = qint64(streets) * streets + 1;
    // A named café in each block, and the four towns.
    for (int row = 0; row + 1 < streets; ++row) {
        for (int column = 0; column + 1 < streets; ++column) {
            out << QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"><tag "
                                  "k=\"amenity\" v=\"cafe\"/><tag k=\"name\" v=\"Cafe %4-%5\"/>"
                                  "</node>\n")
                       .arg(next++)
                       .arg(cityLatitude + (row + 0.5) * block, 0, 'f', 7)
                       .arg(cityLongitude + (column + 0.5) * block, 0, 'f', 7)
                       .arg(row)
                       .arg(column);
        }
    }
    for (int town = 0; town < 4; ++town) {
        out << QStringLiteral("  <node id=\"%1\" version=\"1\" lat=\"%2\" lon=\"%3\"><tag "
                              "k=\"place\" v=\"town\"/><tag k=\"name\" v=\"%4\"/></node>\n")
                   .arg(next++)
                   .arg(cityLatitude + span * townAt[town][0], 0, 'f', 7)
                   .arg(cityLongitude + span * townAt[town][1], 0, 'f', 7)
                   .arg(QLatin1String(towns[town]));
    }
    qint64 way = 1;
    for (int line = 0; line < streets; ++line) {
        for (int eastWest = 0; eastWest < 2; ++eastWest) {
            for (int piece = 0; piece + 1 < streets; ++piece) {
                // Cut in two in the middle, wider than the join distance:
                // two streets, one in each town.
                if (std::abs(piece - streets / 2) <= 1)
                    continue;
                const qint64 a =
                    eastWest ? qint64(line) * streets + piece : qint64(piece) * streets + line;
                const qint64 b = eastWest ? a + 1 : a + streets;
                out << QStringLiteral("  <way id=\"%1\" version=\"1\"><nd ref=\"%2\"/><nd "
                                      "ref=\"%3\"/><tag k=\"highway\" v=\"residential\"/><tag "
                                      "k=\"name\" v=\"%4\"/></way>\n")
                           .arg(way++)
                           .arg(a + 1)
                           .arg(b + 1)
                           .arg(streetName(eastWest, line));
            }
        }
    }
    out << "</osm>\n";
    return out.status() == QTextStream::Ok;
}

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
    if (!writeCity(osm, streets) || !makeVectorTiles(osm, tiles, &error))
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
        const QString address = i % 2 ? streetName(i % 4 == 1, (i * 7) % streets) +
                QStringLiteral(", ") + QLatin1String(towns[(i % 4 == 1 ? 2 : 0) + (i / 2) % 2])
                                      : QStringLiteral("Cafe %1-%2")
                                            .arg((i * 13) % (streets - 1))
                                            .arg((i * 7) % (streets - 1));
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
        const QString cafe = QStringLiteral("Cafe %1-%2").arg(20 + i % 4).arg(20 + i / 4);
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
