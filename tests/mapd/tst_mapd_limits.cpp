// The bounds meridane-mapd promises its clients, against the real binary on
// a free loopback port: each size limit driven exactly at its value and one
// past it, the pipelining read-ahead, the connection cap and who gives way
// at it, the idle, request and tile timeouts timed against their stated
// seconds, the open-file limit, the memory that clients who never read can
// make it hold, and small maps not kept behind large ones. The numbers are
// the README's (statedlimits.h), never the service's own constants.
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "statedlimits.h"
#include "tileserver.h"

#include "../pngbytes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace StatedLimits;

// The colour world has every tile of zooms 0 to 4, so that the largest
// map (2048 x 2048 at zoom 3, scale 2) is drawn in full.
constexpr int deepestZoom = 4;

// How long a case may wait for an answer or a close that the service owes
// at once: far beyond a healthy run under the sanitizers on a busy machine.
constexpr int outcomeTimeoutMs = 120 * 1000;

// A timeout of the service's own, observed from this side: not before 90%
// of its stated length (Qt lets a coarse timer fire up to 5% early), and not
// after 125% and a second (a doubled timeout goes far past it).
constexpr qint64 earliest(int timeoutMs)
{
    return qint64(timeoutMs) * 9 / 10;
}
constexpr qint64 latest(int timeoutMs)
{
    return qint64(timeoutMs) * 5 / 4 + 1000;
}

// The memory the service unit grants (MemoryMax= in
// packaging/meridane-mapd.service, read when the build is configured): what
// clients can make the service hold must stay below it, or the service is
// killed for every user.
constexpr qint64 unitMemoryKiB = MERIDANE_MAPD_MEMORY_MAX_KIB;
#ifdef MERIDANE_SANITIZE_BUILD
// ASan pads every block and keeps freed ones in its quarantine: measured up
// to 1.7 times an ordinary build's peak for many large maps at once.
constexpr qint64 sanitizerPercent = 150;
// The same work takes several times as long under the sanitizers.
constexpr int slowdown = 3;
#else
constexpr qint64 sanitizerPercent = 100;
constexpr int slowdown = 1;
#endif

// Non-reading clients have this long to push the service's memory up: far
// longer than the service takes to draw every map it admits (the current
// front passes 1 GiB after 5 s with 200 such clients).
constexpr int nonReadingWindowMs = 20 * 1000 * slowdown;

constexpr int markerCount = 512;

// What one connection may make the service hold above its resting size
// while it never reads: one largest map being drawn (4 bytes a pixel in the
// image, about as much in the tiles drawn into it, and the encoder's copy)
// and one answer of it, 64 MiB at most, with room for its copy on the way out
// and for the allocator. Every answer of a connection drawn at once is 16 of them.
constexpr qint64 largestMapPixels = qint64(4096) * 4096;
constexpr qint64 oneAnswerKiB =
    (16 * 1024 + largestMapPixels * 4 * 3 / 1024 + 2 * 64 * 1024) * sanitizerPercent / 100;

QByteArray mapTarget(const QByteArray &query)
{
    return "/maps/api/staticmap?" + query;
}

QByteArray mapOfSize(QSize size)
{
    return httpRequest(mapTarget("center=0,0&zoom=3&size=" + QByteArray::number(size.width()) +
                                 'x' + QByteArray::number(size.height())));
}

const QByteArray largestMap = mapTarget("center=0,0&zoom=3&size=2048x2048&scale=2");
const QByteArray badQuery = httpRequest(mapTarget("center=0,0&zoom=30&size=64x64"));

// The largest map with as many markers as a query may carry: as dear to
// draw as a map gets.
QByteArray largestMapWithMarkers()
{
    QByteArray target = largestMap + "&markers=size:tiny";
    for (int i = 0; i < markerCount; ++i)
        target += "%7C" + QByteArray::number(-60 + i % 120) + ',' +
            QByteArray::number(-170 + (i * 7) % 340);
    return httpRequest(target);
}

// A request line of exactly this many bytes, CRLF not counted, for a path
// that does not exist (a 404 when the line is taken).
QByteArray requestLineOf(int bytes)
{
    const QByteArray around = "GET / HTTP/1.1";
    return "GET /" + QByteArray(bytes - around.size(), 'a') + " HTTP/1.1\r\n";
}

// `lines` header field lines, Host first, of exactly `bytes` bytes together
// with their CRLFs.
QByteArray headerLinesOf(int bytes, int lines)
{
    QByteArray head = "Host: 127.0.0.1\r\n";
    for (int i = 1; i < lines; ++i) {
        const QByteArray name = "X-Pad-" + QByteArray::number(i) + ": ";
        const int left = bytes - int(head.size());
        const int share = left / (lines - i);
        head += name + QByteArray(qMax(1, share - int(name.size()) - 2), 'p') + "\r\n";
    }
    return head;
}

struct ProcessDescriptors {
    rlim_t soft = 0;
    rlim_t hard = 0;
};

ProcessDescriptors ownDescriptors()
{
    rlimit limit = {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return {limit.rlim_cur, limit.rlim_max};
}

// A tile server that stalls every request until heal(): it never answers,
// or it sends a status line and then header lines for ever, a few bytes at
// a time. Healed, it answers every tile at once.
class StallingTileServer : public QObject {
    Q_OBJECT

public:
    explicit StallingTileServer(bool endlessHeader)
        : endless(endlessHeader)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
        server.listen(QHostAddress::LocalHost);
        connect(&drip, &QTimer::timeout, this, [this] {
            for (QTcpSocket *socket : std::as_const(stalled))
                socket->write("X-Slowly: a\r\n");
        });
        drip.start(100);
    }

    QString urlTemplate() const
    {
        return QStringLiteral("http://127.0.0.1:%1/{z}/{x}/{y}.png").arg(server.serverPort());
    }
    void heal() { healed = true; }

signals:
    void asked();

private:
    void serve(QTcpSocket *socket)
    {
        buffer[socket] += socket->readAll();
        while (buffer[socket].contains("\r\n\r\n")) {
            const QByteArray request = buffer[socket].left(buffer[socket].indexOf("\r\n\r\n"));
            buffer[socket].remove(0, request.size() + 4);
            emit asked();
            if (!healed) {
                if (endless) {
                    socket->write("HTTP/1.1 200 OK\r\n");
                    stalled.append(socket);
                }
                continue;
            }
            const QList<QByteArray> parts = request.split(' ').value(1).split('/');
            const TileId tile{parts.value(1).toInt(), parts.value(2).toInt(),
                              parts.value(3).split('.').value(0).toInt()};
            const QByteArray body = png(tileImage(tile));
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    QTcpServer server;
    QTimer drip;
    QList<QTcpSocket *> stalled;
    QHash<QTcpSocket *, QByteArray> buffer;
    const bool endless;
    bool healed = false;
};

} // namespace

class tst_MapdLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void sizes_data();
    void sizes();
    void pipelined_data();
    void pipelined();
    void timeouts_data();
    void timeouts();
    void tileGivenUp_data();
    void tileGivenUp();
    void connectionCap_data();
    void connectionCap();
    void idleSocketsGiveWay();
    void descriptorLimit_data();
    void descriptorLimit();
    void nonReadingClients_data();
    void nonReadingClients();
    void smallMapBeforeLargeOnes();

private:
    // A good map on a connection of its own; empty if it came back right.
    static QString answered(quint16 port, QSize size = {64, 64});

    QTemporaryDir dir;
    QString world;
    QString noise;
    std::unique_ptr<MapdProcess> shared;
    int caches = 0;
};

void tst_MapdLimits::initTestCase()
{
    QVERIFY(dir.isValid());
    // Well over a thousand sockets of this process's own at once: the soft
    // limit up to the hard one, which an ordinary user may do.
    ProcessDescriptors own = ownDescriptors();
    const rlimit raised{own.hard, own.hard};
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &raised) == 0);

    const QList<TileId> tiles = worldTiles(deepestZoom);
    world = dir.filePath("world.mbtiles");
    QVERIFY(writeMBTiles(world, tiles));
    // Noise at the zooms the largest map draws from, so that no encoder
    // makes its answer small: about 50 MB of PNG each.
    QList<TileId> noiseTiles;
    for (const TileId &tile : std::as_const(tiles)) {
        if (tile.z >= deepestZoom - 1)
            noiseTiles.append(tile);
    }
    noise = dir.filePath("noise.mbtiles");
    QVERIFY(writeMBTiles(noise, noiseTiles, QString(), QStringLiteral("png"), noiseTileImage));

    shared = std::make_unique<MapdProcess>();
    QVERIFY2(shared->start(world, {"--cache", dir.filePath("cache")}),
             qPrintable(shared->failure()));
}

void tst_MapdLimits::cleanup()
{
    // The shared service survives every case and still answers.
    if (shared && !QTest::currentTestFailed()) {
        if (!shared->isRunning()) {
            shared->stop();
            QFAIL(qPrintable(shared->failure()));
        }
        const QString after = answered(shared->port());
        QVERIFY2(after.isEmpty(), qPrintable(after));
    }
}

QString tst_MapdLimits::answered(quint16 port, QSize size)
{
    return goodMapAnswered(port, mapOfSize(size), size, outcomeTimeoutMs);
}

void tst_MapdLimits::sizes_data()
{
    // One request, then a small map on the same connection: a request
    // within the limits is answered and the connection goes on; one past a
    // limit gets the status that names it, and nothing more is read.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("goesOn");

    const QByteArray mapLine = "GET " + mapTarget("center=0,0&zoom=3&size=64x64") + " HTTP/1.1\r\n";
    auto withHeaders = [&](int bytes, int lines) {
        return mapLine + headerLinesOf(bytes, lines) + "\r\n";
    };
    auto withBody = [&](int bytes) {
        return mapLine + "Host: 127.0.0.1\r\nContent-Length: " + QByteArray::number(bytes) +
            "\r\n\r\n" + QByteArray(bytes, 'b');
    };
    const QByteArray host = "Host: 127.0.0.1\r\n\r\n";

    QTest::newRow("request line at its limit")
        << requestLineOf(requestLineBytes) + host << 404 << true;
    QTest::newRow("request line one byte past its limit")
        << requestLineOf(requestLineBytes + 1) + host << 414 << false;
    QTest::newRow("header bytes at their limit") << withHeaders(headerBytes, 10) << 200 << true;
    QTest::newRow("header bytes one past their limit")
        << withHeaders(headerBytes + 1, 10) << 431 << false;
    QTest::newRow("header lines at their limit")
        << withHeaders(headerLines * 20, headerLines) << 200 << true;
    QTest::newRow("header lines one past their limit")
        << withHeaders((headerLines + 1) * 20, headerLines + 1) << 431 << false;
    QTest::newRow("body at its limit") << withBody(bodyBytes) << 200 << true;
    QTest::newRow("body one byte past its limit") << withBody(bodyBytes + 1) << 413 << false;
}

void tst_MapdLimits::sizes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, goesOn);

    HttpClient client(shared->port());
    client.send(request + mapOfSize({32, 32}), 2);
    QTRY_VERIFY_WITH_TIMEOUT(client.responses().size() == 2 || client.isClosed(), outcomeTimeoutMs);
    QVERIFY(!client.isMalformed());
    QVERIFY(!client.responses().isEmpty());
    const HttpResponse &first = client.responses().first();
    qInfo("answered %d: %s", first.status,
          first.status == 200 ? "a map" : first.body.left(120).trimmed().constData());
    QCOMPARE(first.status, status);
    if (goesOn) {
        QCOMPARE(client.responses().size(), 2);
        QCOMPARE(client.responses().at(1).status, 200);
        QCOMPARE(QImage::fromData(client.responses().at(1).body, "PNG").size(), QSize(32, 32));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
        QCOMPARE(client.responses().size(), 1);
    }
}

void tst_MapdLimits::pipelined_data()
{
    // Requests in one write, answered in order. The first is a large map,
    // so that the service has read all the others before it has an answer
    // to write. Past the read-ahead the rest wait in the socket until
    // answers have left: slower, never refused.
    QTest::addColumn<int>("maps");
    QTest::newRow("at the read-ahead") << pipelinedRequests;
    QTest::newRow("one past the read-ahead") << pipelinedRequests + 1;
    QTest::newRow("three times the read-ahead") << 3 * pipelinedRequests;
}

void tst_MapdLimits::pipelined()
{
    QFETCH(int, maps);
    auto sizeOf = [](int i) { return i == 0 ? QSize(2048, 2048) : QSize(20 + i, 10 + i); };
    QByteArray requests;
    for (int i = 0; i < maps; ++i)
        requests += mapOfSize(sizeOf(i));
    HttpClient client(shared->port());
    client.send(requests, maps);
    QTRY_VERIFY_WITH_TIMEOUT(client.responses().size() == maps || client.isClosed(),
                             outcomeTimeoutMs);
    QVERIFY(!client.isMalformed());
    for (int i = 0; i < client.responses().size(); ++i) {
        const HttpResponse &response = client.responses().at(i);
        QVERIFY2(response.status == 200,
                 qPrintable(QStringLiteral("answer %1 of %2 is %3: %4")
                                .arg(i + 1)
                                .arg(maps)
                                .arg(response.status)
                                .arg(QString::fromUtf8(response.body.trimmed()))));
        QCOMPARE(QImage::fromData(response.body, "PNG").size(), sizeOf(i));
    }
    QCOMPARE(client.responses().size(), maps);
    QVERIFY(!client.isClosed());
}

void tst_MapdLimits::timeouts_data()
{
    // What the client sends at once, what it then trickles at a byte a
    // second, and the timeout that must close it; whether an answer comes
    // first (the timeout then runs from the answer).
    QTest::addColumn<QByteArray>("atOnce");
    QTest::addColumn<QByteArray>("trickled");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("answerFirst");

    const QByteArray request = mapOfSize({64, 64});
    QTest::newRow("idle, never sent a request")
        << QByteArray() << QByteArray() << idleTimeoutMs << false;
    QTest::newRow("idle after an answer") << request << QByteArray() << idleTimeoutMs << true;
    QTest::newRow("a request line, then nothing")
        << request.left(request.indexOf("\r\n") + 2) << QByteArray() << requestDeadlineMs << false;
    // Longer in bytes than the deadline is in seconds, so that it never ends.
    QTest::newRow("a request at a byte a second") << request.left(1)
                                                  << request.mid(1, request.indexOf("\r\n") + 1) +
            "X-Padding: " + QByteArray(requestDeadlineMs / 1000 * 2, 'p')
                                                  << requestDeadlineMs << false;
}

void tst_MapdLimits::timeouts()
{
    QFETCH(QByteArray, atOnce);
    QFETCH(QByteArray, trickled);
    QFETCH(int, timeoutMs);
    QFETCH(bool, answerFirst);

    QElapsedTimer since;
    since.start();
    HttpClient client(shared->port());
    if (!atOnce.isEmpty())
        client.send(atOnce, answerFirst ? 1 : 0);
    if (!trickled.isEmpty())
        client.sendSlowly(trickled, 1000);
    if (answerFirst) {
        QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(),
                                 outcomeTimeoutMs);
        QCOMPARE(client.responses().size(), 1);
        QCOMPARE(client.responses().first().status, 200);
        since.restart();
    }
    QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), int(latest(timeoutMs)) * 2);
    const qint64 closedAfter = since.elapsed();
    qInfo("closed after %lld ms (stated %d ms; bounds %lld to %lld ms)", closedAfter, timeoutMs,
          earliest(timeoutMs), latest(timeoutMs));
    QVERIFY2(closedAfter >= earliest(timeoutMs), qPrintable(QString::number(closedAfter)));
    QVERIFY2(closedAfter <= latest(timeoutMs), qPrintable(QString::number(closedAfter)));
    // A 408 may say why; nothing else.
    for (qsizetype i = answerFirst ? 1 : 0; i < client.responses().size(); ++i)
        QCOMPARE(client.responses().at(i).status, 408);
}

void tst_MapdLimits::tileGivenUp_data()
{
    // How the tile server stalls the first map's tile.
    QTest::addColumn<bool>("endlessHeader");
    QTest::newRow("a server that never answers") << false;
    QTest::newRow("a server whose header never ends") << true;
}

void tst_MapdLimits::tileGivenUp()
{
    // The tile is given up on time whatever the server sends, and a map
    // with no tile at all is a 502; with the server well again, the next
    // map of other tiles is drawn at once, not after another stall.
    QFETCH(bool, endlessHeader);
    StallingTileServer tiles(endlessHeader);
    MapdProcess service;
    QVERIFY2(service.start(tiles.urlTemplate(),
                           {"--cache", dir.filePath(QStringLiteral("tiles-%1").arg(++caches))}),
             qPrintable(service.failure()));
    QElapsedTimer sinceAsked;
    connect(&tiles, &StallingTileServer::asked, this, [&] {
        if (!sinceAsked.isValid())
            sinceAsked.start();
    });
    HttpClient client(service.port());
    // The middle of one tile at zoom 5: one tile to fetch.
    client.send(httpRequest(mapTarget("center=5.5,5.5&zoom=5&size=64x64")));
    QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(),
                             int(latest(tileTimeoutMs)) * 3);
    QVERIFY(sinceAsked.isValid());
    const qint64 answeredAfter = sinceAsked.elapsed();
    QVERIFY2(client.responses().size() == 1,
             qPrintable(QStringLiteral("closed after %1 ms without an answer; the service %2: %3")
                            .arg(answeredAfter)
                            .arg(service.isRunning() ? "runs" : "has ended")
                            .arg(QString::fromUtf8(service.errorOutput()))));
    qInfo("answered %d after %lld ms (stated %d ms; bounds %lld to %lld ms)",
          client.responses().first().status, answeredAfter, tileTimeoutMs, earliest(tileTimeoutMs),
          latest(tileTimeoutMs));
    QCOMPARE(client.responses().first().status, 502);
    QVERIFY2(answeredAfter >= earliest(tileTimeoutMs), qPrintable(QString::number(answeredAfter)));
    QVERIFY2(answeredAfter <= latest(tileTimeoutMs), qPrintable(QString::number(answeredAfter)));

    tiles.heal();
    QElapsedTimer sinceHealed;
    sinceHealed.start();
    HttpClient next(service.port());
    next.send(httpRequest(mapTarget("center=-5.5,-5.5&zoom=5&size=64x64")));
    QTRY_VERIFY_WITH_TIMEOUT(!next.responses().isEmpty() || next.isClosed(),
                             int(latest(tileTimeoutMs)) * 3);
    QCOMPARE(next.responses().size(), 1);
    qInfo("the next map: %d after %lld ms", next.responses().first().status, sinceHealed.elapsed());
    QCOMPARE(next.responses().first().status, 200);
    QVERIFY2(sinceHealed.elapsed() < earliest(tileTimeoutMs),
             qPrintable(QString::number(sinceHealed.elapsed())));
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdLimits::connectionCap_data()
{
    // Connections opened in this order, then one more that asks a bad query
    // (a 400 needs no tile): busy ones wait for tiles that do not come,
    // idle ones never send a byte.
    QTest::addColumn<int>("busy");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("newcomerStatus");

    QTest::newRow("one below the cap, all busy") << connections - 1 << 0 << 400;
    QTest::newRow("at the cap, all busy") << connections << 0 << 503;
    QTest::newRow("at the cap, all idle") << 0 << connections << 400;
    QTest::newRow("at the cap, the older half busy") << connections / 2 << connections / 2 << 400;
}

void tst_MapdLimits::connectionCap()
{
    QFETCH(int, busy);
    QFETCH(int, idle);
    QFETCH(int, newcomerStatus);

    TileServer tiles;
    tiles.setFailureForAll(TileServer::Failure::Stall);
    MapdProcess service;
    QVERIFY2(service.start(tiles.urlTemplate(),
                           {"--cache", dir.filePath(QStringLiteral("cap-%1").arg(++caches))}),
             qPrintable(service.failure()));

    // A bad query, then a map: once the 400 is back the service has read
    // the map's request too, and the map waits for its tile.
    QElapsedTimer sinceBusy;
    sinceBusy.start();
    const QByteArray stalledMap = httpRequest(mapTarget("center=5.5,5.5&zoom=5&size=64x64"));
    std::vector<std::unique_ptr<HttpClient>> busyClients;
    for (int i = 0; i < busy; ++i) {
        busyClients.push_back(std::make_unique<HttpClient>(service.port()));
        busyClients.back()->send(badQuery + stalledMap, 2);
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(busyClients.begin(), busyClients.end(),
                                         [](const auto &c) { return c->responses().size() == 1; }),
                             outcomeTimeoutMs);
    std::vector<std::unique_ptr<HttpClient>> idleClients;
    for (int i = 0; i < idle; ++i)
        idleClients.push_back(std::make_unique<HttpClient>(service.port()));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idleClients.begin(), idleClients.end(),
                                         [](const auto &c) { return c->isConnected(); }),
                             outcomeTimeoutMs);

    HttpClient newcomer(service.port());
    newcomer.send(badQuery);
    QTRY_VERIFY_WITH_TIMEOUT(!newcomer.responses().isEmpty() || newcomer.isClosed(),
                             outcomeTimeoutMs);
    // Busy means busy: no map answered (its tile given up) before the
    // newcomer came; and a busy connection is never the one closed.
    qInfo("the newcomer was answered %lld ms after the first busy request", sinceBusy.elapsed());
    for (const auto &client : busyClients) {
        QVERIFY(!client->isClosed());
        QCOMPARE(client->responses().size(), 1);
    }
    QVERIFY2(!newcomer.responses().isEmpty(), "the newcomer was closed without an answer");
    qInfo("the newcomer got %d: %s", newcomer.responses().first().status,
          newcomer.responses().first().body.trimmed().constData());
    QCOMPARE(newcomer.responses().first().status, newcomerStatus);

    // An idle one is closed, the oldest, when the newcomer needed its place.
    if (idle > 0 && busy + idle >= connections) {
        QTRY_VERIFY(idleClients.front()->isClosed());
        QVERIFY(!idleClients.back()->isClosed());
    }
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdLimits::idleSocketsGiveWay()
{
    // More sockets than the cap that never send a byte, as one client can
    // open: the others still get their maps, at once and not only once the
    // idle timeout has freed places.
    MapdProcess service;
    QVERIFY2(service.start(world, {"--cache", dir.filePath("idle-cache")}),
             qPrintable(service.failure()));
    QElapsedTimer since;
    since.start();
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (int i = 0; i < connections + 8; ++i)
        silent.push_back(std::make_unique<HttpClient>(service.port()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(silent.begin(), silent.end(),
                    [](const auto &c) { return c->isConnected() || c->isClosed(); }),
        outcomeTimeoutMs);
    for (int i = 0; i < 5; ++i) {
        const QString map = answered(service.port());
        QVERIFY2(map.isEmpty(), qPrintable(map));
    }
    const qint64 elapsed = since.elapsed();
    const auto closed =
        std::count_if(silent.begin(), silent.end(), [](const auto &c) { return c->isClosed(); });
    qInfo("%zu silent sockets, %zd of them closed for the others, in %lld ms", silent.size(),
          closed, elapsed);
    QVERIFY2(elapsed < earliest(idleTimeoutMs),
             qPrintable(QStringLiteral("answered only after %1 ms").arg(elapsed)));
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdLimits::descriptorLimit_data()
{
    // The service's open-file limit as `prlimit --nofile=SOFT:HARD` sets
    // it. 1024 is systemd's default soft limit; the unit sets none.
    QTest::addColumn<quint64>("soft");
    QTest::addColumn<quint64>("hard");
    QTest::addColumn<quint64>("runsWith");

    QTest::newRow("1024, no more to be had") << quint64(1024) << quint64(1024) << quint64(1024);
    // The service raises its soft limit to the hard one, as it may.
    const quint64 hard = qMin<quint64>(ownDescriptors().hard, 8192);
    QTest::newRow("1024 of more") << quint64(1024) << hard << hard;
}

void tst_MapdLimits::descriptorLimit()
{
    QFETCH(quint64, soft);
    QFETCH(quint64, hard);
    QFETCH(quint64, runsWith);

    // More connections than descriptors, then a map: the service keeps its
    // cap under the limit and answers, whatever came before.
    const int opened = 1100;
    if (hard < soft)
        QSKIP("no hard open-file limit of 1024 or more to give the service");
    if (ownDescriptors().soft < rlim_t(opened + 100))
        QSKIP("this process may not open enough sockets");

    MapdProcess service;
    service.setDescriptorLimit(soft, hard);
    QVERIFY2(service.start(world, {"--cache", dir.filePath("nofile-cache")}),
             qPrintable(service.failure()));
    QCOMPARE(quint64(service.openFilesLimit()), runsWith);

    QElapsedTimer since;
    since.start();
    std::vector<std::unique_ptr<HttpClient>> crowd;
    for (int i = 0; i < opened; ++i)
        crowd.push_back(std::make_unique<HttpClient>(service.port()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(crowd.begin(), crowd.end(),
                    [](const auto &c) { return c->isConnected() || c->isClosed(); }),
        earliest(idleTimeoutMs));
    const QString map = answered(service.port());
    const qint64 elapsed = since.elapsed();
    qInfo("a map after %d connections, %lld ms after the first", opened, elapsed);
    QVERIFY2(map.isEmpty(), qPrintable(map));
    // Before the idle timeout could have made room.
    QVERIFY2(elapsed < earliest(idleTimeoutMs), qPrintable(QString::number(elapsed)));
    crowd.clear();
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdLimits::nonReadingClients_data()
{
    // Clients that ask the largest map of tiles no encoder can shrink (about
    // 50 MB of PNG each) and never read a byte.
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("mapsEach");
    // Above the resting size; none may take the service past its unit's bound.
    QTest::addColumn<qint64>("growthKiB");
    QTest::newRow("200 clients, one map each") << 200 << 1 << unitMemoryKiB;
    QTest::newRow("one client, maps pipelined up to the read-ahead")
        << 1 << pipelinedRequests << oneAnswerKiB;
}

void tst_MapdLimits::nonReadingClients()
{
    QFETCH(int, clients);
    QFETCH(int, mapsEach);
    QFETCH(qint64, growthKiB);

    MapdProcess service;
    QVERIFY2(service.start(noise, {"--cache", dir.filePath("noise-cache")}),
             qPrintable(service.failure()));
    const QString warm = answered(service.port());
    QVERIFY2(warm.isEmpty(), qPrintable(warm));
    const qint64 boundKiB =
        qMin(service.residentKiB() + growthKiB, unitMemoryKiB * sanitizerPercent / 100);

    std::vector<std::unique_ptr<NonReadingClient>> readers;
    const QByteArray requests = httpRequest(largestMap).repeated(mapsEach);
    for (int i = 0; i < clients; ++i) {
        readers.push_back(std::make_unique<NonReadingClient>(service.port()));
        QVERIFY(readers.back()->send(requests));
    }
    // The whole window, unless the bound is passed first: memory is a
    // bound over time, and this is the time given to reach it.
    QElapsedTimer window;
    window.start();
    qint64 peak = 0;
    while (window.elapsed() < nonReadingWindowMs && peak <= boundKiB && service.isRunning()) {
        QTest::qWait(250);
        peak = qMax(peak, service.peakResidentKiB());
    }
    qint64 started = 0;
    for (const auto &reader : readers)
        started += reader->bytesWaiting() > 0;
    qInfo("peak resident %lld KiB (bound %lld KiB, the unit's MemoryMax %lld KiB); %lld of %d "
          "clients had answer bytes waiting after %lld ms",
          peak, boundKiB, unitMemoryKiB, started, clients, window.elapsed());
    QVERIFY2(service.isRunning(), qPrintable(service.errorOutput()));
    QVERIFY2(peak <= boundKiB, qPrintable(QStringLiteral("peak %1 KiB").arg(peak)));

    // Held by its own bound, the non-reading crowd leaves others their maps.
    const QString other = answered(service.port());
    QVERIFY2(other.isEmpty(), qPrintable(other));
    readers.clear();
    const QString after = answered(service.port());
    QVERIFY2(after.isEmpty(), qPrintable(after));
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdLimits::smallMapBeforeLargeOnes()
{
    // 64 clients keep the render budget full of the dearest maps; a small
    // map asked meanwhile must not wait for the large ones queued ahead of
    // it. An ordering, not a time: of the large maps outstanding when the
    // small one is asked, fewer than half may be answered before it.
    const int loaders = 64;
    const int probes = 3;
    MapdProcess service;
    QVERIFY2(service.start(world, {"--cache", dir.filePath("fair-cache")}),
             qPrintable(service.failure()));
    const QByteArray large = largestMapWithMarkers();

    int nextId = 0;
    QHash<HttpClient *, int> inFlight; // the large request each loader waits for
    QList<int> answeredOrder;
    QStringList failures;
    std::vector<std::unique_ptr<HttpClient>> load;
    auto ask = [&](HttpClient *client) {
        inFlight.insert(client, nextId++);
        client->send(large);
    };
    for (int i = 0; i < loaders; ++i) {
        load.push_back(std::make_unique<HttpClient>(service.port()));
        HttpClient *client = load.back().get();
        connect(client, &HttpClient::responseReceived, this, [&, client] {
            const HttpResponse &response = client->responses().last();
            // A large map may be given up unmade after waiting its limit for
            // room (the service's word for it: a 503 that says to come back).
            const bool givenUp =
                response.status == 503 && response.body.startsWith("too many maps waiting");
            if (response.status != 200 && !givenUp && failures.size() < 5)
                failures.append(QStringLiteral("a large map got %1: %2")
                                    .arg(response.status)
                                    .arg(QString::fromUtf8(response.body.trimmed())));
            answeredOrder.append(inFlight.take(client));
            ask(client);
        });
        ask(client);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!answeredOrder.isEmpty(), outcomeTimeoutMs * slowdown);

    for (int probe = 0; probe < probes; ++probe) {
        const QList<int> outstanding = inFlight.values();
        const QSet<int> ahead(outstanding.begin(), outstanding.end());
        const qsizetype answeredBefore = answeredOrder.size();
        HttpClient small(service.port());
        small.send(mapOfSize({64, 64}));
        QTRY_VERIFY_WITH_TIMEOUT(!small.responses().isEmpty() || small.isClosed(),
                                 outcomeTimeoutMs * slowdown);
        QVERIFY(!small.responses().isEmpty());
        QCOMPARE(small.responses().first().status, 200);
        int passed = 0;
        for (qsizetype i = answeredBefore; i < answeredOrder.size(); ++i)
            passed += ahead.contains(answeredOrder.at(i));
        qInfo("probe %d: %d of the %lld large maps outstanding were answered before the small "
              "one",
              probe + 1, passed, qint64(ahead.size()));
        QVERIFY2(passed * 2 < ahead.size(), qPrintable(QString::number(passed)));
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    for (const auto &client : load)
        client->disconnect(this);
    load.clear();
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

QTEST_GUILESS_MAIN(tst_MapdLimits)
#include "tst_mapd_limits.moc"
