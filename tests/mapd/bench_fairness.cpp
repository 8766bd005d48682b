// How long an honest small map waits while a determined client holds what
// it can of meridane-mapd: N connections of each kind of attack in turn,
// and the window program's 171x165 map with one marker asked every 100 ms
// on a fresh connection. Prints the honest map's median and 99th
// percentile, unloaded first, then under each attack (the aim: p99 under
// 50 ms). Not a test: nothing here passes or fails, and CTest does not run
// it.
//
//   bench_fairness [--seconds S] [--clients N,N,...] [--shapes a,b,...]
//                  [--binary PATH]
//
// The attacks (--shapes, all by default):
//   dearest    loops on 2048x2048 maps at scale 2 with 512 markers
//   overbudget loops on 2048x2048 maps at scale 2 with a filled weight-64
//              path, dearer than the whole render budget
//   geodesic   loops on fitted 1x1 maps with 400 great-circle paths
//   unread     asks 640x640 maps of noise tiles and never reads
//   trickle    fills the connection cap and N more with requests of one
//              byte, renewed every 8 s
//   expect     loops on maps with Expect: 100-continue and a body held back
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int deepestZoom = 4;
constexpr int markerCount = 512;
constexpr int probeIntervalMs = 100;
// The service's connection cap, as the README states it.
constexpr int connectionCap = 512;
// Long enough for every started map to finish, even under a full budget.
constexpr int drainTimeoutMs = 5 * 60 * 1000;

QByteArray target(const QByteArray &query)
{
    return "/maps/api/staticmap?" + query;
}

QByteArray dearestRequest()
{
    QByteArray query = "center=0,0&zoom=3&size=2048x2048&scale=2&markers=size:tiny";
    for (int i = 0; i < markerCount; ++i)
        query += "%7C" + QByteArray::number(-60 + i % 120) + ',' +
            QByteArray::number(-170 + (i * 7) % 340);
    return httpRequest(target(query));
}

QByteArray overBudgetRequest()
{
    QByteArray query = "center=0,0&zoom=3&size=2048x2048&scale=2&path=weight:64"
                       "%7Cfillcolor:0xff000080";
    for (int i = 0; i < 200; ++i)
        query += "%7C" + QByteArray::number(-60 + (i * 37) % 120) + ',' +
            QByteArray::number(-170 + (i * 71) % 340);
    return httpRequest(target(query));
}

QByteArray geodesicRequest()
{
    QByteArray query = "size=1x1";
    for (int i = 0; i < 400; ++i)
        query += "&path=geodesic:true%7C-" + QByteArray::number(50 + i % 20) + ",-170%7C" +
            QByteArray::number(40 + i % 30) + ",170";
    return httpRequest(target(query));
}

QByteArray unreadRequest(int i)
{
    return httpRequest(
        target("center=" + QByteArray::number(i % 80) + ",20&zoom=3&size=640x640&format=png32"));
}

const QByteArray expectRequest = httpRequest(target("center=0,0&zoom=3&size=64x64"), "GET",
                                             "Expect: 100-continue\r\nContent-Length: 100\r\n");

// The window program's own request.
const QByteArray honestRequest =
    httpRequest(target("center=-27.5724,153.091&zoom=3&size=171x165&maptype=mobile"
                       "&markers=color:red%7Clabel:Y%7C-27.5724,153.091&sensor=false"));

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p / 100 * double(values.size())));
    return values[at];
}

struct Figures {
    std::vector<double> waitsMs;
    int failed = 0;
    int attackAnswered = 0;
};

// The attack's connections; they go when it ends.
struct Attack {
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<std::unique_ptr<NonReadingClient>> silent;
    QTimer renew;
};

// A client that sends `request` again whenever it is answered, on a new
// connection when the service closed the last.
void loop(Attack &attack, quint16 port, const QByteArray &request, Figures &figures)
{
    attack.clients.push_back(std::make_unique<HttpClient>(port));
    HttpClient *client = attack.clients.back().get();
    auto again = [&attack, &figures, port, request, client] {
        ++figures.attackAnswered;
        // The service closes after this answer: closedByPeer comes next.
        if (client->responses().last().header("Connection").toLower() == "close")
            return;
        if (client->isClosed()) {
            QTimer::singleShot(
                0, [&attack, &figures, port, request] { loop(attack, port, request, figures); });
            return;
        }
        client->send(request);
    };
    QObject::connect(client, &HttpClient::responseReceived, client, again);
    QObject::connect(client, &HttpClient::closedByPeer, client, [&attack, &figures, port, request] {
        QTimer::singleShot(
            0, [&attack, &figures, port, request] { loop(attack, port, request, figures); });
    });
    client->send(request);
}

void startAttack(Attack &attack, const QString &shape, quint16 port, int count, Figures &figures)
{
    if (shape == QLatin1String("dearest") || shape == QLatin1String("overbudget") ||
        shape == QLatin1String("geodesic") || shape == QLatin1String("expect")) {
        const QByteArray request = shape == QLatin1String("dearest") ? dearestRequest()
            : shape == QLatin1String("overbudget")                   ? overBudgetRequest()
            : shape == QLatin1String("geodesic")                     ? geodesicRequest()
                                                                     : expectRequest;
        for (int i = 0; i < count; ++i)
            loop(attack, port, request, figures);
        return;
    }
    if (shape == QLatin1String("unread")) {
        for (int i = 0; i < count; ++i) {
            attack.silent.push_back(std::make_unique<NonReadingClient>(port));
            attack.silent.back()->send(unreadRequest(i));
        }
        return;
    }
    // trickle: a byte of a request on each, and one more every 8 s, under
    // the 10 s request deadline.
    for (int i = 0; i < connectionCap + count; ++i) {
        attack.clients.push_back(std::make_unique<HttpClient>(port));
        attack.clients.back()->send("G", 0);
    }
    attack.renew.setInterval(8000);
    QObject::connect(&attack.renew, &QTimer::timeout, [&attack] {
        for (auto &client : attack.clients) {
            if (!client->isClosed())
                client->send("E", 0);
        }
    });
    attack.renew.start();
}

Figures measure(quint16 port, const QString &shape, int attackers, int seconds)
{
    Figures figures;
    Attack attack;
    if (attackers > 0) {
        startAttack(attack, shape, port, attackers, figures);
        // The attack under way before the first probe.
        QTest::qWait(2000);
    }

    std::vector<std::unique_ptr<HttpClient>> probes;
    std::vector<std::unique_ptr<QElapsedTimer>> clocks;
    int open = 0;
    QTimer every;
    every.setInterval(probeIntervalMs);
    QObject::connect(&every, &QTimer::timeout, [&] {
        probes.push_back(std::make_unique<HttpClient>(port));
        clocks.push_back(std::make_unique<QElapsedTimer>());
        HttpClient *probe = probes.back().get();
        QElapsedTimer *clock = clocks.back().get();
        clock->start();
        ++open;
        auto done = [&figures, &open, probe, clock] {
            if (!clock->isValid())
                return;
            if (!probe->responses().isEmpty() && probe->responses().first().status == 200)
                figures.waitsMs.push_back(double(clock->nsecsElapsed()) / 1e6);
            else
                ++figures.failed;
            clock->invalidate();
            --open;
        };
        QObject::connect(probe, &HttpClient::responseReceived, probe, done);
        QObject::connect(probe, &HttpClient::closedByPeer, probe, done);
        probe->send(honestRequest);
    });
    every.start();
    QElapsedTimer run;
    run.start();
    // The event loop runs meanwhile: the probes and the attack go on.
    while (run.elapsed() < seconds * 1000)
        QTest::qWait(100);
    every.stop();
    attack.renew.stop();
    for (auto &client : attack.clients)
        client->disconnect();
    if (!QTest::qWaitFor([&] { return open == 0; }, drainTimeoutMs))
        std::fprintf(stderr, "bench_fairness: %d honest maps never answered\n", open);
    return figures;
}

void print(const QByteArray &what, const Figures &figures)
{
    std::printf("%-26s honest map p50 %8.1f ms  p99 %8.1f ms  (%zu answered, %d failed); "
                "attack answered %d\n",
                what.constData(), percentile(figures.waitsMs, 50), percentile(figures.waitsMs, 99),
                figures.waitsMs.size(), figures.failed, figures.attackAnswered);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption seconds("seconds", "Probing time per attack.", "S", "10");
    const QCommandLineOption clients("clients", "Attacking connections.", "N,N,...", "64,400");
    const QCommandLineOption shapes("shapes", "Attacks to measure.", "a,b,...",
                                    "dearest,overbudget,geodesic,unread,trickle,expect");
    const QCommandLineOption binary("binary", "Another build of the service.", "PATH");
    parser.addOptions({seconds, clients, shapes, binary});
    parser.process(application);

    QTemporaryDir dir;
    QList<TileId> tiles;
    for (int z = 0; z <= deepestZoom; ++z) {
        for (int x = 0; x < (1 << z); ++x) {
            for (int y = 0; y < (1 << z); ++y)
                tiles.append({z, x, y});
        }
    }
    const QString world = dir.filePath("world.mbtiles");
    const QString noise = dir.filePath("noise.mbtiles");
    if (!dir.isValid() || !writeMBTiles(world, tiles) ||
        !writeMBTiles(noise, tiles, QString(), QStringLiteral("png"), noiseTileImage)) {
        std::fprintf(stderr, "bench_fairness: cannot write the tile files\n");
        return 1;
    }
    const int probeSeconds = qMax(1, parser.value(seconds).toInt());
    QList<int> loads;
    for (const QString &count : parser.value(clients).split(',', Qt::SkipEmptyParts))
        loads.append(qMax(0, count.toInt()));

    QList<QPair<QString, int>> runs{{QStringLiteral("unloaded"), 0}};
    for (const QString &shape : parser.value(shapes).split(',', Qt::SkipEmptyParts)) {
        for (const int attackers : std::as_const(loads))
            runs.append({shape, attackers});
    }
    int run = 0;
    for (const auto &[shape, attackers] : std::as_const(runs)) {
        // A fresh service per attack: nothing queued from the one before.
        MapdProcess service;
        if (parser.isSet(binary))
            service.setProgram(parser.value(binary));
        if (!service.start(shape == QLatin1String("unread") ? noise : world,
                           {"--cache", dir.filePath(QStringLiteral("cache-%1").arg(++run))})) {
            std::fprintf(stderr, "bench_fairness: %s\n", qPrintable(service.failure()));
            return 1;
        }
        const Figures figures = measure(service.port(), shape, attackers, probeSeconds);
        const QByteArray what = attackers == 0
            ? QByteArray("unloaded")
            : shape.toLatin1() + ", " + QByteArray::number(attackers) + " connections";
        print(what, figures);
        std::printf("%-26s service peak resident %lld KiB\n", "", service.peakResidentKiB());
        service.stop();
    }
    return 0;
}
