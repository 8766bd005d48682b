// What meridane-mapd tells caches and operators, against the real binary on
// a free loopback port: a strong ETag and Cache-Control on its maps, 304 to
// a matching If-None-Match, no-store where the answer must not be kept,
// Prometheus text at /metrics without any query or address in it, and a
// stop on SIGTERM that still answers every request it had accepted.
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "tileserver.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

// The world has every tile of zooms 0 to 3, and at zoom 4 only the western
// half (tile columns 0 to 7): maps at zoom 4 east of the meridian lack tiles.
constexpr int fullZoom = 3;
constexpr int halfZoom = 4;

// Far beyond a healthy answer under the sanitizers on a busy machine.
constexpr int outcomeTimeoutMs = 120 * 1000;

QByteArray mapTarget(const QByteArray &query)
{
    return "/maps/api/staticmap?" + query;
}

const QByteArray wholeMap = mapTarget("center=0,0&zoom=3&size=64x64");
// Across the meridian at zoom 4: one tile there, its eastern neighbour not.
const QByteArray partMap = mapTarget("center=30,0&zoom=4&size=256x64");
const QByteArray tilelessMap = mapTarget("center=30,90&zoom=4&size=64x64");
const QByteArray followUp = httpRequest(mapTarget("center=0,0&zoom=3&size=32x32"));

// One request and what follows it on the same connection; the answers.
QList<HttpResponse> exchange(quint16 port, const QByteArray &request, bool head = false,
                             const QByteArray &after = {})
{
    HttpClient client(port);
    client.send(request, 1, head);
    if (!after.isEmpty())
        client.send(after);
    const int expected = after.isEmpty() ? 1 : 2;
    if (!QTest::qWaitFor([&] { return client.responses().size() >= expected || client.isClosed(); },
                         outcomeTimeoutMs))
        qWarning("%lld of %d answers in time", qint64(client.responses().size()), expected);
    if (client.isMalformed())
        return {};
    return client.responses();
}

bool isStrongTag(const QByteArray &tag)
{
    static const QRegularExpression strong(QStringLiteral("^\"[\\x21\\x23-\\x7e]+\"$"));
    return strong.match(QString::fromLatin1(tag)).hasMatch();
}

} // namespace

class tst_MapdHttp11 : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void cacheHeaders_data();
    void cacheHeaders();
    void conditional_data();
    void conditional();
    void sameTagFromAnotherProcess();
    void metricsKeepNoQuery();
    void stopAnswersWhatWasAccepted();
    void stopAnswersARequestNotYetRead();
    void burstAtTheCapIsAnswered();
    void connectionCapUnderTheDescriptorLimit_data();
    void connectionCapUnderTheDescriptorLimit();
    void accessLogEscapesTheRequest();

private:
    QTemporaryDir dir;
    QString world;
    MapdProcess service;
};

void tst_MapdHttp11::initTestCase()
{
    QVERIFY(dir.isValid());
    QList<TileId> tiles;
    for (int z = 0; z <= halfZoom; ++z) {
        for (int x = 0; x < (1 << z); ++x) {
            for (int y = 0; y < (1 << z); ++y) {
                if (z <= fullZoom || x < (1 << z) / 2)
                    tiles.append({z, x, y});
            }
        }
    }
    world = dir.filePath("world.mbtiles");
    QVERIFY(writeMBTiles(world, tiles));
    QVERIFY2(service.start(world, {"--cache", dir.filePath("cache")}),
             qPrintable(service.failure()));
}

void tst_MapdHttp11::cleanupTestCase()
{
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

void tst_MapdHttp11::cacheHeaders_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("head");
    QTest::addColumn<int>("status");
    // A whole map may be kept by any cache; one drawn without some of its
    // tiles, or an error, must not be, or the grey would outlive the outage.
    QTest::addColumn<bool>("storable");

    QTest::newRow("a map of whole tiles") << wholeMap << false << 200 << true;
    QTest::newRow("HEAD of a map of whole tiles") << wholeMap << true << 200 << true;
    QTest::newRow("a map with a tile missing") << partMap << false << 200 << false;
    QTest::newRow("a map without any tile") << tilelessMap << false << 502 << false;
}

void tst_MapdHttp11::cacheHeaders()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, head);
    QFETCH(int, status);
    QFETCH(bool, storable);

    const QList<HttpResponse> answers =
        exchange(service.port(), httpRequest(target, head ? "HEAD" : "GET"), head);
    QCOMPARE(answers.size(), 1);
    const HttpResponse &answer = answers.first();
    QCOMPARE(answer.status, status);
    const QByteArray cacheControl = answer.header("Cache-Control");
    qInfo("Cache-Control: %s; ETag: %s", cacheControl.constData(),
          answer.header("ETag").constData());
    if (!storable) {
        QVERIFY2(cacheControl.split(',').contains("no-store") ||
                     cacheControl.trimmed() == "no-store",
                 cacheControl.constData());
        return;
    }
    static const QRegularExpression publicMaxAge(QStringLiteral("^public, max-age=([1-9][0-9]*)$"));
    QVERIFY2(publicMaxAge.match(QString::fromLatin1(cacheControl)).hasMatch(),
             cacheControl.constData());
    QVERIFY2(isStrongTag(answer.header("ETag")), answer.header("ETag").constData());
}

void tst_MapdHttp11::conditional_data()
{
    // If-None-Match, built from the map's own tag; whether it matches. The
    // comparison is the weak one (RFC 9110, 13.1.2), so a tag in its weak
    // form matches too.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("head");
    QTest::addColumn<bool>("matches");

    QTest::newRow("the same tag") << QByteArray() << QByteArray() << false << true;
    QTest::newRow("the same tag, HEAD") << QByteArray() << QByteArray() << true << true;
    QTest::newRow("the tag in its weak form") << QByteArray("W/") << QByteArray() << false << true;
    QTest::newRow("the tag among others")
        << QByteArray("\"another\", ") << QByteArray(", \"a third\"") << false << true;
    QTest::newRow("any tag") << QByteArray("*") << QByteArray("-") << false << true;
    QTest::newRow("another tag") << QByteArray("\"another\"") << QByteArray("-") << false << false;
}

void tst_MapdHttp11::conditional()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, head);
    QFETCH(bool, matches);

    const QList<HttpResponse> first = exchange(service.port(), httpRequest(wholeMap));
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first().status, 200);
    const QByteArray tag = first.first().header("ETag");
    QVERIFY2(isStrongTag(tag), tag.constData());
    // "*" stands alone; "-" marks that the tag itself is left out.
    const QByteArray condition = after == "-" ? before : before + tag + after;

    // A map after it on the same connection: a 304 that carried a body
    // would be read as the start of the next answer.
    const QList<HttpResponse> answers = exchange(
        service.port(),
        httpRequest(wholeMap, head ? "HEAD" : "GET", "If-None-Match: " + condition + "\r\n"), head,
        followUp);
    QCOMPARE(answers.size(), 2);
    const HttpResponse &answer = answers.first();
    qInfo("If-None-Match: %s -> %d", condition.constData(), answer.status);
    if (matches) {
        QCOMPARE(answer.status, 304);
        QVERIFY(answer.body.isEmpty());
        QCOMPARE(answer.header("ETag"), tag);
        QVERIFY(!answer.header("Cache-Control").isEmpty());
    } else {
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, first.first().body);
    }
    QCOMPARE(answers.at(1).status, 200);
    QCOMPARE(QImage::fromData(answers.at(1).body, "PNG").size(), QSize(32, 32));
}

void tst_MapdHttp11::sameTagFromAnotherProcess()
{
    // The tag is the map's bytes', not the process's: a cache in front of
    // two services (or one restarted) sees the same map as the same.
    MapdProcess other;
    QVERIFY2(other.start(world, {"--cache", dir.filePath("other-cache")}),
             qPrintable(other.failure()));
    const QList<HttpResponse> here = exchange(service.port(), httpRequest(wholeMap));
    const QList<HttpResponse> there = exchange(other.port(), httpRequest(wholeMap));
    const QList<HttpResponse> elsewhere = exchange(other.port(), followUp);
    QCOMPARE(here.size(), 1);
    QCOMPARE(there.size(), 1);
    QCOMPARE(elsewhere.size(), 1);
    QCOMPARE(here.first().body, there.first().body);
    QVERIFY2(isStrongTag(here.first().header("ETag")), here.first().header("ETag").constData());
    QCOMPARE(there.first().header("ETag"), here.first().header("ETag"));
    QVERIFY(elsewhere.first().header("ETag") != here.first().header("ETag"));
    QVERIFY2(other.stop(), qPrintable(other.failure()));
}

void tst_MapdHttp11::metricsKeepNoQuery()
{
    // A map whose query has figures found nowhere else, then the metrics.
    const QByteArray place = "12.3456,65.4321";
    const QList<HttpResponse> map =
        exchange(service.port(),
                 httpRequest(mapTarget("center=" + place +
                                       "&zoom=3&size=64x64&markers=color:red%7C" + place)));
    QCOMPARE(map.size(), 1);
    QCOMPARE(map.first().status, 200);

    const QList<HttpResponse> answers = exchange(service.port(), httpRequest("/metrics"));
    QCOMPARE(answers.size(), 1);
    const HttpResponse &metrics = answers.first();
    QCOMPARE(metrics.status, 200);
    QVERIFY2(metrics.header("Content-Type").startsWith("text/plain"),
             metrics.header("Content-Type").constData());
    QVERIFY2(metrics.body.contains("# TYPE "), metrics.body.left(200).constData());
    for (const QByteArray &secret :
         {QByteArray("12.34"), QByteArray("65.43"), QByteArray("center"), QByteArray("markers"),
          QByteArray("staticmap?"), QByteArray("127.0.0.1")})
        QVERIFY2(!metrics.body.contains(secret), secret.constData());
}

void tst_MapdHttp11::stopAnswersWhatWasAccepted()
{
    // Tiles that come slowly, a map waiting for them, and then SIGTERM: the
    // map is still drawn and answered, and the service then exits 0.
    TileServer tiles;
    tiles.setAnswerDelay(std::chrono::seconds(3));
    MapdProcess slow;
    QVERIFY2(slow.start(tiles.urlTemplate(), {"--cache", dir.filePath("slow-cache")}),
             qPrintable(slow.failure()));
    HttpClient first(slow.port());
    HttpClient second(slow.port());
    first.send(httpRequest(mapTarget("center=5.5,5.5&zoom=5&size=64x64")));
    second.send(httpRequest(mapTarget("center=-5.5,-5.5&zoom=5&size=48x48")));
    QTRY_VERIFY_WITH_TIMEOUT(tiles.requests().size() >= 2, outcomeTimeoutMs);
    slow.requestStop();
    QTRY_VERIFY_WITH_TIMEOUT((!first.responses().isEmpty() || first.isClosed()) &&
                                 (!second.responses().isEmpty() || second.isClosed()),
                             outcomeTimeoutMs);
    QCOMPARE(first.responses().size(), 1);
    QCOMPARE(second.responses().size(), 1);
    QCOMPARE(first.responses().first().status, 200);
    QCOMPARE(second.responses().first().status, 200);
    QCOMPARE(QImage::fromData(first.responses().first().body, "PNG").size(), QSize(64, 64));
    QCOMPARE(QImage::fromData(second.responses().first().body, "PNG").size(), QSize(48, 48));
    QVERIFY2(slow.waitForStop(), qPrintable(slow.failure()));
}

void tst_MapdHttp11::stopAnswersARequestNotYetRead()
{
    // A request that reaches an accepted connection in the same wakeup as
    // SIGTERM: the service, held still meanwhile, must read and answer it
    // rather than take the connection for an idle one. A race, so tried a
    // few times.
    for (int round = 0; round < 6; ++round) {
        MapdProcess stopped;
        QVERIFY2(stopped.start(world, {"--cache", dir.filePath("stop-cache")}),
                 qPrintable(stopped.failure()));
        HttpClient client(stopped.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), outcomeTimeoutMs);
        // Until the service has accepted it, as /metrics shows.
        QTRY_VERIFY_WITH_TIMEOUT(exchange(stopped.port(), httpRequest("/metrics"))
                                     .value(0)
                                     .body.contains("meridane_mapd_connections 2"),
                                 outcomeTimeoutMs);
        QCOMPARE(::kill(pid_t(stopped.pid()), SIGSTOP), 0);
        client.send(httpRequest(wholeMap));
        QTest::qWait(100); // the request in the service's socket
        stopped.requestStop();
        QTest::qWait(50);
        QCOMPARE(::kill(pid_t(stopped.pid()), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(),
                                 outcomeTimeoutMs);
        QVERIFY2(!client.responses().isEmpty(), qPrintable(QStringLiteral("round %1").arg(round)));
        QCOMPARE(client.responses().first().status, 200);
        QVERIFY2(stopped.waitForStop(), qPrintable(stopped.failure()));
    }
}

void tst_MapdHttp11::burstAtTheCapIsAnswered()
{
    // More clients than the cap, each with its request sent, all accepted
    // in one go: a connection whose request has come but not yet been read
    // has a request in progress, and is not closed to make room. Every
    // client gets an answer, a 503 past the cap, and none a reset.
    const int clients = 600;
    MapdProcess burst;
    QVERIFY2(burst.start(world, {"--cache", dir.filePath("burst-cache")}),
             qPrintable(burst.failure()));
    QCOMPARE(::kill(pid_t(burst.pid()), SIGSTOP), 0);
    std::vector<std::unique_ptr<HttpClient>> crowd;
    for (int i = 0; i < clients; ++i) {
        crowd.push_back(std::make_unique<HttpClient>(burst.port()));
        crowd.back()->send(httpRequest("/metrics", "GET", "Connection: close\r\n"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(crowd.begin(), crowd.end(), [](const auto &c) { return c->isConnected(); }),
        outcomeTimeoutMs);
    QTest::qWait(200); // every request in the kernel's buffers
    QCOMPARE(::kill(pid_t(burst.pid()), SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(crowd.begin(), crowd.end(),
                    [](const auto &c) { return !c->responses().isEmpty() || c->isClosed(); }),
        outcomeTimeoutMs);
    int answered = 0;
    int refused = 0;
    for (const auto &client : crowd) {
        if (client->responses().isEmpty())
            continue;
        const int status = client->responses().first().status;
        answered += status == 200;
        refused += status == 503;
    }
    qInfo("%d answered, %d refused at the cap, %d without an answer", answered, refused,
          clients - answered - refused);
    QCOMPARE(answered + refused, clients);
    crowd.clear();
    QVERIFY2(burst.stop(), qPrintable(burst.failure()));
}

void tst_MapdHttp11::connectionCapUnderTheDescriptorLimit_data()
{
    // The service's open-file limit as `prlimit --nofile=N:N` sets it, and
    // the connections it then keeps open at most: its 512, or fewer where
    // the limit less the 128 it keeps for the listeners, the tiles and Qt
    // would not hold them.
    QTest::addColumn<quint64>("limit");
    QTest::addColumn<int>("cap");

    QTest::newRow("a limit of 600: 472 connections") << quint64(600) << 600 - 128;
    QTest::newRow("a limit of 700: 572 would fit, 512 are kept") << quint64(700) << 512;
}

void tst_MapdHttp11::connectionCapUnderTheDescriptorLimit()
{
    QFETCH(quint64, limit);
    QFETCH(int, cap);

    // Idle clients beyond the cap, then the metrics on one more: the oldest
    // idle ones have made room, and no more than the cap are open.
    const int clients = cap + 40;
    rlimit own = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    if (own.rlim_cur < rlim_t(clients + 100)) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, rlim_t(clients + 100));
        ::setrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_cur < rlim_t(clients + 100))
            QSKIP("this process may not open enough sockets");
    }
    MapdProcess limited;
    limited.setDescriptorLimit(limit, limit);
    QVERIFY2(limited.start(world, {"--cache", dir.filePath("nofile-cache")}),
             qPrintable(limited.failure()));
    QCOMPARE(quint64(limited.openFilesLimit()), limit);
    std::vector<std::unique_ptr<HttpClient>> crowd;
    for (int i = 0; i < clients; ++i)
        crowd.push_back(std::make_unique<HttpClient>(limited.port()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(crowd.begin(), crowd.end(),
                    [](const auto &c) { return c->isConnected() || c->isClosed(); }),
        outcomeTimeoutMs);
    // Until the service has taken them all from its queue.
    static const QRegularExpression gauge(QStringLiteral("^meridane_mapd_connections (\\d+)$"),
                                          QRegularExpression::MultilineOption);
    int open = 0;
    int closed = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QList<HttpResponse> answers = exchange(limited.port(), httpRequest("/metrics"));
            if (answers.size() != 1 || answers.first().status != 200)
                return false;
            open = gauge.match(QString::fromLatin1(answers.first().body)).captured(1).toInt();
            closed = int(std::count_if(crowd.begin(), crowd.end(),
                                       [](const auto &c) { return c->isClosed(); }));
            // Every client open or closed, and the one asking open too.
            return open + closed >= clients + 1;
        }(),
        outcomeTimeoutMs);
    qInfo("%d open, %d of %d idle clients closed to make room", open, closed, clients);
    QVERIFY2(open <= cap, qPrintable(QString::number(open)));
    const QList<HttpResponse> map = exchange(limited.port(), httpRequest(wholeMap));
    QCOMPARE(map.size(), 1);
    QCOMPARE(map.first().status, 200);
    crowd.clear();
    QVERIFY2(limited.stop(), qPrintable(limited.failure()));
}

void tst_MapdHttp11::accessLogEscapesTheRequest()
{
    // A request line is the client's: quotes and backslashes in it would
    // end the log's quoted field early and forge the fields after it.
    const QString log = dir.filePath("access.log");
    MapdProcess logged;
    QVERIFY2(logged.start(world, {"--cache", dir.filePath("log-cache"), "--access-log", log}),
             qPrintable(logged.failure()));
    exchange(logged.port(), httpRequest(mapTarget("center=0,0&zoom=2&size=10x10&a=\"x\"\\")));
    QVERIFY2(logged.stop(), qPrintable(logged.failure()));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray line = file.readAll().trimmed();
    QVERIFY2(line.startsWith("- - - ["), line.constData());
    // One quoted field, the request line, then the status and the size.
    const QList<QByteArray> parts = line.split('"');
    QCOMPARE(parts.size(), 3);
    QVERIFY2(parts.at(1).contains("a=\\x22x\\x22\\x5C"), line.constData());
    QVERIFY2(parts.at(2).startsWith(" 200 "), line.constData());
}

QTEST_GUILESS_MAIN(tst_MapdHttp11)
#include "tst_mapd_http11.moc"
