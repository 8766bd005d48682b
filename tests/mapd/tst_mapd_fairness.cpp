// No request and no connection holds what others need: the service in this
// process, with limits short enough to reach, under each way a determined
// client has of keeping honest small maps waiting. Each case is an order or
// a status, never a time: a small map answered while the attack goes on, a
// newcomer let in at the cap, a final answer where the old service owed none.
#include "base/metrics.h"
#include "http/mapserver.h"
#include "http/preparation.h"
#include "httpclient.h"
#include "inprocessservice.h"
#include "mapdtestsupport.h"
#include "render/maprenderer.h"
#include "tiles/tilecache.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// Far beyond a healthy run under the sanitizers on a busy machine.
constexpr int outcomeTimeoutMs = 60 * 1000;

QByteArray mapTarget(const QByteArray &query)
{
    return "/maps/api/staticmap?" + query;
}

// A small map of its own place, so that none finds another's tiles held.
QByteArray smallMap(int place = 0)
{
    return httpRequest(
        mapTarget("center=" + QByteArray::number(place % 80) + ",20&zoom=9&size=171x165"));
}

// A fitted 1 x 1 map with 400 great-circle paths across the world, within
// every limit of a query: cheap to send, dear to parse and fit.
QByteArray geodesicPaths()
{
    QByteArray target = mapTarget("size=1x1");
    for (int i = 0; i < 400; ++i)
        target += "&path=geodesic:true%7C-" + QByteArray::number(50 + i % 20) + ",-170%7C" +
            QByteArray::number(40 + i % 30) + ",170";
    return httpRequest(target);
}

using Service = InProcessService;

// Connections the service closed for the reason, as /metrics counts them.
int closedFor(const QByteArray &reason)
{
    const QByteArray line = "meridane_mapd_connections_closed_total{reason=\"" + reason + "\"} ";
    const QByteArray text = Metrics::instance().exposition();
    const qsizetype at = text.indexOf(line);
    if (at < 0)
        return -1;
    return text.mid(at + line.size(), text.indexOf('\n', at) - at - line.size()).toInt();
}

bool answeredWith(const HttpClient &client, int status)
{
    return !client.responses().isEmpty() && client.responses().first().status == status;
}

} // namespace

class tst_MapdFairness : public QObject {
    Q_OBJECT

private slots:
    void init() { Metrics::instance().reset(); }
    void mapOverTheBudgetLeavesTheSmallLane();
    void smallerMapsGoFirstInTheirLane_data();
    void smallerMapsGoFirstInTheirLane();
    void shortRequestsPreparedFirst();
    void dearerThanTheirLengthFinishedInTheLongLane();
    void preparedOffTheLoop();
    void unreadAnswersLeaveTheBudget();
    void unsentAnswersBounded();
    void stalledAnswersGivenUp();
    void slowRequestsGiveWayAtTheCap_data();
    void slowRequestsGiveWayAtTheCap();
    void expectContinueAnsweredAtOnce_data();
    void expectContinueAnsweredAtOnce();
};

void tst_MapdFairness::mapOverTheBudgetLeavesTheSmallLane()
{
    // A map dearer than the whole budget, its tiles held: it is drawn, alone
    // in the large maps' share, while small maps go on in their own lane. A
    // second large map waits for the first.
    const qint64 budget = 2 * MapRenderer::smallLanePixels;
    Service service({}, budget);
    // A small map kept out would be given up long before the test's own
    // timeout, with the 503 that says so.
    service.renderer.setWaitLimit(std::chrono::milliseconds(2000));
    service.source.hold = true;
    HttpClient large(service.port);
    large.send(httpRequest(mapTarget("center=0,0&zoom=3&size=2048x2048&scale=2")));
    QTRY_COMPARE(service.source.fetches, 1);

    HttpClient small(service.port);
    small.send(smallMap());
    HttpClient secondLarge(service.port);
    secondLarge.send(httpRequest(mapTarget("center=40,0&zoom=3&size=2048x2048&scale=2")));
    // The small map's tiles are asked while the large one is in hand.
    QTRY_VERIFY_WITH_TIMEOUT(service.source.fetches == 2 || !small.responses().isEmpty(),
                             outcomeTimeoutMs);
    if (service.source.fetches != 2)
        QFAIL(qPrintable(QStringLiteral("the small map was kept out: %1")
                             .arg(QString::fromUtf8(small.responses().value(0).body.trimmed()))));
    service.source.release(1);
    QTRY_VERIFY_WITH_TIMEOUT(!small.responses().isEmpty(), outcomeTimeoutMs);
    QCOMPARE(small.responses().first().status, 200);
    QVERIFY(large.responses().isEmpty());
    QCOMPARE(service.source.fetches, 2); // the second large map still waits
    QVERIFY(service.renderer.pixelsInFlight() <= budget);

    service.renderer.setWaitLimit(std::chrono::milliseconds(outcomeTimeoutMs));
    service.source.hold = false;
    service.source.release();
    QTRY_VERIFY_WITH_TIMEOUT(answeredWith(large, 200), outcomeTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(answeredWith(secondLarge, 200), outcomeTimeoutMs);
}

void tst_MapdFairness::smallerMapsGoFirstInTheirLane_data()
{
    // Two maps in hand fill a budget of two, their tiles held; two more of
    // their size wait, then the last one comes.
    QTest::addColumn<QSize>("waitingSize");
    QTest::addColumn<QSize>("lastSize");
    QTest::addColumn<bool>("lastGoesFirst");

    // A window's map waits behind none of the larger ones before it, as
    // it would behind hundreds sent by one client's connections.
    QTest::newRow("a smaller map goes ahead of larger ones")
        << QSize(640, 640) << QSize(171, 165) << true;
    QTest::newRow("maps of one size keep their order")
        << QSize(640, 640) << QSize(640, 640) << false;
    // Where their fixed costs weigh as much as their pixels, maps smaller
    // than a window's are not told apart by their size.
    QTest::newRow("maps up to a window's size keep their order")
        << QSize(171, 165) << QSize(64, 64) << false;
}

void tst_MapdFairness::smallerMapsGoFirstInTheirLane()
{
    QFETCH(QSize, waitingSize);
    QFETCH(QSize, lastSize);
    QFETCH(bool, lastGoesFirst);

    Service service({}, 2 * qint64(waitingSize.width()) * waitingSize.height());
    service.source.hold = true;
    // Places far apart: no map waits for another's tiles.
    const auto map = [](int place, QSize size) {
        return httpRequest(mapTarget("center=" + QByteArray::number(10 * place) +
                                     ",20&zoom=9&size=" + QByteArray::number(size.width()) + 'x' +
                                     QByteArray::number(size.height())));
    };
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<HttpClient>(service.port));
        clients.back()->send(map(i, waitingSize));
        // In order: the first two in hand, the others waiting.
        QTRY_VERIFY(service.source.fetches == qMin(i + 1, 2) &&
                    service.renderer.mapsWaiting() == qMax(0, i - 1));
    }
    HttpClient last(service.port);
    last.send(map(4, lastSize));
    QTRY_COMPARE(service.renderer.mapsWaiting(), 3);

    // The first map is drawn; the next one admitted gets its tiles.
    service.source.release(0);
    QTRY_VERIFY_WITH_TIMEOUT(!clients[0]->responses().isEmpty(), outcomeTimeoutMs);
    QTRY_COMPARE(service.source.fetches, 3);
    service.source.release(1);
    HttpClient *const third = clients[2].get();
    QTRY_VERIFY_WITH_TIMEOUT(!last.responses().isEmpty() || !third->responses().isEmpty(),
                             outcomeTimeoutMs);
    HttpClient *const first = lastGoesFirst ? &last : third;
    HttpClient *const second = lastGoesFirst ? third : &last;
    QVERIFY(answeredWith(*first, 200));
    QVERIFY2(second->responses().isEmpty(), "drawn in the wrong order");
    service.source.release();
}

void tst_MapdFairness::shortRequestsPreparedFirst()
{
    // The preparation of requests, with a step that holds every long request
    // until released: long requests on every thread they may have, more of
    // them waiting, and then a short one, which is prepared at once, while
    // the long ones are still held.
    QSemaphore held;
    std::atomic<int> longStarted{0};
    RequestPreparer preparer([&](const HttpRequest &request) {
        if (request.target.size() > RequestPreparer::shortTargetBytes) {
            ++longStarted;
            held.acquire();
        }
        return PreparedRequest{HttpAnswer::text(200, QString::fromLatin1(request.target)), {}};
    });
    QVERIFY(preparer.longLane() < preparer.threads());
    HttpRequest dear;
    dear.target = '/' + QByteArray(RequestPreparer::shortTargetBytes, 'x');
    int dearDone = 0;
    const int dearCount = 2 * preparer.threads();
    for (int i = 0; i < dearCount; ++i)
        preparer.prepare(dear, this, [&](PreparedRequest) { ++dearDone; });
    QTRY_COMPARE(longStarted.load(), preparer.longLane());

    HttpRequest small;
    small.target = "/maps/api/staticmap?center=0,0&zoom=3&size=64x64";
    bool smallDone = false;
    preparer.prepare(small, this, [&](PreparedRequest) { smallDone = true; });
    QTRY_VERIFY(smallDone);
    QCOMPARE(dearDone, 0);
    QCOMPARE(longStarted.load(), preparer.longLane()); // none more started meanwhile

    held.release(dearCount);
    QTRY_COMPARE(dearDone, dearCount);
}

void tst_MapdFairness::dearerThanTheirLengthFinishedInTheLongLane()
{
    // Short requests whose step leaves a rest (as a short query of place
    // names does, each a search of the index), held until released: more of
    // them than there are threads. Their rests wait in the long lane, on
    // half of the threads at most, so that a plain short request is
    // prepared at once while they are held.
    QSemaphore held;
    std::atomic<int> restsStarted{0};
    RequestPreparer preparer([&](const HttpRequest &request) {
        PreparedRequest prepared{HttpAnswer::text(200, QString::fromLatin1(request.target)), {}};
        if (request.target.startsWith("/named")) {
            prepared.rest = [&] {
                ++restsStarted;
                held.acquire();
                return PreparedRequest{HttpAnswer::text(200, QStringLiteral("found")), {}};
            };
        }
        return prepared;
    });
    HttpRequest named;
    named.target = "/named?center=Testham";
    QVERIFY(named.target.size() <= RequestPreparer::shortTargetBytes);
    int namedDone = 0;
    const int namedCount = 2 * preparer.threads();
    // A failed check returns early: the held rests are let go before the
    // preparer waits for its threads.
    const auto letGo = qScopeGuard([&] { held.release(namedCount); });
    for (int i = 0; i < namedCount; ++i) {
        preparer.prepare(named, this, [&](PreparedRequest prepared) {
            const HttpAnswer *answer = std::get_if<HttpAnswer>(&prepared.what);
            if (answer && answer->body.startsWith("found") && !prepared.rest)
                ++namedDone;
        });
    }
    QTRY_COMPARE(restsStarted.load(), preparer.longLane());

    HttpRequest small;
    small.target = "/maps/api/staticmap?center=0,0&zoom=3&size=64x64";
    bool smallDone = false;
    preparer.prepare(small, this, [&](PreparedRequest) { smallDone = true; });
    QTRY_VERIFY(smallDone);
    QCOMPARE(namedDone, 0);
    QCOMPARE(restsStarted.load(), preparer.longLane()); // none more started meanwhile

    held.release(namedCount);
    QTRY_COMPARE(namedDone, namedCount);
}

void tst_MapdFairness::preparedOffTheLoop()
{
    // The parsing and fitting of a query run on another thread than the
    // server's: a map's plan asked of the renderer there.
    Service service;
    HttpRequest request;
    request.method = "GET";
    request.target = geodesicPaths().split(' ').value(1);
    QThread *ranOn = nullptr;
    RequestPreparer preparer([&](const HttpRequest &r) {
        ranOn = QThread::currentThread();
        return prepareRequest(r, &service.renderer);
    });
    bool planned = false;
    preparer.prepare(request, this, [&](PreparedRequest prepared) {
        planned = std::holds_alternative<MapRenderer::Plan>(prepared.what);
    });
    QTRY_VERIFY(planned);
    QVERIFY(ranOn && ranOn != QThread::currentThread());
}

void tst_MapdFairness::unreadAnswersLeaveTheBudget()
{
    // Clients that ask small maps of noise (more than a megabyte of PNG
    // each, more than the kernel's buffers take) and never read: the maps'
    // pixels go back once they are encoded, so an honest small map is drawn
    // while their answers wait.
    const int hoarders = 12; // more small maps than the budget holds
    Service service({}, MapRenderer::smallLanePixels);
    service.renderer.setWaitLimit(std::chrono::milliseconds(3000));
    service.source.noise = true;
    std::vector<std::unique_ptr<NonReadingClient>> readers;
    for (int i = 0; i < hoarders; ++i) {
        readers.push_back(std::make_unique<NonReadingClient>(service.port));
        QVERIFY(readers.back()->send(
            httpRequest(mapTarget("center=" + QByteArray::number(i) + ",20&zoom=9&size=640x640"))));
    }
    QTRY_COMPARE_WITH_TIMEOUT(service.server.answersOwed(), hoarders, outcomeTimeoutMs);
    // Their first answers made, and left unread.
    QTRY_VERIFY_WITH_TIMEOUT(service.server.unsentBytes() > 0, outcomeTimeoutMs);

    HttpClient honest(service.port);
    honest.send(smallMap(hoarders + 1));
    QTRY_VERIFY_WITH_TIMEOUT(!honest.responses().isEmpty() || honest.isClosed(), outcomeTimeoutMs);
    QVERIFY(!honest.responses().isEmpty());
    QCOMPARE(honest.responses().first().status, 200);
    // The hoarders' answers still wait for them.
    QVERIFY(service.server.unsentBytes() > 0);
}

void tst_MapdFairness::unsentAnswersBounded()
{
    // Answers that their clients do not read count against a bound of their
    // own: past it, the connections holding the most unsent bytes are
    // closed, and a client that reads still gets its map.
    ServerLimits limits;
    limits.maxUnsentBytes = 4 * 1024 * 1024;
    Service service(limits);
    service.source.noise = true;
    const int hoarders = 8;
    std::vector<std::unique_ptr<NonReadingClient>> readers;
    for (int i = 0; i < hoarders; ++i) {
        readers.push_back(std::make_unique<NonReadingClient>(service.port));
        // About 1.4 MB of PNG each, most of it left with the service.
        QVERIFY(readers.back()->send(
            httpRequest(mapTarget("center=" + QByteArray::number(i) + ",20&zoom=9&size=640x640"))));
    }
    // Every answer made, and every bound kept meanwhile.
    qint64 mostUnsent = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            mostUnsent = qMax(mostUnsent, service.server.unsentBytes());
            return service.server.requestsAnswered() >= quint64(hoarders);
        }(),
        outcomeTimeoutMs);
    mostUnsent = qMax(mostUnsent, service.server.unsentBytes());
    qInfo("%d connections of %d left, %lld bytes unsent at most", service.server.openConnections(),
          hoarders, mostUnsent);
    QVERIFY(mostUnsent <= limits.maxUnsentBytes);
    QVERIFY2(service.server.openConnections() < hoarders, "no connection was closed for the bound");
    QVERIFY(service.server.unsentBytes() > 0); // the rest still wait for their clients
    // An operator sees at /metrics why those clients lost their answers.
    QCOMPARE(closedFor("unsent"), hoarders - service.server.openConnections());
    QCOMPARE(closedFor("evicted"), 0);

    HttpClient honest(service.port);
    honest.send(smallMap(hoarders + 1));
    QTRY_VERIFY_WITH_TIMEOUT(!honest.responses().isEmpty() || honest.isClosed(), outcomeTimeoutMs);
    QVERIFY(answeredWith(honest, 200));
}

void tst_MapdFairness::stalledAnswersGivenUp()
{
    // A client that stops reading its answer for the idle time loses it,
    // within the unsent bound as past it.
    ServerLimits limits;
    limits.idleTimeoutMs = 300;
    Service service(limits);
    service.source.noise = true;
    NonReadingClient hoarder(service.port);
    QVERIFY(hoarder.send(httpRequest(mapTarget("center=0,20&zoom=9&size=640x640"))));
    QTRY_VERIFY_WITH_TIMEOUT(service.server.unsentBytes() > 0, outcomeTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(service.server.openConnections(), 0, outcomeTimeoutMs);
    QCOMPARE(closedFor("stalled"), 1);
    QCOMPARE(closedFor("unsent"), 0);
}

void tst_MapdFairness::slowRequestsGiveWayAtTheCap_data()
{
    // Every place at the cap taken by a request that has sent one byte; a
    // newcomer then asks a path that does not exist (a 404 needs no tile).
    QTest::addColumn<bool>("pastArrivalLimit");
    QTest::addColumn<int>("newcomerStatus");

    QTest::newRow("requests arriving longer than a client takes give way") << true << 404;
    QTest::newRow("requests just begun keep their places") << false << 503;
}

void tst_MapdFairness::slowRequestsGiveWayAtTheCap()
{
    QFETCH(bool, pastArrivalLimit);
    QFETCH(int, newcomerStatus);

    ServerLimits limits;
    limits.maxConnections = 8;
    limits.slowRequestMs = pastArrivalLimit ? 200 : 60 * 1000;
    Service service(limits);
    std::vector<std::unique_ptr<HttpClient>> slow;
    for (int i = 0; i < limits.maxConnections; ++i) {
        slow.push_back(std::make_unique<HttpClient>(service.port));
        slow.back()->send("G", 0);
    }
    QTRY_COMPARE(service.server.openConnections(), limits.maxConnections);
    QTRY_VERIFY(
        std::all_of(slow.begin(), slow.end(), [](const auto &c) { return c->bytesSent() == 1; }));
    QElapsedTimer since;
    since.start();
    // The service's own limit, waited out.
    if (pastArrivalLimit)
        QTRY_VERIFY(since.elapsed() > 2 * limits.slowRequestMs);

    HttpClient newcomer(service.port);
    newcomer.send(httpRequest("/nowhere"));
    QTRY_VERIFY_WITH_TIMEOUT(!newcomer.responses().isEmpty() || newcomer.isClosed(),
                             outcomeTimeoutMs);
    QVERIFY2(!newcomer.responses().isEmpty(), "the newcomer was closed without an answer");
    QCOMPARE(newcomer.responses().first().status, newcomerStatus);
    if (pastArrivalLimit) {
        // The oldest made room, and only one.
        QTRY_VERIFY(slow.front()->isClosed());
        QVERIFY(!slow.back()->isClosed());
    }
    QCOMPARE(closedFor("evicted"), pastArrivalLimit ? 1 : 0);
    QCOMPARE(closedFor("refused"), pastArrivalLimit ? 0 : 1);
    QCOMPARE(closedFor("unsent"), 0);
}

void tst_MapdFairness::expectContinueAnsweredAtOnce_data()
{
    // A request with Expect: 100-continue and a body announced: the service
    // takes no body, so it answers at once rather than wait for one (RFC
    // 9110 10.1.1), and the body that may follow is never taken for a
    // request.
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("the body held back") << QByteArray();
    QTest::newRow("the body sent after the answer") << QByteArray("GET / HTTP/1.1\r\n\r\n");
}

void tst_MapdFairness::expectContinueAnsweredAtOnce()
{
    QFETCH(QByteArray, body);

    ServerLimits limits;
    // Were the service to wait for the body, this 408 would be its answer.
    limits.requestDeadlineMs = 2000;
    Service service(limits);
    const QByteArray target = mapTarget("center=0,20&zoom=9&size=64x64");
    HttpClient client(service.port);
    client.send(httpRequest(target, "GET",
                            "Expect: 100-continue\r\nContent-Length: " +
                                QByteArray::number(qMax<qsizetype>(body.size(), 100)) + "\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(), outcomeTimeoutMs);
    QVERIFY(!client.responses().isEmpty());
    const HttpResponse &response = client.responses().last();
    QCOMPARE(response.status, 200);
    if (!body.isEmpty())
        client.send(body, 0);
    // Nothing more is read as a request: the connection ends after it.
    QCOMPARE(response.header("Connection").toLower(), QByteArray("close"));
    QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
    QCOMPARE(client.responses().size(), 1);
}

QTEST_MAIN(tst_MapdFairness)
#include "tst_mapd_fairness.moc"
