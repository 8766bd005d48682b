// The map service's figures for one map size, each beside its anchor (the
// staticmaps figures that scripts/benchmark measured just before, passed in)
// and their ratio. Not a test: nothing here passes or fails.
//
//   bench_mapd --service BINARY --tiles URL-TEMPLATE --count URL --size WxH
//              --centres LAT,LON;... [--cold-runs N] [--warm-runs N]
//              [--wrk-seconds S] [--anchor-median MS --anchor-p99 MS
//              --anchor-peak KIB] [--anchor-load C:MAPS-PER-S,...]
//              [--anchor-load-peak KIB] [--save FILE]
//   bench_mapd --vector-labels MBTILES --size WxH --zoom Z --centres LAT,LON;...
//              [--warm-runs N]
//   bench_mapd --places-city N   (bench_places.cpp)
//   bench_mapd --geodesic [--runs N] [--save DIR]   (bench_geodesic.cpp)
//
// cold: each map from a fresh process with an empty --cache folder, so every
//       tile comes from the tile server;
// warm: one process whose caches (on disk and decoded in memory) already hold
//       the tiles of every centre; the service keeps no finished maps, so
//       each one is drawn and encoded again. Alternated with the bare
//       encoding of the same image by the service's own encoder, which no
//       map can skip;
// load: wrk against the warm process at 1, 8 and 32 connections;
// peak resident size: VmHWM of the service's process from /proc.
// vector labels: labelling's share of a warm vector map, in this process:
//       the same view of decoded tiles drawn by the default style with its
//       names and without them (its label rules cleared), alternately.
//
//   bench_mapd --service BINARY --vector CITY.mbtiles [--runs N]
//
// vector maps of a synthetic city (tests/vector/make-city through
// tests/vector/make-mbtiles) at 640x640, zoom 15, and 1920x1080, zoom 14:
// in the process, the geometry drawn from decoded tiles (warm), the tiles
// read and decoded from the file and drawn (cold), the same view drawn from
// raster tiles, and the encoding; then through the service over HTTP, warm
// and cold, beside a service of raster tiles of the same view.
#include "encode/mapencoding.h"
#include "encode/pngencoder.h"
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"
#include "render/styling.h"
#include "render/vectordrawing.h"
#include "render/vectorstyle.h"
#include "tiles/mbtiles.h"
#include "tiles/vectortile.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// bench_places.cpp
int placesBenchmark(int streets);
// bench_geodesic.cpp
int geodesicBenchmark(int runs, const QString &saveFolder);

namespace {

// Far above any map's time, so that only a hung service trips it.
constexpr int replyTimeoutSeconds = 60;
constexpr int startTimeoutMs = 20000;
const int loadConnections[] = {1, 8, 32};

double percentile(std::vector<double> values, double fraction)
{
    // Nearest rank: the smallest value that at least that fraction of the
    // runs does not exceed; with fewer than 100 runs the 99th is the largest.
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// A blocking HTTP/1.1 client on one kept-alive connection: the least a
// client can add to the time of a map.
class HttpClient {
public:
    explicit HttpClient(quint16 port)
        : port(port)
    {
    }
    ~HttpClient() { disconnect(); }

    struct Reply {
        int status = 0;
        QByteArray body;
    };

    std::optional<Reply> get(const QByteArray &target)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket < 0 && !connectToServer())
                return std::nullopt;
            const QByteArray request = "GET " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
            if (::send(socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
                ssize_t(request.size())) {
                if (std::optional<Reply> reply = read())
                    return reply;
            }
            // The service closed a kept-alive connection: once more on a
            // new one.
            disconnect();
        }
        return std::nullopt;
    }

private:
    bool connectToServer()
    {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval timeout{replyTimeoutSeconds, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        if (socket >= 0)
            ::close(socket);
        socket = -1;
        buffered.clear();
    }

    bool fill()
    {
        char chunk[65536];
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffered.append(chunk, got);
        return true;
    }

    std::optional<Reply> read()
    {
        qsizetype end;
        while ((end = buffered.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return std::nullopt;
        }
        const QByteArray head = buffered.left(end);
        buffered.remove(0, end + 4);
        Reply reply;
        reply.status = head.mid(9, 3).toInt();
        qsizetype length = 0;
        bool close = false;
        for (const QByteArray &line : head.split('\n')) {
            const QByteArray lower = line.trimmed().toLower();
            if (lower.startsWith("content-length:"))
                length = lower.mid(15).trimmed().toLongLong();
            else if (lower.startsWith("connection:") && lower.contains("close"))
                close = true;
        }
        while (buffered.size() < length) {
            if (!fill())
                return std::nullopt;
        }
        reply.body = buffered.left(length);
        buffered.remove(0, length);
        if (close)
            disconnect();
        return reply;
    }

    const quint16 port;
    int socket = -1;
    QByteArray buffered;
};

// One meridane-mapd process on a port of its own with a cache folder of
// its own.
class Service {
public:
    Service(const QString &binary, const QString &tiles, const QString &cache)
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setReadChannel(QProcess::StandardOutput);
        process.start(binary, {"--listen", "127.0.0.1:0", "--tiles", tiles, "--cache", cache});
        static const QRegularExpression listening(
            QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer waited;
        waited.start();
        while (servicePort == 0 && waited.elapsed() < startTimeoutMs) {
            if (!process.canReadLine() && !process.waitForReadyRead(startTimeoutMs))
                break;
            while (process.canReadLine()) {
                const QRegularExpressionMatch match =
                    listening.match(QString::fromUtf8(process.readLine()));
                if (match.hasMatch())
                    servicePort = quint16(match.captured(1).toUInt());
            }
        }
        if (servicePort == 0)
            qFatal("bench_mapd: %s did not say where it listens: %s", qPrintable(binary),
                   process.readAllStandardError().constData());
    }
    ~Service()
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    quint16 port() const { return servicePort; }

    // The process's peak resident size so far, in KiB.
    qint64 peakKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s*(\\d+)"));
        return hwm.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
    }

private:
    QProcess process;
    quint16 servicePort = 0;
};

struct Options {
    QString service, tiles, countUrl;
    QSize size;
    QList<QPair<double, double>> centres;
    int coldRuns = 0, warmRuns = 0, wrkSeconds = 0;
    double anchorMedian = 0, anchorP99 = 0;
    qint64 anchorPeak = 0, anchorLoadPeak = 0;
    QHash<int, double> anchorLoad;
    QString save;
};

// The window program's query, as it goes out on the wire.
QByteArray mapTarget(const Options &options, int centre)
{
    const QString latitude = QString::number(options.centres[centre].first, 'g', 6);
    const QString longitude = QString::number(options.centres[centre].second, 'g', 6);
    return QStringLiteral("/maps/api/staticmap?center=%1,%2&zoom=12&size=%3x%4&maptype=mobile"
                          "&markers=color:red%7Clabel:Y%7C%1,%2&sensor=false")
        .arg(latitude, longitude, QString::number(options.size.width()),
             QString::number(options.size.height()))
        .toLatin1();
}

// A route of 500 points wandering over the map, the same for the same
// centre: what a client drawing a day's track sends.
QByteArray pathParameter(const Options &options, int centre)
{
    constexpr int points = 500;
    const double latitude = options.centres[centre].first;
    const double longitude = options.centres[centre].second;
    // Zoom 12 spans about 0.088 degrees of longitude per 256 pixels.
    const double across = 0.088 * options.size.width() / 256 * 0.4;
    const double down = across * std::cos(latitude * M_PI / 180) * double(options.size.height()) /
        options.size.width();
    QByteArray value = "&path=color:0x0000ffc0%7Cweight:5";
    for (int i = 0; i < points; ++i) {
        const double t = double(i) / points * 2 * M_PI;
        value += "%7C" + QByteArray::number(latitude + down * std::sin(3 * t), 'f', 5) + ',' +
            QByteArray::number(longitude + across * std::sin(2 * t + 0.5), 'f', 5);
    }
    return value;
}

// Tiles the tile server has answered so far.
qint64 tilesServed(const Options &options)
{
    const QUrl url(options.countUrl);
    HttpClient client(quint16(url.port()));
    const std::optional<HttpClient::Reply> reply = client.get(url.path().toLatin1());
    if (!reply || reply->status != 200)
        qFatal("bench_mapd: the tile server does not answer its count");
    return reply->body.trimmed().toLongLong();
}

double milliseconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QByteArray fetchMap(HttpClient &client, const QByteArray &target)
{
    const std::optional<HttpClient::Reply> reply = client.get(target);
    if (!reply || reply->status != 200)
        qFatal("bench_mapd: no map for %s (status %d)", target.constData(),
               reply ? reply->status : 0);
    return reply->body;
}

// Each warm run's two measurements, measure(run, centre, first) with first
// true and false, alternately first, so that drift of the machine favours
// neither; the runs go round the centres.
template<typename Measure> void eachRunBothWays(const Options &options, Measure measure)
{
    for (int run = 0; run < options.warmRuns; ++run) {
        const int centre = run % options.centres.size();
        for (int turn = 0; turn < 2; ++turn)
            measure(run, centre, (run + turn) % 2 == 0);
    }
}

QString sizeText(const Options &options)
{
    return QStringLiteral("%1x%2").arg(options.size.width()).arg(options.size.height());
}

void printTimes(const Options &options, const char *what, const std::vector<double> &times,
                const char *aim)
{
    const double median = percentile(times, 0.5);
    const double p99 = percentile(times, 0.99);
    std::printf("%-9s %-5s median %8.2f ms  p99 %8.2f ms   staticmaps %8.1f / %8.1f ms"
                "   faster %6.1fx / %6.1fx  (aim %s, %zu maps)\n",
                qPrintable(sizeText(options)), what, median, p99, options.anchorMedian,
                options.anchorP99, options.anchorMedian / median, options.anchorP99 / p99, aim,
                times.size());
}

void cold(const Options &options)
{
    std::vector<double> times;
    qint64 peak = 0, tiles = 0;
    for (int run = 0; run < options.coldRuns; ++run) {
        QTemporaryDir cache;
        Service service(options.service, options.tiles, cache.path());
        HttpClient client(service.port());
        const qint64 before = tilesServed(options);
        QElapsedTimer timer;
        timer.start();
        fetchMap(client, mapTarget(options, run % options.centres.size()));
        times.push_back(milliseconds(timer));
        tiles += tilesServed(options) - before;
        peak = std::max(peak, service.peakKiB());
    }
    printTimes(options, "cold", times, ">= 3x");
    std::printf("%-9s cold  %.1f tiles fetched per map; peak resident size %lld KiB"
                " (largest of the fresh processes)\n",
                qPrintable(sizeText(options)), double(tiles) / options.coldRuns,
                static_cast<long long>(peak));
}

// The wrk script that asks for the maps of every centre in turn.
QString writeWrkScript(const Options &options, const QString &folder)
{
    const QString path = folder + QStringLiteral("/maps.lua");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("bench_mapd: cannot write %s", qPrintable(path));
    file.write("local targets = {\n");
    for (int centre = 0; centre < options.centres.size(); ++centre)
        file.write("  \"" + mapTarget(options, centre) + "\",\n");
    file.write("}\nlocal next = 0\n"
               "request = function()\n"
               "  next = next % #targets + 1\n"
               "  return wrk.format(\"GET\", targets[next])\n"
               "end\n");
    return path;
}

void load(const Options &options, Service &service, const QString &folder)
{
    const QString script = writeWrkScript(options, folder);
    for (const int connections : loadConnections) {
        QProcess wrk;
        wrk.setProcessChannelMode(QProcess::MergedChannels);
        // Up to four threads of wrk's own, fewer than the machine's cores.
        wrk.start(QStringLiteral("wrk"),
                  {"-t", QString::number(std::min(connections, 4)), "-c",
                   QString::number(connections), "-d",
                   QString::number(options.wrkSeconds) + QStringLiteral("s"), "--latency",
                   "--timeout", QString::number(replyTimeoutSeconds) + QStringLiteral("s"), "-s",
                   script, QStringLiteral("http://127.0.0.1:%1").arg(service.port())});
        if (!wrk.waitForFinished((options.wrkSeconds + replyTimeoutSeconds) * 1000))
            qFatal("bench_mapd: wrk did not finish");
        const QString output = QString::fromUtf8(wrk.readAll());
        const auto find = [&output](const char *pattern) {
            return QRegularExpression(QString::fromLatin1(pattern)).match(output).captured(1);
        };
        const double rate = find("Requests/sec:\\s*([0-9.]+)").toDouble();
        const QString failed = find("Non-2xx or 3xx responses:\\s*(\\d+)");
        const QString errors = find("Socket errors:([^\\n]*)");
        const double anchor = options.anchorLoad.value(connections);
        std::printf("%-9s wrk %2d connection%s %8.1f maps/s  latency median %9s p99 %9s"
                    "   staticmaps %6.2f maps/s   ratio %6.1fx%s%s\n",
                    qPrintable(sizeText(options)), connections, connections == 1 ? " " : "s", rate,
                    qPrintable(find("\\s50%\\s+(\\S+)")), qPrintable(find("\\s99%\\s+(\\S+)")),
                    anchor, anchor > 0 ? rate / anchor : 0,
                    failed.isEmpty() ? "" : qPrintable(QStringLiteral("  NON-200: ") + failed),
                    errors.isEmpty() ? ""
                                     : qPrintable(QStringLiteral("  socket errors:") + errors));
        if (rate == 0)
            std::printf("%s\n", qPrintable(output));
    }
}

// The 8-bit PNG (the window's and Google's default) beside the 24-bit one,
// both by the service's encoder from the same 24-bit map (png32, drawn by
// the service); and the map with a path of 500 points beside the map
// without, both through the service.
void formats(const Options &options, HttpClient &client)
{
    std::vector<QImage> truths;
    for (int centre = 0; centre < options.centres.size(); ++centre) {
        truths.push_back(
            QImage::fromData(fetchMap(client, mapTarget(options, centre) + "&format=png32"))
                .convertToFormat(QImage::Format_RGB32));
        fetchMap(client, mapTarget(options, centre) + pathParameter(options, centre));
    }
    std::vector<double> eightBit, twentyFourBit, withPath, withoutPath, worstPsnr{INFINITY};
    qint64 eightBytes = 0, twentyFourBytes = 0;
    eachRunBothWays(options, [&](int run, int centre, bool eight) {
        QElapsedTimer timer;
        timer.start();
        if (eight) {
            const QByteArray bytes = encodeMap(truths[centre], ImageFormat::Png);
            eightBit.push_back(milliseconds(timer));
            if (run < options.centres.size()) {
                eightBytes += bytes.size();
                worstPsnr[0] =
                    std::min(worstPsnr[0],
                             psnr(QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32),
                                  truths[centre]));
            }
        } else {
            const QByteArray bytes = encodePng(truths[centre]);
            twentyFourBit.push_back(milliseconds(timer));
            if (run < options.centres.size())
                twentyFourBytes += bytes.size();
        }
    });
    const int counted = std::min<int>(options.warmRuns, options.centres.size());
    const double eightMedian = percentile(eightBit, 0.5);
    const double twentyFourMedian = percentile(twentyFourBit, 0.5);
    std::printf("%-9s png   8-bit %8.2f ms %8lld bytes (PSNR >= %.1f dB)   24-bit %8.2f ms %8lld "
                "bytes   time ratio %.2f (aim <= 1.5)  bytes ratio %.2f (aim < 1)\n",
                qPrintable(sizeText(options)), eightMedian,
                static_cast<long long>(eightBytes / std::max(1, counted)), worstPsnr[0],
                twentyFourMedian, static_cast<long long>(twentyFourBytes / std::max(1, counted)),
                eightMedian / twentyFourMedian, double(eightBytes) / double(twentyFourBytes));

    // The targets are written before the clock starts: formatting the 1 000
    // numbers of a path is the client's work (0.24 ms here), not the
    // service's.
    std::vector<QByteArray> plainTargets, pathTargets;
    for (int centre = 0; centre < options.centres.size(); ++centre) {
        plainTargets.push_back(mapTarget(options, centre));
        pathTargets.push_back(plainTargets.back() + pathParameter(options, centre));
    }
    eachRunBothWays(options, [&](int, int centre, bool path) {
        const QByteArray &target = (path ? pathTargets : plainTargets)[size_t(centre)];
        QElapsedTimer timer;
        timer.start();
        fetchMap(client, target);
        (path ? withPath : withoutPath).push_back(milliseconds(timer));
    });
    const double pathMedian = percentile(withPath, 0.5);
    const double plainMedian = percentile(withoutPath, 0.5);
    std::printf(
        "%-9s path  500 points %8.2f ms   none %8.2f ms   ratio %.2f (aim <= 1.5; medians)\n",
        qPrintable(sizeText(options)), pathMedian, plainMedian, pathMedian / plainMedian);
}

void warm(const Options &options)
{
    QTemporaryDir folder;
    Service service(options.service, options.tiles, folder.path());
    HttpClient client(service.port());

    // Every centre's tiles into the caches, and the maps for the bare
    // encoding, as the service drew them.
    std::vector<QImage> maps;
    for (int centre = 0; centre < options.centres.size(); ++centre) {
        const QByteArray png = fetchMap(client, mapTarget(options, centre));
        if (centre == 0 && !options.save.isEmpty()) {
            QFile file(options.save);
            if (file.open(QIODevice::WriteOnly))
                file.write(png);
        }
        QImage map = QImage::fromData(png).convertToFormat(QImage::Format_RGB32);
        if (map.size() != options.size)
            qFatal("bench_mapd: the service drew a map of the wrong size");
        maps.push_back(map);
        // Once more, unmeasured: what a process does once (the first
        // encoding, loading the font) is then behind.
        fetchMap(client, mapTarget(options, centre));
    }
    encodeMap(maps.front(), ImageFormat::Png);

    const qint64 tilesBefore = tilesServed(options);
    std::vector<double> mapTimes, encodeTimes;
    eachRunBothWays(options, [&](int, int centre, bool map) {
        QElapsedTimer timer;
        timer.start();
        if (map) {
            fetchMap(client, mapTarget(options, centre));
            mapTimes.push_back(milliseconds(timer));
        } else {
            const QByteArray bytes = encodeMap(maps[centre], ImageFormat::Png);
            encodeTimes.push_back(milliseconds(timer));
            if (bytes.isEmpty())
                qFatal("bench_mapd: the encoder wrote nothing");
        }
    });
    const qint64 warmTiles = tilesServed(options) - tilesBefore;
    const QString aim = options.size == QSize(171, 165) ? ">= 30x" : ">= 20x";
    printTimes(options, "warm", mapTimes, qPrintable(aim));
    const double mapMedian = percentile(mapTimes, 0.5);
    const double encodeMedian = percentile(encodeTimes, 0.5);
    std::printf("%-9s warm  map %8.2f ms  bare PNG encoding %8.2f ms   ratio %.2f"
                "  (aim <= 1.30; medians)\n",
                qPrintable(sizeText(options)), mapMedian, encodeMedian, mapMedian / encodeMedian);
    const qint64 peak = service.peakKiB();
    std::printf("%-9s warm  tiles fetched while measuring: %lld; peak resident size %lld KiB"
                "   staticmaps %lld KiB   ratio 1/%.1f  (aim <= 1/8)\n",
                qPrintable(sizeText(options)), static_cast<long long>(warmTiles),
                static_cast<long long>(peak), static_cast<long long>(options.anchorPeak),
                double(options.anchorPeak) / double(peak));

    formats(options, client);

    if (options.wrkSeconds > 0) {
        load(options, service, folder.path());
        const qint64 loadPeak = service.peakKiB();
        std::printf("%-9s load  peak resident size %lld KiB   staticmaps at 32 in flight %lld KiB"
                    "   ratio 1/%.1f\n",
                    qPrintable(sizeText(options)), static_cast<long long>(loadPeak),
                    static_cast<long long>(options.anchorLoadPeak),
                    double(options.anchorLoadPeak) / double(loadPeak));
    }
}

} // namespace

// The tiles of a view from a vector file, decoded; the time it took.
VectorTiles vectorTilesOf(MBTilesSource &source, const MapView &view, double *ms = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    const QList<TileId> ids = tilesFor(view);
    std::optional<QList<Tile>> tiles;
    QObject context;
    source.fetchTiles(ids, &context, [&tiles](const QList<Tile> &got) { tiles = got; });
    while (!tiles)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    VectorTiles features;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (tiles->at(i).features)
            features.insert(ids.at(i), tiles->at(i).features);
    }
    if (ms)
        *ms = milliseconds(clock);
    return features;
}

void vectorFigures(const QString &binary, const QString &file, int runs)
{
    struct Case {
        QSize size;
        int zoom;
    };
    const QList<Case> cases{{{640, 640}, 15}, {{1920, 1080}, 14}};
    QTemporaryDir folder;
    for (const Case &map : cases) {
        const QByteArray query = "center=50.0,10.0&zoom=" + QByteArray::number(map.zoom) +
            "&size=" + QByteArray::number(map.size.width()) + 'x' +
            QByteArray::number(map.size.height());
        const QString label =
            QStringLiteral("%1x%2 z%3").arg(map.size.width()).arg(map.size.height()).arg(map.zoom);
        const MapQuery parsed = parse(query);
        QString error;
        std::unique_ptr<MBTilesSource> source = MBTilesSource::open(file, &error);
        if (!source)
            qFatal("bench_mapd: %s", qPrintable(error));
        const MapView view = vectorView(viewFor(parsed, source->maxZoom()), source->maxZoom());
        const VectorTiles tiles = vectorTilesOf(*source, view);
        qsizetype features = 0, vertices = 0;
        for (const auto &tile : tiles) {
            features += tile->featureCount;
            vertices += tile->vertexCount;
        }

        std::vector<double> draw, encode, cold, coldRead, raster;
        QImage image;
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            image = drawVectorMap(parsed, view, tiles, VectorStyle::defaultStyle(),
                                  source->attribution())
                        .image;
            draw.push_back(milliseconds(clock));
            clock.restart();
            const QByteArray png = encodeMap(image, ImageFormat::Png);
            encode.push_back(milliseconds(clock));
        }
        for (int run = 0; run < std::max(3, runs / 4); ++run) {
            QElapsedTimer clock;
            clock.start();
            std::unique_ptr<MBTilesSource> fresh = MBTilesSource::open(file, &error);
            double read = 0;
            const VectorTiles coldTiles = vectorTilesOf(*fresh, view, &read);
            drawVectorMap(parsed, view, coldTiles, VectorStyle::defaultStyle(),
                          fresh->attribution());
            cold.push_back(milliseconds(clock));
            coldRead.push_back(read);
        }
        // Five of Google's style= (its Brooklyn example and a water tint)
        // against the same map unstyled, taken in turns: the styled map's
        // copy of the style table made on every run, as the renderer does.
        if (map.size == QSize(640, 640)) {
            const MapQuery styledQuery =
                parse(query +
                      "&style=feature:road.local%7Celement:geometry%7Ccolor:0x00ff00"
                      "&style=feature:landscape%7Celement:geometry.fill%7Ccolor:0x000000"
                      "&style=element:labels%7Cinvert_lightness:true"
                      "&style=feature:road.arterial%7Celement:labels%7Cinvert_lightness:"
                      "false&style=feature:water%7Csaturation:-50%7Clightness:20");
            std::vector<double> plainTimes, styledTimes;
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer clock;
                clock.start();
                drawVectorMap(parsed, view, tiles, VectorStyle::defaultStyle(),
                              source->attribution());
                plainTimes.push_back(milliseconds(clock));
                clock.restart();
                const VectorStyle styled =
                    styledVectorStyle(VectorStyle::defaultStyle(), styledQuery.styles);
                const VectorMap map =
                    drawVectorMap(styledQuery, view, tiles, styled, source->attribution());
                QStringList warnings;
                noteStylesThatMetNothing(styledQuery.styles, styled, map.rulesMet, map.labelsMet,
                                         &warnings);
                styledTimes.push_back(milliseconds(clock));
            }
            std::printf("vector %-15s 5 style=    median %8.2f ms  unstyled %8.2f ms   ratio %.2f "
                        "(aim < 1.1)\n",
                        qPrintable(label), percentile(styledTimes, 0.5),
                        percentile(plainTimes, 0.5),
                        percentile(styledTimes, 0.5) / percentile(plainTimes, 0.5));
            // The dearest styling a query can ask: 64 styles of all features
            // and elements, as many stylers as the longest query holds.
            QByteArray longest = query;
            for (int i = 0; i < maxStyles; ++i) {
                longest += "&style=";
                for (int j = 0; j < 17; ++j)
                    longest += j == 0 ? "lightness:1" : "%7Clightness:1";
            }
            const MapQuery dearest = parse(longest);
            qsizetype stylers = 0;
            for (const MapStyle &style : dearest.styles)
                stylers += style.stylers.size();
            std::vector<double> styling;
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer clock;
                clock.start();
                const VectorStyle styled =
                    styledVectorStyle(VectorStyle::defaultStyle(), dearest.styles);
                styling.push_back(milliseconds(clock));
            }
            std::printf("vector %-15s the dearest styling (%lld style=, %lld stylers, a %lld-byte "
                        "query): the table styled in %8.2f ms\n",
                        qPrintable(label), static_cast<long long>(dearest.styles.size()),
                        static_cast<long long>(stylers), static_cast<long long>(longest.size()),
                        percentile(styling, 0.5));
        }
        const MapView rasterView = viewFor(parsed);
        QHash<TileId, QImage> rasterTiles;
        for (const TileId &id : tilesFor(rasterView))
            rasterTiles.insert(id, noiseTileImage(id));
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            drawMap(parsed, rasterView, rasterTiles,
                    QStringLiteral("© OpenStreetMap contributors"));
            raster.push_back(milliseconds(clock));
        }
        std::printf("vector %-15s %2lld tiles, %lld features, %lld vertices\n", qPrintable(label),
                    static_cast<long long>(tiles.size()), static_cast<long long>(features),
                    static_cast<long long>(vertices));
        std::printf("vector %-15s warm draw   median %8.2f ms  p99 %8.2f ms   raster tiles drawn "
                    "%8.2f ms   png8 encoding %8.2f ms\n",
                    qPrintable(label), percentile(draw, 0.5), percentile(draw, 0.99),
                    percentile(raster, 0.5), percentile(encode, 0.5));
        std::printf("vector %-15s cold draw   median %8.2f ms (of it read and decoded %8.2f ms)"
                    "   ratio to warm %.2f (aim < 2)\n",
                    qPrintable(label), percentile(cold, 0.5), percentile(coldRead, 0.5),
                    percentile(cold, 0.5) / percentile(draw, 0.5));
        image.save(QStringLiteral("build/bench-maps/vector-%1x%2.png")
                       .arg(map.size.width())
                       .arg(map.size.height()));

        // Through the service: the same map over HTTP, warm, and beside it
        // a service of raster tiles of the same view.
        const QString rasterFile =
            folder.filePath(QStringLiteral("raster-%1.mbtiles").arg(map.zoom));
        // The load's nine centres across the city, whose raster tiles the
        // raster file holds too.
        QList<QByteArray> loadTargets;
        QList<TileId> rasterIds = tilesFor(rasterView);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const QByteArray centre =
                    "center=" + QByteArray::number(50.0 + 0.008 * dy, 'f', 4) + ',' +
                    QByteArray::number(10.0 + 0.012 * dx, 'f', 4) +
                    "&zoom=" + QByteArray::number(map.zoom) +
                    "&size=" + QByteArray::number(map.size.width()) + 'x' +
                    QByteArray::number(map.size.height());
                loadTargets.append("/maps/api/staticmap?" + centre);
                for (const TileId &id : tilesFor(viewFor(parse(centre)))) {
                    if (!rasterIds.contains(id))
                        rasterIds.append(id);
                }
            }
        }
        if (!writeMBTiles(rasterFile, rasterIds, QStringLiteral("raster"), QStringLiteral("png"),
                          noiseTileImage))
            qFatal("bench_mapd: no raster file");
        const QByteArray target = "/maps/api/staticmap?" + query;
        for (const bool vector : {true, false}) {
            Service service(binary, vector ? file : rasterFile,
                            folder.filePath(QStringLiteral("cache")));
            HttpClient client(service.port());
            QElapsedTimer first;
            first.start();
            fetchMap(client, target);
            const double coldMs = milliseconds(first);
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer clock;
                clock.start();
                fetchMap(client, target);
                times.push_back(milliseconds(clock));
            }
            std::printf("service %-14s %-6s warm median %8.2f ms  p99 %8.2f ms   first map "
                        "(cold) %8.2f ms   peak resident %lld KiB\n",
                        qPrintable(label), vector ? "vector" : "raster", percentile(times, 0.5),
                        percentile(times, 0.99), coldMs, static_cast<long long>(service.peakKiB()));
            // Then 32 connections at once for a few seconds, over nine
            // centres across the city, each map drawn anew: the peak
            // resident size under load, vector beside raster.
            const qint64 warmPeak = service.peakKiB();
            QFile script(folder.filePath(QStringLiteral("load.lua")));
            if (!script.open(QIODevice::WriteOnly))
                qFatal("bench_mapd: no wrk script");
            script.write("local targets = {\n");
            for (const QByteArray &loadTarget : std::as_const(loadTargets))
                script.write("  \"" + loadTarget + "\",\n");
            script.write("}\nlocal next = 0\nrequest = function()\n"
                         "  next = next % #targets + 1\n"
                         "  return wrk.format(\"GET\", targets[next])\nend\n");
            script.close();
            QProcess wrk;
            wrk.setProcessChannelMode(QProcess::MergedChannels);
            wrk.start(QStringLiteral("wrk"),
                      {"-t", "4", "-c", "32", "-d", "8s", "--timeout",
                       QString::number(replyTimeoutSeconds) + QStringLiteral("s"), "-s",
                       script.fileName(),
                       QStringLiteral("http://127.0.0.1:%1").arg(service.port())});
            if (!wrk.waitForStarted() || !wrk.waitForFinished((8 + replyTimeoutSeconds) * 1000))
                qFatal("bench_mapd: wrk did not run (scripts/install-deps benchmark)");
            const QString output = QString::fromUtf8(wrk.readAll());
            std::printf("service %-14s %-6s wrk 32 connections %8.1f maps/s   peak resident "
                        "%lld KiB (before the load %lld KiB)\n",
                        qPrintable(label), vector ? "vector" : "raster",
                        QRegularExpression(QStringLiteral("Requests/sec:\\s*([0-9.]+)"))
                            .match(output)
                            .captured(1)
                            .toDouble(),
                        static_cast<long long>(service.peakKiB()),
                        static_cast<long long>(warmPeak));
        }
    }
}

// The median time of the map drawn with the default style's names and
// without them, from tiles decoded before.
void vectorLabels(const QString &file, const QSize &size, int zoom,
                  const QList<QPair<double, double>> &centres, int runs)
{
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(file, &error);
    if (!source || !source->holdsVectorTiles())
        qFatal("%s: not a vector MBTiles file: %s", qPrintable(file), qPrintable(error));
    VectorStyle bare = VectorStyle::defaultStyle();
    bare.labels.clear();
    std::vector<double> withNames, without;
    qsizetype labels = 0;
    for (const auto &[latitude, longitude] : centres) {
        const MapQuery query = parse(
            "center=" + QByteArray::number(latitude, 'g', 10) + ',' +
            QByteArray::number(longitude, 'g', 10) + "&zoom=" + QByteArray::number(zoom) +
            "&size=" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()));
        const MapView view = vectorView(viewFor(query, source->maxZoom()), source->maxZoom());
        const QList<TileId> ids = tilesFor(view);
        std::optional<QList<Tile>> tiles;
        QObject context;
        source->fetchTiles(ids, &context, [&tiles](const QList<Tile> &got) { tiles = got; });
        if (!QTest::qWaitFor([&tiles] { return tiles.has_value(); }, 30000))
            qFatal("no tiles within 30 s");
        VectorTiles features;
        for (qsizetype i = 0; i < ids.size(); ++i)
            if (tiles->at(i).features)
                features.insert(ids.at(i), tiles->at(i).features);
        for (int run = 0; run < runs + 1; ++run) {
            QElapsedTimer clock;
            clock.start();
            const VectorMap named = drawVectorMap(
                query, view, features, VectorStyle::defaultStyle(), source->attribution());
            const double namedMs = clock.nsecsElapsed() / 1e6;
            clock.restart();
            drawVectorMap(query, view, features, bare, source->attribution());
            const double bareMs = clock.nsecsElapsed() / 1e6;
            if (run == 0)
                continue; // the fonts' first use
            withNames.push_back(namedMs);
            without.push_back(bareMs);
            labels = named.labels.size();
        }
    }
    const double a = percentile(withNames, 0.5), b = percentile(without, 0.5);
    std::printf("vector labels %dx%d zoom %d: %.1f ms with names (%lld placed), %.1f ms without; "
                "names add %.0f %% (aim: at most 33 %%)\n",
                size.width(), size.height(), zoom, a, qlonglong(labels), b, (a / b - 1) * 100);
}

int main(int argc, char **argv)
{
    // The service's encoder is Qt Gui's, which wants an application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QCommandLineParser parser;
    for (const char *name :
         {"service", "tiles", "count", "size", "centres", "cold-runs", "warm-runs", "wrk-seconds",
          "anchor-median", "anchor-p99", "anchor-peak", "anchor-load", "anchor-load-peak", "save",
          "vector", "runs", "places-city"})
        parser.addOption({QString::fromLatin1(name), QString(), QStringLiteral("VALUE")});
    parser.addOption({QStringLiteral("vector-labels"), QString(), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("zoom"), QString(), QStringLiteral("Z")});
    parser.addOption({QStringLiteral("geodesic"), QString()});
    parser.process(application);
    if (parser.isSet("places-city"))
        return placesBenchmark(parser.value("places-city").toInt());
    if (parser.isSet("geodesic"))
        return geodesicBenchmark(parser.isSet("runs") ? std::max(1, parser.value("runs").toInt())
                                                      : 21,
                                 parser.value("save"));

    if (parser.isSet("vector")) {
        QDir().mkpath(QStringLiteral("build/bench-maps"));
        vectorFigures(parser.value("service"), parser.value("vector"),
                      std::max(4, parser.value("runs").toInt()));
        std::fflush(stdout);
        return 0;
    }

    Options options;
    options.service = parser.value("service");
    options.tiles = parser.value("tiles");
    options.countUrl = parser.value("count");
    const QStringList size = parser.value("size").split(u'x');
    options.size = QSize(size.value(0).toInt(), size.value(1).toInt());
    for (const QString &centre : parser.value("centres").split(u';', Qt::SkipEmptyParts)) {
        const QStringList parts = centre.split(u',');
        options.centres.append({parts.value(0).toDouble(), parts.value(1).toDouble()});
    }
    options.coldRuns = parser.value("cold-runs").toInt();
    options.warmRuns = parser.value("warm-runs").toInt();
    options.wrkSeconds = parser.value("wrk-seconds").toInt();
    options.anchorMedian = parser.value("anchor-median").toDouble();
    options.anchorP99 = parser.value("anchor-p99").toDouble();
    options.anchorPeak = parser.value("anchor-peak").toLongLong();
    options.anchorLoadPeak = parser.value("anchor-load-peak").toLongLong();
    for (const QString &pair : parser.value("anchor-load").split(u',', Qt::SkipEmptyParts))
        options.anchorLoad.insert(pair.section(u':', 0, 0).toInt(),
                                  pair.section(u':', 1).toDouble());
    options.save = parser.value("save");
    if (parser.isSet("vector-labels")) {
        vectorLabels(parser.value("vector-labels"), options.size, parser.value("zoom").toInt(),
                     options.centres, std::max(1, options.warmRuns));
        return 0;
    }
    if (options.service.isEmpty() || options.tiles.isEmpty() || options.countUrl.isEmpty() ||
        options.size.isEmpty() || options.centres.isEmpty())
        qFatal("usage: bench_mapd --service BINARY --tiles URL --count URL --size WxH "
               "--centres LAT,LON;... [--cold-runs N] [--warm-runs N] [--wrk-seconds S] ...");

    if (options.coldRuns > 0)
        cold(options);
    if (options.warmRuns > 0)
        warm(options);
    std::fflush(stdout);
    return 0;
}
