#include "base/metrics.h"
#include "tiles/httptiles.h"
#include "tiles/tiletrouble.h"
#include "tileserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QNetworkCacheMetaData>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(TileServer::Failure)
Q_DECLARE_METATYPE(FloodServer::Framing)
Q_DECLARE_METATYPE(TileServer::BodyFraming)

namespace {

// Generous: the tiles come from loopback in milliseconds.
constexpr int mapWait = 15000;

QList<TileId> row(int z, int x, int y, int count)
{
    QList<TileId> tiles;
    for (int i = 0; i < count; ++i)
        tiles.append({z, x + i, y});
    return tiles;
}

QList<TileId> grid(int z, int x, int y, int columns, int rows)
{
    QList<TileId> tiles;
    for (int j = 0; j < rows; ++j)
        tiles += row(z, x, y + j, columns);
    return tiles;
}

// Asks for a map and waits for it; no value if it did not come.
std::optional<QList<QImage>> fetchMap(TileSource &source, const QList<TileId> &tiles)
{
    std::optional<QList<QImage>> result;
    QObject context;
    source.fetch(tiles, &context, [&result](const QList<QImage> &images) { result = images; });
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, mapWait))
        return std::nullopt;
    return result;
}

bool isTile(const QImage &image, const TileId &tile)
{
    return image.size() == QSize(256, 256) && image.pixel(0, 0) == TileServer::colour(tile) &&
        image.pixel(128, 128) == TileServer::colour(tile) &&
        image.pixel(255, 255) == TileServer::colour(tile);
}

// Moves the disk cache's dates back by the given time, as if that long had
// passed since the tiles came, through a plain QNetworkDiskCache on the same
// folder: the tile cache would raise them again.
void ageDiskCache(const QString &directory, const QList<QUrl> &urls, std::chrono::hours age)
{
    QNetworkDiskCache plain;
    plain.setCacheDirectory(directory);
    for (const QUrl &url : urls) {
        QNetworkCacheMetaData metaData = plain.metaData(url);
        if (!metaData.isValid())
            continue;
        metaData.setExpirationDate(metaData.expirationDate().addSecs(
            -std::chrono::duration_cast<std::chrono::seconds>(age).count()));
        plain.updateMetaData(metaData);
    }
}

// The process's peak resident memory, in KiB, since the last reset.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression peak(QStringLiteral("^VmHWM:\\s+(\\d+) kB$"),
                                         QRegularExpression::MultilineOption);
    return peak.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

// Linux starts the peak again from the present size.
void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

qint64 tilesCounted(const char *result)
{
    const QRegularExpression line(
        QStringLiteral("^meridane_mapd_tiles_total\\{result=\"%1\"\\} (\\d+)$")
            .arg(QLatin1String(result)),
        QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(Metrics::instance().exposition()))
        .captured(1)
        .toLongLong();
}

// The warnings the tile source writes, caught while it lives.
class WarningLog {
public:
    WarningLog()
    {
        clear();
        previous = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog() { qInstallMessageHandler(previous); }
    QStringList lines() const
    {
        const QMutexLocker lock(&mutex);
        return caught;
    }
    void clear()
    {
        const QMutexLocker lock(&mutex);
        caught.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type != QtWarningMsg)
            return;
        const QMutexLocker lock(&mutex);
        caught.append(message);
    }
    static inline QMutex mutex;
    static inline QStringList caught;
    QtMessageHandler previous;
};

// A tile server that answers every request with head and then writes unit
// every few milliseconds for ever, counting what it has written, until the
// client closes the connection. Paced by the event loop the client shares:
// what it has written has been read, but for the last few units.
class DripServer : public QObject {
public:
    DripServer(const QByteArray &head, const QByteArray &unit)
        : head(head)
        , unit(unit)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    request += socket->readAll();
                    if (answering || !request.contains("\r\n\r\n"))
                        return;
                    answering = socket;
                    written += socket->write(this->head);
                    drip.start();
                });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    if (socket == answering) {
                        drip.stop();
                        dropped = true;
                    }
                });
            }
        });
        server.listen(QHostAddress::LocalHost);
        drip.setInterval(5);
        connect(&drip, &QTimer::timeout, this, [this] {
            if (answering && !this->unit.isEmpty() &&
                answering->state() == QAbstractSocket::ConnectedState)
                written += answering->write(this->unit);
        });
    }

    QString urlTemplate() const
    {
        return QStringLiteral("http://127.0.0.1:%1/{z}/{x}/{y}.png").arg(server.serverPort());
    }

    qint64 written = 0;
    bool dropped = false;

private:
    QTcpServer server;
    QTimer drip;
    QByteArray head;
    QByteArray unit;
    QByteArray request;
    QTcpSocket *answering = nullptr;
};
} // namespace

class tst_HttpTiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void urlTemplate_data();
    void urlTemplate();
    void tileUrl();
    void userAgentAndHeaders();
    void tilesInOrder();
    void twoRequestsAtOnce_data();
    void twoRequestsAtOnce();
    void sharedTilesFetchedOnce();
    void repeatFetchesNothing_data();
    void repeatFetchesNothing();
    void freshness_data();
    void freshness();
    void memoryFollowsClock();
    void failedTile_data();
    void failedTile();
    void allTilesFailing();
    void mapDeadline();
    void tileGivenUpFromItsRequest();
    void stalledHostSparesCachedTiles();
    void stalledHostReleasesLaterMaps_data();
    void stalledHostReleasesLaterMaps();
    void endlessBodyBounded_data();
    void endlessBodyBounded();
    void bodyFramings_data();
    void bodyFramings();
    void connectionsReused();
    void connectionClosedOnReuse();
    void switchingProtocolsNotReused();
    void answerWithoutEndDropped_data();
    void answerWithoutEndDropped();
    void headerLimit_data();
    void headerLimit();
    void revalidationKeepsEntryBounded();
    void redirects_data();
    void redirects();
    void redirectAllowed_data();
    void redirectAllowed();
    void maxZoom();
    void sharedFetcher();
    void troubleRateLimited();
    void troubleLog_data();
    void troubleLog();
    void troubleCountsAgreeWithMetrics();
    void troubleSaysItsReasonsInWords();
    void outcomesCounted();
    void clientGone();
    void doneNeverWithinFetch();
    void https();

private:
    std::unique_ptr<HttpTileSource> makeSource() const;
    QList<QUrl> urls(const QList<TileId> &tiles) const;

    std::unique_ptr<TileServer> server;
    std::unique_ptr<QTemporaryDir> cacheDir;
    std::unique_ptr<HttpTileSource> source;
};

std::unique_ptr<HttpTileSource> tst_HttpTiles::makeSource() const
{
    return std::make_unique<HttpTileSource>(server->urlTemplate(), QStringLiteral("© Test"),
                                            cacheDir->path());
}

QList<QUrl> tst_HttpTiles::urls(const QList<TileId> &tiles) const
{
    QList<QUrl> urls;
    for (const TileId &tile : tiles)
        urls.append(source->tileUrl(tile));
    return urls;
}

void tst_HttpTiles::init()
{
    server = std::make_unique<TileServer>();
    cacheDir = std::make_unique<QTemporaryDir>();
    QVERIFY(cacheDir->isValid());
    source = makeSource();
}

void tst_HttpTiles::cleanup()
{
    source.reset();
    server.reset();
    cacheDir.reset();
}

void tst_HttpTiles::urlTemplate_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("isTemplate");

    QTest::newRow("OpenStreetMap's") << "https://tile.openstreetmap.org/{z}/{x}/{y}.png" << true;
    QTest::newRow("plain http with a port") << "http://127.0.0.1:8080/{z}/{x}/{y}.png" << true;
    QTest::newRow("scheme in capitals") << "HTTPS://tiles.example.org/{z}/{x}/{y}" << true;
    QTest::newRow("fields in the query") << "http://tiles.example.org/t?z={z}&x={x}&y={y}" << true;
    QTest::newRow("an MBTiles file") << "/var/lib/tiles/world.mbtiles" << false;
    QTest::newRow("a relative file name") << "world.mbtiles" << false;
    QTest::newRow("no {y}") << "https://tile.openstreetmap.org/{z}/{x}.png" << false;
    QTest::newRow("no {z}") << "https://tile.openstreetmap.org/{x}/{y}.png" << false;
    QTest::newRow("another scheme") << "ftp://tiles.example.org/{z}/{x}/{y}.png" << false;
    QTest::newRow("a file URL") << "file:///tiles/{z}/{x}/{y}.png" << false;
    QTest::newRow("no host") << "http:///{z}/{x}/{y}.png" << false;
    QTest::newRow("a password in the URL")
        << "https://me:secret@tiles.example.org/{z}/{x}/{y}" << false;
    QTest::newRow("white space") << "https://tiles.example.org/{z} /{x}/{y}" << false;
}

void tst_HttpTiles::urlTemplate()
{
    QFETCH(QString, source);
    QFETCH(bool, isTemplate);
    QCOMPARE(HttpTileSource::isUrlTemplate(source), isTemplate);
}

void tst_HttpTiles::tileUrl()
{
    HttpTileSource query(QStringLiteral("https://tiles.example.org/t?x={x}&y={y}&z={z}&v={z}"), {},
                         cacheDir->path());
    QCOMPARE(query.tileUrl({12, 2200, 1343}),
             QUrl(QStringLiteral("https://tiles.example.org/t?x=2200&y=1343&z=12&v=12")));
    QCOMPARE(source->tileUrl({0, 0, 0}).path(), QStringLiteral("/0/0/0.png"));
    QCOMPARE(source->attribution(), QStringLiteral("© Test"));
}

void tst_HttpTiles::userAgentAndHeaders()
{
    const QList<TileId> tiles = row(12, 2200, 1343, 2);
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(server->requests().size(), 2);
    for (const TileServer::Request &request : server->requests()) {
        const QByteArray agent = request.headers.value("user-agent");
        QCOMPARE(agent, HttpTileSource::userAgent());
        // The service, its version and how to reach the project.
        QVERIFY2(agent.startsWith("meridane-mapd/" MERIDANE_VERSION " (+"), agent);
        QVERIFY2(agent.endsWith(')') && (agent.contains('@') || agent.contains("://")), agent);
        QVERIFY(!request.headers.value("cache-control").contains("no-cache"));
        QVERIFY(!request.headers.contains("pragma"));
    }
}

void tst_HttpTiles::tilesInOrder()
{
    // Each one twice: a map that spans the antimeridian at zoom 0 repeats
    // the one tile there is.
    const QList<TileId> tiles{{3, 1, 2}, {3, 5, 7}, {3, 1, 2}, {0, 0, 0}, {0, 0, 0}};
    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    QCOMPARE(images->size(), tiles.size());
    for (int i = 0; i < tiles.size(); ++i)
        QVERIFY2(isTile(images->at(i), tiles.at(i)), QByteArray::number(i));
    QCOMPARE(server->requests().size(), 3);
}

void tst_HttpTiles::twoRequestsAtOnce_data()
{
    QTest::addColumn<QList<QList<TileId>>>("maps");

    QTest::newRow("a map of 30 tiles") << QList<QList<TileId>>{grid(14, 8800, 5370, 6, 5)};
    QTest::newRow("three maps at once") << QList<QList<TileId>>{
        grid(14, 8800, 5370, 4, 3), grid(10, 550, 335, 4, 3), grid(16, 35200, 21480, 3, 3)};
}

void tst_HttpTiles::twoRequestsAtOnce()
{
    QFETCH(QList<QList<TileId>>, maps);
    // Long enough that a client sending more at once would have them open
    // at the server together.
    server->setAnswerDelay(40ms);

    QObject context;
    int done = 0;
    QSet<QByteArray> asked;
    for (const QList<TileId> &map : maps) {
        for (const TileId &tile : map)
            asked.insert(server->path(tile));
        source->fetch(map, &context, [&done, map](const QList<QImage> &images) {
            ++done;
            for (int i = 0; i < map.size(); ++i)
                QVERIFY(isTile(images.at(i), map.at(i)));
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(done, maps.size(), mapWait);

    QCOMPARE(server->maxOpenRequests(), HttpTileSource::maxRequestsPerHost);
    // Only the tiles the maps need, each once.
    QSet<QByteArray> fetched;
    for (const TileServer::Request &request : server->requests())
        fetched.insert(request.path);
    QCOMPARE(fetched, asked);
    QCOMPARE(server->requests().size(), asked.size());
}

void tst_HttpTiles::sharedTilesFetchedOnce()
{
    server->setAnswerDelay(20ms);
    const QList<TileId> first = row(12, 100, 200, 6);
    const QList<TileId> second = row(12, 102, 200, 6);
    QObject context;
    std::optional<QList<QImage>> firstImages;
    std::optional<QList<QImage>> secondImages;
    source->fetch(first, &context, [&](const QList<QImage> &images) { firstImages = images; });
    source->fetch(second, &context, [&](const QList<QImage> &images) { secondImages = images; });
    QTRY_VERIFY_WITH_TIMEOUT(firstImages && secondImages, mapWait);

    for (int i = 0; i < 6; ++i) {
        QVERIFY(isTile(firstImages->at(i), first.at(i)));
        QVERIFY(isTile(secondImages->at(i), second.at(i)));
    }
    QCOMPARE(server->requests().size(), 8);
    for (int x = 100; x < 108; ++x)
        QCOMPARE(server->requestsFor({12, x, 200}), 1);
}

void tst_HttpTiles::repeatFetchesNothing_data()
{
    QTest::addColumn<bool>("restart");

    QTest::newRow("the same service") << false;
    QTest::newRow("the service restarted on the same cache folder") << true;
}

void tst_HttpTiles::repeatFetchesNothing()
{
    QFETCH(bool, restart);
    const QList<TileId> tiles = grid(13, 4400, 2685, 4, 3);
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(server->requests().size(), tiles.size());
    server->clearLog();

    if (restart)
        source = makeSource();
    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    for (int i = 0; i < tiles.size(); ++i)
        QVERIFY(isTile(images->at(i), tiles.at(i)));
    QCOMPARE(server->requests().size(), 0);
}

void tst_HttpTiles::freshness_data()
{
    QTest::addColumn<QByteArray>("cacheControl");
    QTest::addColumn<QByteArray>("extraHeaders");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<int>("hoursLater");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("conditional");
    QTest::addColumn<bool>("stored");

    QTest::newRow("max-age=60, two hours later: not asked")
        << QByteArray("max-age=60") << QByteArray() << true << 2 << false << false << true;
    QTest::newRow("max-age=60, six days later: not asked")
        << QByteArray("max-age=60") << QByteArray() << true << 6 * 24 << false << false << true;
    QTest::newRow("max-age=60, eight days later: revalidated")
        << QByteArray("max-age=60") << QByteArray() << true << 8 * 24 << true << true << true;
    QTest::newRow("no lifetime given, six days later: not asked")
        << QByteArray() << QByteArray() << true << 6 * 24 << false << false << true;
    QTest::newRow("no lifetime given, eight days later: revalidated")
        << QByteArray() << QByteArray() << true << 8 * 24 << true << true << true;
    QTest::newRow("thirty days' lifetime, eight days later: not asked")
        << QByteArray("public, max-age=2592000") << QByteArray() << true << 8 * 24 << false << false
        << true;
    const QByteArray inThirtyDays = QLocale::c()
                                        .toString(QDateTime::currentDateTimeUtc().addDays(30),
                                                  QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                        .toLatin1();
    QTest::newRow("Expires thirty days on, eight days later: not asked")
        << QByteArray() << QByteArray("Expires: " + inThirtyDays + "\r\n") << true << 8 * 24
        << false << false << true;
    QTest::newRow("Expires that cannot be read, eight days later: revalidated")
        << QByteArray() << QByteArray("Expires: 0\r\n") << true << 8 * 24 << true << true << true;
    // Age says how much of max-age a cache on the way has used up.
    QTest::newRow("thirty days' lifetime used up on the way, eight days later: revalidated")
        << QByteArray("max-age=2592000") << QByteArray("Age: 2592000\r\n") << true << 8 * 24 << true
        << true << true;
    QTest::newRow("must-revalidate, six days later: not asked")
        << QByteArray("max-age=60, must-revalidate") << QByteArray() << true << 6 * 24 << false
        << false << true;
    QTest::newRow("no-cache: revalidated on every use")
        << QByteArray("no-cache") << QByteArray() << true << 0 << true << true << true;
    QTest::newRow("no-store: not kept, fetched whole again")
        << QByteArray("no-store") << QByteArray() << true << 0 << true << false << false;
    // The decoded tiles in memory follow the same rules as the disk's.
    QTest::newRow("no-cache, the same source: revalidated on reuse")
        << QByteArray("no-cache") << QByteArray() << false << 0 << true << true << true;
    QTest::newRow("no-store, the same source: fetched whole again")
        << QByteArray("no-store") << QByteArray() << false << 0 << true << false << false;
    QTest::newRow("max-age=60, the same source: not asked")
        << QByteArray("max-age=60") << QByteArray() << false << 0 << false << false << true;
    // Vary: * says the answer depends on things a cache cannot know.
    QTest::newRow("Vary: *, restarted: not kept")
        << QByteArray("max-age=60") << QByteArray("Vary: *\r\n") << true << 0 << true << false
        << false;
    QTest::newRow("Vary: *, the same source: not kept")
        << QByteArray("max-age=60") << QByteArray("Vary: *\r\n") << false << 0 << true << false
        << false;
}

void tst_HttpTiles::freshness()
{
    QFETCH(QByteArray, cacheControl);
    QFETCH(QByteArray, extraHeaders);
    QFETCH(bool, restart);
    QFETCH(int, hoursLater);
    QFETCH(bool, asked);
    QFETCH(bool, conditional);
    QFETCH(bool, stored);

    server->setCacheControl(cacheControl);
    server->setExtraHeaders(extraHeaders);
    const QList<TileId> tiles = row(15, 17600, 10740, 3);
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(server->requests().size(), tiles.size());
    for (const QUrl &url : urls(tiles))
        QCOMPARE(source->diskCache()->metaData(url).isValid(), stored);
    server->clearLog();

    // A restarted service: the disk cache alone decides.
    if (restart) {
        source = makeSource();
        ageDiskCache(cacheDir->path(), urls(tiles), std::chrono::hours(hoursLater));
    }

    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    for (int i = 0; i < tiles.size(); ++i)
        QVERIFY(isTile(images->at(i), tiles.at(i)));
    QCOMPARE(server->requests().size(), asked ? tiles.size() : 0);
    for (const TileServer::Request &request : server->requests()) {
        QCOMPARE(request.headers.contains("if-none-match"), conditional);
        QCOMPARE(request.headers.contains("if-modified-since"), conditional);
    }
    if (asked && stored) {
        // Revalidated is as good as fetched: fresh for the days again.
        const QDateTime sixDaysOn = QDateTime::currentDateTimeUtc().addDays(6);
        for (const QUrl &url : urls(tiles))
            QVERIFY(source->diskCache()->metaData(url).expirationDate() > sixDaysOn);
    }
}

// The decoded tiles in memory age with the clock as the disk cache's do.
void tst_HttpTiles::memoryFollowsClock()
{
    const QList<TileId> tiles = row(9, 275, 167, 2);
    QVERIFY(fetchMap(*source, tiles));
    server->clearLog();
    // The memory's tiles expire; the disk cache's (untouched) are fresh, so
    // the map comes whole without a request.
    source->setClock([] { return QDateTime::currentDateTimeUtc().addDays(8); });
    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), tiles.at(0)));
    QCOMPARE(server->requests().size(), 0);

    // With the disk cache gone as well, the tiles are fetched again.
    source->diskCache()->clear();
    source->setClock([] { return QDateTime::currentDateTimeUtc().addDays(16); });
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(server->requests().size(), tiles.size());
}

void tst_HttpTiles::failedTile_data()
{
    QTest::addColumn<TileServer::Failure>("failure");
    QTest::addColumn<int>("tileTimeout");

    QTest::newRow("404") << TileServer::Failure::NotFound << 10000;
    QTest::newRow("502") << TileServer::Failure::BadGateway << 10000;
    QTest::newRow("garbage bytes") << TileServer::Failure::Garbage << 10000;
    QTest::newRow("stall past the tile timeout") << TileServer::Failure::Stall << 300;
    QTest::newRow("reset mid-body") << TileServer::Failure::ResetMidBody << 10000;
    QTest::newRow("body over the limit") << TileServer::Failure::Oversized << 10000;
    QTest::newRow("image far larger than a tile") << TileServer::Failure::HugeImage << 10000;
    QTest::newRow("endless header bytes") << TileServer::Failure::EndlessHeaders << 300;
}

void tst_HttpTiles::failedTile()
{
    QFETCH(TileServer::Failure, failure);
    QFETCH(int, tileTimeout);
    source->setTileTimeout(std::chrono::milliseconds(tileTimeout));
    const QList<TileId> tiles = row(11, 1100, 671, 3);
    server->setFailure(tiles.at(1), failure);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto images = fetchMap(*source, tiles);
        QVERIFY(images);
        QVERIFY(isTile(images->at(0), tiles.at(0)));
        QVERIFY(images->at(1).isNull());
        QVERIFY(isTile(images->at(2), tiles.at(2)));
        // A failed tile is not kept: the next map asks for it again.
        QCOMPARE(server->requestsFor(tiles.at(1)), attempt);
        QCOMPARE(server->requestsFor(tiles.at(0)), 1);
    }
}

void tst_HttpTiles::allTilesFailing()
{
    server->setFailureForAll(TileServer::Failure::BadGateway);
    const auto images = fetchMap(*source, grid(12, 2000, 1300, 3, 3));
    QVERIFY(images);
    QCOMPARE(images->size(), 9);
    for (const QImage &image : *images)
        QVERIFY(image.isNull());
}

void tst_HttpTiles::mapDeadline()
{
    // The map is drawn at its deadline with what has come, even while a
    // tile is still within its own timeout.
    source->setTileTimeout(60s);
    source->setMapDeadline(400ms);
    const QList<TileId> tiles = row(11, 1100, 671, 3);
    server->setFailure(tiles.at(2), TileServer::Failure::Stall);

    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), tiles.at(0)));
    QVERIFY(isTile(images->at(1), tiles.at(1)));
    QVERIFY(images->at(2).isNull());
}

// A tile is given up its timeout after the map asked for it, however long
// it waited for its turn behind the tiles before it.
void tst_HttpTiles::tileGivenUpFromItsRequest()
{
    constexpr auto timeout = 1500ms;
    source->setTileTimeout(timeout);
    server->setFailureForAll(TileServer::Failure::Stall);
    QElapsedTimer clock;
    clock.start();
    const auto images =
        fetchMap(*source, row(12, 700, 800, 4 * HttpTileSource::maxRequestsPerHost));
    const auto took = std::chrono::milliseconds(clock.elapsed());
    QVERIFY(images);
    for (const QImage &image : *images)
        QVERIFY(image.isNull());
    qInfo("map of stalled tiles given up after %lld ms", qint64(took.count()));
    QVERIFY(took >= timeout);
    // Four turns of the host's requests would take four timeouts.
    QVERIFY2(took < 2 * timeout, QByteArray::number(qint64(took.count())));
}

// Tiles on disk do not wait behind a host that has stalled.
void tst_HttpTiles::stalledHostSparesCachedTiles()
{
    const QList<TileId> cached = row(12, 500, 600, 4);
    QVERIFY(fetchMap(*source, cached));
    source = makeSource();
    source->setTileTimeout(60s);
    server->setFailureForAll(TileServer::Failure::Stall);
    server->clearLog();

    QObject context;
    bool stalledDone = false;
    source->fetch(row(12, 900, 600, 4), &context,
                  [&stalledDone](const QList<QImage> &) { stalledDone = true; });
    QTRY_COMPARE(server->openRequests(), HttpTileSource::maxRequestsPerHost);
    const auto images = fetchMap(*source, cached);
    QVERIFY(images);
    for (int i = 0; i < cached.size(); ++i)
        QVERIFY(isTile(images->at(i), cached.at(i)));
    QVERIFY(!stalledDone);
}

void tst_HttpTiles::stalledHostReleasesLaterMaps_data()
{
    QTest::addColumn<int>("tileTimeout");
    QTest::addColumn<int>("mapDeadline");
    QTest::addColumn<bool>("clientGoes");
    // A second map asks for the stalled tiles once their requests are out:
    // it still waits when their own timers give them up.
    QTest::addColumn<bool>("shared");

    QTest::newRow("given up at the tile timeout") << 1000 << 2000 << false << false;
    QTest::newRow("given up at the map's deadline") << 60000 << 1000 << false << false;
    QTest::newRow("its client gone") << 60000 << 60000 << true << false;
    QTest::newRow("shared by a later map, given up by the requests' own timers")
        << 1000 << 2000 << false << true;
}

// Once a stalled map is given up, its requests give their places among the
// host's to the next maps, whose tiles then come in time.
void tst_HttpTiles::stalledHostReleasesLaterMaps()
{
    QFETCH(int, tileTimeout);
    QFETCH(int, mapDeadline);
    QFETCH(bool, clientGoes);
    QFETCH(bool, shared);
    source->setTileTimeout(std::chrono::milliseconds(tileTimeout));
    source->setMapDeadline(std::chrono::milliseconds(mapDeadline));
    const QList<TileId> stalled = row(12, 100, 900, 4);
    for (const TileId &tile : stalled)
        server->setFailure(tile, TileServer::Failure::EndlessHeaders);
    if (clientGoes) {
        auto context = std::make_unique<QObject>();
        source->fetch(stalled, context.get(), [](const QList<QImage> &) {});
        QTRY_COMPARE(server->openRequests(), HttpTileSource::maxRequestsPerHost);
    } else if (shared) {
        QObject context;
        std::optional<QList<QImage>> first;
        std::optional<QList<QImage>> second;
        source->fetch(stalled, &context, [&first](const QList<QImage> &images) { first = images; });
        QTRY_COMPARE(server->openRequests(), HttpTileSource::maxRequestsPerHost);
        source->fetch(stalled, &context,
                      [&second](const QList<QImage> &images) { second = images; });
        QTRY_VERIFY_WITH_TIMEOUT(first && second, mapWait);
        for (const QImage &image : *first + *second)
            QVERIFY(image.isNull());
        // The tiles' requests given up, however they ended.
        QTRY_COMPARE(server->openRequests(), 0);
        for (const TileId &tile : stalled)
            server->setFailure(tile, TileServer::Failure::None);
    } else {
        const auto first = fetchMap(*source, stalled);
        QVERIFY(first);
        for (const QImage &image : *first)
            QVERIFY(image.isNull());
    }

    for (const QList<TileId> &later : {row(12, 200, 900, 4), row(12, 300, 900, 4)}) {
        const auto images = fetchMap(*source, later);
        QVERIFY(images);
        for (int i = 0; i < later.size(); ++i)
            QVERIFY(isTile(images->at(i), later.at(i)));
    }
}

// A body without end is cut at the tile's limit as it comes, so that the
// memory it takes stays near that limit.
void tst_HttpTiles::endlessBodyBounded_data()
{
    QTest::addColumn<FloodServer::Framing>("framing");

    QTest::newRow("chunks of 64 KiB") << FloodServer::Framing::Chunks;
    QTest::newRow("one chunk of 1 GiB") << FloodServer::Framing::OneHugeChunk;
    QTest::newRow("a body until the connection closes") << FloodServer::Framing::UntilClose;
    QTest::newRow("a length of a terabyte") << FloodServer::Framing::TerabyteLength;
    QTest::newRow("a length of a gigabyte") << FloodServer::Framing::GigabyteLength;
    QTest::newRow("a chunk extension without end") << FloodServer::Framing::EndlessChunkExtension;
    QTest::newRow("trailer fields without end") << FloodServer::Framing::EndlessTrailer;
    QTest::newRow("interim answers without end") << FloodServer::Framing::EndlessInterim;
    QTest::newRow("chunk lines each within bounds, without end")
        << FloodServer::Framing::LongChunkLines;
}

void tst_HttpTiles::endlessBodyBounded()
{
    QFETCH(FloodServer::Framing, framing);
    FloodServer flood(framing);
    HttpTileSource floodSource(flood.urlTemplate(), {},
                               cacheDir->filePath(QStringLiteral("flood")));
    // Cut for its size, not at last for its time.
    floodSource.setTileTimeout(60s);
    resetPeakResident();
    const qint64 before = peakResidentKiB();
    QVERIFY(before > 0);
    const auto images = fetchMap(floodSource, row(12, 10, 20, 4));
    const qint64 grown = peakResidentKiB() - before;
    QVERIFY(images);
    for (const QImage &image : *images)
        QVERIFY(image.isNull());
    qInfo("an endless body: %lld MiB sent, peak resident grew by %lld MiB",
          flood.bytesSent() / (1024 * 1024), grown / 1024);
    // Four tiles of a few MiB each at most, and what the sockets hold.
    QVERIFY2(grown < 64 * 1024, QByteArray::number(grown));
}

void tst_HttpTiles::bodyFramings_data()
{
    QTest::addColumn<TileServer::BodyFraming>("framing");

    QTest::newRow("Content-Length") << TileServer::BodyFraming::Length;
    QTest::newRow("chunked") << TileServer::BodyFraming::Chunked;
    QTest::newRow("until the connection closes") << TileServer::BodyFraming::UntilClose;
    QTest::newRow("after 100 Continue") << TileServer::BodyFraming::AfterContinue;
    QTest::newRow("chunked, no-store in a trailer") << TileServer::BodyFraming::ChunkedWithTrailer;
}

void tst_HttpTiles::bodyFramings()
{
    QFETCH(TileServer::BodyFraming, framing);
    server->setBodyFraming(framing);
    // More tiles than requests at once, so that connections are reused
    // where the framing lets them be.
    const QList<TileId> tiles = row(14, 8000, 5000, 5);
    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    for (int i = 0; i < tiles.size(); ++i)
        QVERIFY2(isTile(images->at(i), tiles.at(i)), QByteArray::number(i));
    QCOMPARE(server->requests().size(), tiles.size());
    // Kept by the header's max-age: fields in a trailer are not the header's.
    for (const QUrl &url : urls(tiles))
        QVERIFY(source->diskCache()->metaData(url).isValid());
}

// Kept-alive connections carry the next tiles: a tile server is not made to
// accept a connection a tile.
void tst_HttpTiles::connectionsReused()
{
    for (int map = 0; map < 3; ++map) {
        const QList<TileId> tiles = row(13, 100 * map, 200, 4);
        const auto images = fetchMap(*source, tiles);
        QVERIFY(images);
        QVERIFY(isTile(images->at(3), tiles.at(3)));
    }
    QCOMPARE(server->requests().size(), 12);
    QVERIFY2(server->connectionsAccepted() <= HttpTileSource::maxRequestsPerHost,
             QByteArray::number(server->connectionsAccepted()));
}

// A server that closes a kept-alive connection as the next request comes
// has not answered it: the request goes again on a new connection, once.
void tst_HttpTiles::connectionClosedOnReuse()
{
    const TileId first{12, 600, 600};
    QVERIFY(fetchMap(*source, {first}));
    server->setCloseOnReuse(true);
    const TileId second{12, 601, 600};
    const auto images = fetchMap(*source, {second});
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), second));
    QCOMPARE(server->requestsFor(second), 2);
    QCOMPARE(server->connectionsAccepted(), 2);
}

void tst_HttpTiles::headerLimit_data()
{
    QTest::addColumn<int>("headerSize");
    QTest::addColumn<int>("fields"); // the header's field lines; 0: the server's own
    QTest::addColumn<bool>("taken");

    QTest::newRow("64 KiB") << int(TileClient::maxHeaderBytes) << 0 << true;
    QTest::newRow("64 KiB and a byte") << int(TileClient::maxHeaderBytes) + 1 << 0 << false;
    QTest::newRow("100 fields") << 0 << TileClient::maxHeaderFields << true;
    QTest::newRow("101 fields") << 0 << TileClient::maxHeaderFields + 1 << false;
}

void tst_HttpTiles::headerLimit()
{
    QFETCH(int, headerSize);
    QFETCH(int, fields);
    QFETCH(bool, taken);
    server->setHeaderSize(headerSize);
    if (fields > 0) {
        // The server's answer has six fields of its own: Date, Content-Type,
        // Content-Length, ETag, Last-Modified and Cache-Control.
        QByteArray extra;
        for (int i = 6; i < fields; ++i)
            extra += "X-Field-" + QByteArray::number(i) + ": a\r\n";
        server->setExtraHeaders(extra);
    }
    const QList<TileId> tiles = row(12, 900, 100, 2);
    const auto images = fetchMap(*source, tiles);
    QVERIFY(images);
    for (int i = 0; i < tiles.size(); ++i)
        QCOMPARE(isTile(images->at(i), tiles.at(i)), taken);
}

// A 101 switches the connection to another protocol: never reused for HTTP.
void tst_HttpTiles::switchingProtocolsNotReused()
{
    // At once, not at the tile's timeout: the answer will never come.
    source->setTileTimeout(60s);
    source->setMapDeadline(60s);
    const TileId switched{12, 700, 700};
    server->setFailure(switched, TileServer::Failure::SwitchingProtocols);
    const auto first = fetchMap(*source, {switched});
    QVERIFY(first);
    QVERIFY(first->at(0).isNull());
    const TileId next{12, 701, 700};
    const auto images = fetchMap(*source, {next});
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), next));
}

void tst_HttpTiles::answerWithoutEndDropped_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("unit"); // written after it for ever; empty: nothing more

    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("a chunk-size line without end") << chunked + "1;" << QByteArray(4096, 'a');
    QByteArray trailer;
    while (trailer.size() < 4096)
        trailer += "X-Trailer: aaaaaaaaaaaaaaaa\r\n";
    QTest::newRow("a trailer without end") << chunked + "0\r\n" << trailer;
    // The header's bytes reach the limit without its end: nothing that
    // comes after could make it a header within the limit.
    QByteArray header = "HTTP/1.1 200 OK\r\n";
    while (header.size() < TileClient::maxHeaderBytes - 64)
        header += "X-Pad: " + QByteArray(40, 'p') + "\r\n";
    header += "X-Last: ";
    header += QByteArray(TileClient::maxHeaderBytes - header.size() - 2, 'l') + "\r\n";
    QTest::newRow("a header stalled at exactly 64 KiB") << header << QByteArray();
}

// What no answer may hold without end is dropped at its limit as it comes,
// at once, not at the tile's timeout.
void tst_HttpTiles::answerWithoutEndDropped()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, unit);
    if (unit.isEmpty())
        QCOMPARE(head.size(), TileClient::maxHeaderBytes);
    DripServer drip(head, unit);
    HttpTileSource dripSource(drip.urlTemplate(), {}, cacheDir->filePath(QStringLiteral("drip")));
    dripSource.setTileTimeout(60s);
    dripSource.setMapDeadline(60s);
    const auto images = fetchMap(dripSource, {{12, 10, 20}});
    QVERIFY2(images, "the tile was not given up before its timeout");
    QVERIFY(images->at(0).isNull());
    QTRY_VERIFY(drip.dropped);
    qInfo("dropped after %lld bytes", drip.written);
    // The limit, and the few units written while the client took the last.
    QVERIFY2(drip.written <= TileClient::maxHeaderBytes + head.size() + 8 * unit.size(),
             QByteArray::number(drip.written));
}

// A server that answers every revalidation with fields of new names does
// not make the kept entry grow with each.
void tst_HttpTiles::revalidationKeepsEntryBounded()
{
    server->setCacheControl("no-cache");
    server->setNewFieldsOn304(60);
    const TileId tile{12, 800, 800};
    const QUrl url = source->tileUrl(tile);
    for (int map = 0; map < 6; ++map) {
        const auto images = fetchMap(*source, {tile});
        QVERIFY(images);
        QVERIFY(isTile(images->at(0), tile));
        const QNetworkCacheMetaData kept = source->diskCache()->metaData(url);
        QVERIFY2(kept.rawHeaders().size() <= TileClient::maxHeaderFields,
                 QByteArray::number(kept.rawHeaders().size()));
    }
    QCOMPARE(server->requestsFor(tile), 6);
}

void tst_HttpTiles::redirects_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("otherHost");
    QTest::addColumn<bool>("followed");

    QTest::newRow("one on the same host: followed") << 1 << false << true;
    QTest::newRow("three on the same host: followed") << 3 << false << true;
    QTest::newRow("four: given up") << 4 << false << false;
    QTest::newRow("to another host: refused") << 1 << true << false;
}

void tst_HttpTiles::redirects()
{
    QFETCH(int, hops);
    QFETCH(bool, otherHost);
    QFETCH(bool, followed);

    TileServer other;
    const TileId asked{12, 1000, 1000};
    TileId at = asked;
    for (int hop = 1; hop <= hops; ++hop) {
        const TileId next{12, 1000 + hop, 1000};
        // localhost is loopback as 127.0.0.1 is, under another name.
        const QByteArray location = otherHost
            ? "http://localhost:" + QByteArray::number(QUrl(other.urlTemplate()).port()) +
                other.path(next)
            : server->path(next);
        server->setRedirect(at, location);
        at = next;
    }
    const auto images = fetchMap(*source, {asked});
    QVERIFY(images);
    if (followed)
        QVERIFY(isTile(images->at(0), at));
    else
        QVERIFY(images->at(0).isNull());
    QCOMPARE(other.requests().size(), 0);
    QVERIFY(server->requests().size() <= 4);
}

void tst_HttpTiles::redirectAllowed_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("allowed");

    const QString tile = QStringLiteral("http://tiles.example.org/1/0/0.png");
    QTest::newRow("another path on the same host")
        << tile << "http://tiles.example.org/a/b.png" << true;
    QTest::newRow("the same host over https")
        << tile << "https://tiles.example.org/1/0/0.png" << true;
    QTest::newRow("https on its own port") << "http://tiles.example.org:8080/1/0/0.png"
                                           << "https://tiles.example.org/1/0/0.png" << true;
    QTest::newRow("https on the same port") << "http://tiles.example.org:8443/1/0/0.png"
                                            << "https://tiles.example.org:8443/1/0/0.png" << true;
    // Else a tile server would have the service knock on any port of its host.
    QTest::newRow("https on another port")
        << tile << "https://tiles.example.org:8443/1/0/0.png" << false;
    QTest::newRow("host in capitals") << tile << "http://TILES.example.org/1/0/0.png" << true;
    QTest::newRow("another host") << tile << "http://cdn.example.net/1/0/0.png" << false;
    QTest::newRow("a subdomain") << tile << "http://a.tiles.example.org/1/0/0.png" << false;
    QTest::newRow("another port") << tile << "http://tiles.example.org:8080/1/0/0.png" << false;
    QTest::newRow("https down to http") << "https://tiles.example.org/1/0/0.png" << tile << false;
    QTest::newRow("a file") << tile << "file:///etc/passwd" << false;
    QTest::newRow("data") << tile << "data:image/png;base64,AAAA" << false;
    QTest::newRow("a password added") << tile << "http://me:x@tiles.example.org/1/0/0.png" << false;
}

void tst_HttpTiles::redirectAllowed()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, allowed);
    QCOMPARE(TileFetcher::redirectAllowed(QUrl(from), QUrl(to)), allowed);
}

void tst_HttpTiles::maxZoom()
{
    QCOMPARE(source->maxZoom(), 19);
    TileFetcher fetcher(cacheDir->filePath(QStringLiteral("shallow")));
    HttpTileSource shallow(server->urlTemplate(), {}, &fetcher, 16);
    QCOMPARE(shallow.maxZoom(), 16);
    const QList<TileId> tiles{{16, 100, 100}, {17, 200, 200}, {3, 8, 0}, {3, -1, 0}};
    const auto images = fetchMap(shallow, tiles);
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), tiles.at(0)));
    // Beyond the zoom it has, or outside the world: never asked.
    QVERIFY(images->at(1).isNull());
    QVERIFY(images->at(2).isNull());
    QVERIFY(images->at(3).isNull());
    QCOMPARE(server->requests().size(), 1);
}

// Map types on one host: each its own template, one cache, one limit.
void tst_HttpTiles::sharedFetcher()
{
    server->setAnswerDelay(40ms);
    TileFetcher fetcher(cacheDir->filePath(QStringLiteral("shared")));
    const QString base = server->urlTemplate();
    QString other = base;
    other.replace(QLatin1String("{z}/{x}/{y}"), QLatin1String("{z}/{y}/{x}"));
    HttpTileSource roads(base, QStringLiteral("© Roads"), &fetcher);
    HttpTileSource swapped(other, QStringLiteral("© Swapped"), &fetcher);
    QCOMPARE(roads.attribution(), QStringLiteral("© Roads"));
    QCOMPARE(swapped.attribution(), QStringLiteral("© Swapped"));

    const QList<TileId> tiles = grid(12, 100, 200, 3, 2);
    QList<TileId> transposed;
    for (const TileId &tile : tiles)
        transposed.append({tile.z, tile.y, tile.x});
    QObject context;
    int done = 0;
    roads.fetch(tiles, &context, [&](const QList<QImage> &images) {
        ++done;
        for (int i = 0; i < tiles.size(); ++i)
            QVERIFY(isTile(images.at(i), tiles.at(i)));
    });
    swapped.fetch(tiles, &context, [&](const QList<QImage> &images) {
        ++done;
        for (int i = 0; i < tiles.size(); ++i)
            QVERIFY(isTile(images.at(i), transposed.at(i)));
    });
    QTRY_COMPARE_WITH_TIMEOUT(done, 2, mapWait);
    QCOMPARE(server->maxOpenRequests(), TileFetcher::maxRequestsPerHost);
    QCOMPARE(server->requests().size(), 2 * tiles.size());

    // One disk cache: a third source on the same template asks nothing.
    server->clearLog();
    HttpTileSource again(base, {}, &fetcher);
    QVERIFY(fetchMap(again, tiles));
    QCOMPARE(server->requests().size(), 0);
}

// A host that fails says so once, not once a tile, and says when it is back;
// never which tiles, which would tell where the users look.
void tst_HttpTiles::troubleRateLimited()
{
    WarningLog log;
    server->setFailureForAll(TileServer::Failure::BadGateway);
    for (int map = 0; map < 3; ++map)
        QVERIFY(fetchMap(*source, grid(12, 2000 + 3 * map, 1300, 3, 3)));
    const QStringList failing = log.lines();
    QCOMPARE(failing.size(), 1);
    QVERIFY2(failing.first().contains(QLatin1String("127.0.0.1")), qPrintable(failing.first()));
    QVERIFY2(failing.first().contains(QLatin1String("502")), qPrintable(failing.first()));

    log.clear();
    server->setFailureForAll(TileServer::Failure::None);
    QVERIFY(fetchMap(*source, row(12, 2100, 1300, 2)));
    QVERIFY(fetchMap(*source, row(12, 2110, 1300, 2)));
    const QStringList back = log.lines();
    QCOMPARE(back.size(), 1);
    QVERIFY2(back.first().contains(QLatin1String("127.0.0.1")), qPrintable(back.first()));
    for (const QString &line : failing + back)
        QVERIFY2(!line.contains(QLatin1String("/12/")), qPrintable(line));
}

void tst_HttpTiles::troubleLog_data()
{
    // Each event: a second on the clock, then f (a failure) or s (a tile
    // served).
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("a host down: said once")
        << QStringList{"0f", "0f", "1f", "30f", "59f"}
        << QStringList{"down (more failures are summed up once a minute)"};
    QTest::newRow("down for minutes: a summary a minute")
        << QStringList{"0f", "10f", "60f", "61f", "62f", "100f", "125f"}
        << QStringList{"down (more failures are summed up once a minute)",
                       "2 more tiles failed, the last: down",
                       "4 more tiles failed, the last: down"};
    QTest::newRow("back: said, with the failures not yet summed up")
        << QStringList{"0f", "5f", "6f", "7s", "8s"}
        << QStringList{"down (more failures are summed up once a minute)",
                       "serves tiles again, after 2 more failed (the last: down)"};
    QTest::newRow("well: nothing") << QStringList{"0s", "1s", "90s"} << QStringList{};
    QTest::newRow("a second outage soon after a recovery: said when it starts")
        << QStringList{"0f", "10s", "15f", "16f", "20s"}
        << QStringList{"down (more failures are summed up once a minute)", "serves tiles again",
                       "down (more failures are summed up once a minute)",
                       "serves tiles again, after 1 more failed (the last: down)"};
    QTest::newRow("a map's tiles failing together: each one counted")
        << QStringList{"0f241", "1s"}
        << QStringList{"down (more failures are summed up once a minute)",
                       "serves tiles again, after 240 more failed (the last: down)"};
    QTest::newRow("failing now and then: each outage said, six lines a minute at most")
        << QStringList{"0f", "1s", "2f", "3s", "4f", "5s", "6f", "7s", "8f", "9s", "70f", "71s"}
        << QStringList{"down (more failures are summed up once a minute)",
                       "serves tiles again",
                       "down (more failures are summed up once a minute)",
                       "serves tiles again",
                       "down (more failures are summed up once a minute)",
                       "serves tiles again",
                       "down, after 2 more failed since the last line (more failures are summed "
                       "up once a minute)",
                       "serves tiles again"};
}

void tst_HttpTiles::troubleLog()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, lines);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto start = now;
    TroubleLog trouble(QStringLiteral("tile host test"), [&now] { return now; });
    WarningLog log;
    for (const QString &event : events) {
        // "12f" a failure at second 12, "12f3" three at once, "12s" a tile.
        const qsizetype kind = event.indexOf(QRegularExpression(QStringLiteral("[fs]")));
        now = start + std::chrono::seconds(event.left(kind).toInt());
        if (event.at(kind) == u'f')
            trouble.failed(QStringLiteral("down"),
                           kind + 1 < event.size() ? event.mid(kind + 1).toInt() : 1);
        else
            trouble.succeeded();
    }
    QStringList expected;
    for (const QString &line : lines)
        expected.append(QStringLiteral("meridane-mapd: tile host test: ") + line);
    QCOMPARE(log.lines(), expected);
}

namespace {

// The failed tiles that the trouble lines count: one for the line that says
// an outage, and the numbers of the summaries and recoveries.
qint64 failuresLogged(const QStringList &lines)
{
    static const QRegularExpression counted(
        QStringLiteral("(?:^|: |, after )(\\d+) more (?:tiles )?failed"));
    qint64 logged = 0;
    for (const QString &line : lines) {
        if (line.endsWith(QLatin1String("(more failures are summed up once a minute)")))
            ++logged;
        for (auto it = counted.globalMatch(line); it.hasNext();)
            logged += it.next().captured(1).toLongLong();
    }
    return logged;
}

} // namespace

// A host too slow for a large map: the tiles given up at the map's deadline,
// those still waiting for one of the host's connections among them, are
// failures in the log as in /metrics.
void tst_HttpTiles::troubleCountsAgreeWithMetrics()
{
    Metrics::instance().reset();
    WarningLog log;
    server->setAnswerDelay(300ms);
    source->setTileTimeout(1s);
    QVERIFY(fetchMap(*source, grid(12, 2400, 1300, 5, 4)));
    server->setAnswerDelay(0ms);
    QVERIFY(fetchMap(*source, row(12, 2500, 1300, 1)));
    const QStringList lines = log.lines();
    QVERIFY2(lines.size() >= 2 && lines.last().contains(QLatin1String("serves tiles again")),
             qPrintable(lines.join(u'\n')));
    QVERIFY(tilesCounted("failed") > 10);
    QCOMPARE(failuresLogged(lines), tilesCounted("failed"));
}

// A host that refuses connections: one cause, said in words, the same in
// every line.
void tst_HttpTiles::troubleSaysItsReasonsInWords()
{
    quint16 closed = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closed = probe.serverPort();
    }
    WarningLog log;
    HttpTileSource refused(QStringLiteral("http://127.0.0.1:%1/{z}/{x}/{y}.png").arg(closed),
                           QStringLiteral("© Test"), cacheDir->path());
    QVERIFY(fetchMap(refused, grid(12, 2600, 1300, 3, 3)));
    const QStringList lines = log.lines();
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines) {
        QVERIFY2(line.contains(QLatin1String("the connection was refused")), qPrintable(line));
        QVERIFY2(!line.contains(QRegularExpression(QStringLiteral("[a-z]Error\\b"))),
                 qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("cannot be reached")), qPrintable(line));
    }
}

void tst_HttpTiles::outcomesCounted()
{
    Metrics::instance().reset();
    const QList<TileId> tiles = row(13, 300, 300, 3);
    server->setFailure(tiles.at(2), TileServer::Failure::NotFound);
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(tilesCounted("fetched"), 2);
    QCOMPARE(tilesCounted("failed"), 1);
    // The time of each tile that came.
    QVERIFY(
        Metrics::instance().exposition().contains("meridane_mapd_tile_fetch_seconds_count 2\n"));

    QVERIFY(fetchMap(*source, tiles.mid(0, 2)));
    QCOMPARE(tilesCounted("memory"), 2);
    source = makeSource();
    QVERIFY(fetchMap(*source, tiles.mid(0, 2)));
    QCOMPARE(tilesCounted("disk"), 2);
    QCOMPARE(tilesCounted("fetched"), 2);
}

void tst_HttpTiles::clientGone()
{
    server->setAnswerDelay(50ms);
    const QList<TileId> tiles = row(12, 300, 400, 6);
    bool called = false;
    auto context = std::make_unique<QObject>();
    source->fetch(tiles, context.get(), [&called](const QList<QImage> &) { called = true; });
    QTRY_COMPARE(server->requests().size(), HttpTileSource::maxRequestsPerHost);
    context.reset();

    // A map asked afterwards comes after whatever was still queued, had it
    // stayed queued.
    const TileId later{12, 900, 900};
    const auto images = fetchMap(*source, {later});
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), later));
    QVERIFY(!called);
    QCOMPARE(server->requests().size(), HttpTileSource::maxRequestsPerHost + 1);
}

void tst_HttpTiles::doneNeverWithinFetch()
{
    const QList<TileId> tiles = row(5, 10, 12, 2);
    QVERIFY(fetchMap(*source, tiles));

    // All in memory now; still, the answer comes from the event loop.
    bool returned = false;
    bool calledBeforeReturn = false;
    int calls = 0;
    QObject context;
    source->fetch(tiles, &context, [&](const QList<QImage> &images) {
        calledBeforeReturn = !returned;
        ++calls;
        QVERIFY(isTile(images.at(1), tiles.at(1)));
    });
    returned = true;
    QTRY_COMPARE(calls, 1);
    QVERIFY(!calledBeforeReturn);
    // Once: a map asked later has come, and the first has not come again.
    QVERIFY(fetchMap(*source, tiles));
    QCOMPARE(calls, 1);
}

void tst_HttpTiles::https()
{
    // A certificate for 127.0.0.1 made for this run, trusted by this process
    // alone.
    const QString key = cacheDir->filePath(QStringLiteral("key.pem"));
    const QString certificate = cacheDir->filePath(QStringLiteral("certificate.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), certificate});
    QVERIFY2(openssl.waitForFinished(30000) && openssl.exitCode() == 0,
             openssl.readAllStandardError());
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificate);
    QCOMPARE(certificates.size(), 1);
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificates.first());
    tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    QVERIFY(!tls.privateKey().isNull());
    TileServer secure(&tls);
    QVERIFY(secure.urlTemplate().startsWith(QLatin1String("https://127.0.0.1:")));
    const QList<TileId> tiles = row(12, 2047, 1362, 2);

    // Not trusted: no tile.
    {
        HttpTileSource untrusted(secure.urlTemplate(), {}, cacheDir->filePath(QStringLiteral("a")));
        const auto images = fetchMap(untrusted, tiles);
        QVERIFY(images);
        QVERIFY(images->at(0).isNull());
        QVERIFY(images->at(1).isNull());
    }

    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    const auto restore =
        qScopeGuard([&original] { QSslConfiguration::setDefaultConfiguration(original); });
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(certificates.first());
    QSslConfiguration::setDefaultConfiguration(trusting);

    const QString cache = cacheDir->filePath(QStringLiteral("b"));
    auto https = std::make_unique<HttpTileSource>(secure.urlTemplate(), QString(), cache);
    const auto images = fetchMap(*https, tiles);
    QVERIFY(images);
    QVERIFY(isTile(images->at(0), tiles.at(0)));
    QVERIFY(isTile(images->at(1), tiles.at(1)));
    QCOMPARE(secure.requests().size(), 2);
    QCOMPARE(secure.requests().first().headers.value("user-agent"), HttpTileSource::userAgent());

    // Kept on disk as plain HTTP's tiles are.
    https = std::make_unique<HttpTileSource>(secure.urlTemplate(), QString(), cache);
    QVERIFY(fetchMap(*https, tiles));
    QCOMPARE(secure.requests().size(), 2);
}

QTEST_GUILESS_MAIN(tst_HttpTiles)

#include "tst_httptiles.moc"
