// How long an honest small map waits while a determined client holds what
// it can of meridane-mapd: N connections of each kind of attack in turn,
// and the window program's 171x165 map with one marker asked every 100 ms
// on a fresh connection. Prints the honest map's median and 99th
// percentile, unloaded first, then under each attack (the aim: p99 under
// 50 ms). Not a test: nothing here passes or fails, and CTest does not run
// it.
//
//   bench_fairness [--seconds S] [--clients N,N,...] [--shapes a,b,...]
//                  [--attack-threads T] [--binary PATH]
//
// The attack comes from T threads (4 by default), the honest map from one
// of its own.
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
//   names      loops on maps of 16 markers, each named by the commonest word
//              of the place index, against a service of vector tiles: a
//              synthetic city of 250 by 250 streets (tilemaker), its index
//              made before the service starts; of the two ways to send the
//              16 names (one markers group, or 16 groups), the dearer as
//              measured on that service; the honest map is asked from the
//              city's middle, and a row of it alone comes first
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "syntheticcity.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr int deepestZoom = 4;
constexpr int markerCount = 512;
constexpr int probeIntervalMs = 100;
// The service's connection cap, as the README states it.
constexpr int connectionCap = 512;
// The city of the names attack: bench_mapd --places-city's, whose index of
// 63,000 names is made in a few seconds.
constexpr int cityStreets = 250;
// As many names as a query may hold.
constexpr int namedMarkers = 16;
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

// The commonest word of the city's names, in every marker: one group of 16
// locations, or 16 groups of one.
QByteArray namesRequest(bool oneGroup)
{
    const QByteArray word = QByteArray(SyntheticCity::commonestWord).toLower();
    QByteArray query = "size=171x165";
    for (int i = 0; i < namedMarkers; ++i)
        query += oneGroup ? (i == 0 ? "&markers=" : "%7C") + word : "&markers=" + word;
    return httpRequest(target(query));
}

const QByteArray expectRequest = httpRequest(target("center=0,0&zoom=3&size=64x64"), "GET",
                                             "Expect: 100-continue\r\nContent-Length: 100\r\n");

// The window program's own request.
const QByteArray honestRequest =
    httpRequest(target("center=-27.5724,153.091&zoom=3&size=171x165&maptype=mobile"
                       "&markers=color:red%7Clabel:Y%7C-27.5724,153.091&sensor=false"));
// The same from a user in the middle of the synthetic city, at the zoom of
// its streets: the city's tiles hold nothing near the other.
QByteArray cityHonestRequest()
{
    const QByteArray middle =
        QByteArray::number(SyntheticCity::latitude + cityStreets / 2 * SyntheticCity::block, 'f',
                           4) +
        ',' +
        QByteArray::number(SyntheticCity::longitude + cityStreets / 2 * SyntheticCity::block, 'f',
                           4);
    return httpRequest(target("center=" + middle + "&zoom=15&size=171x165&maptype=mobile" +
                              "&markers=color:red%7Clabel:Y%7C" + middle + "&sensor=false"));
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p / 100 * double(values.size())));
    return values[at];
}

// Runs this thread's event loop for ms. Not QTest::qWait, which handles
// what has come and then sleeps 10 ms: every answer would be read up to
// 10 ms late, the attack's as well as the honest one's.
void runEventsFor(int ms)
{
    QEventLoop events;
    QTimer::singleShot(ms, &events, &QEventLoop::quit);
    events.exec();
}

struct Figures {
    std::vector<double> waitsMs;
    int failed = 0;
    // Written by every attacking thread.
    std::atomic<int> attackAnswered = 0;
};

// One thread's share of the attack; its connections go when it ends.
struct Attack {
    // The looping clients, each deleted once the service has closed it.
    QObject looping;
    // The connections that stay: the trickle's and the unread ones.
    std::vector<std::unique_ptr<HttpClient>> clients;
    std::vector<std::unique_ptr<NonReadingClient>> silent;
    QTimer renew;
};

// A client that sends `request` again whenever it is answered, on a new
// connection when the service closed the last.
void loop(Attack &attack, quint16 port, const QByteArray &request, Figures &figures)
{
    auto *client = new HttpClient(port, &attack.looping);
    auto again = [&figures, client, request] {
        ++figures.attackAnswered;
        // The service closes after this answer: closedByPeer comes next.
        if (client->responses().last().header("Connection").toLower() == "close" ||
            client->isClosed())
            return;
        client->send(request);
    };
    QObject::connect(client, &HttpClient::responseReceived, client, again);
    QObject::connect(client, &HttpClient::closedByPeer, client,
                     [&attack, &figures, port, request, client] {
                         client->deleteLater();
                         QTimer::singleShot(0, &attack.looping,
                                            [&attack, &figures, port, request] {
                                                loop(attack, port, request, figures);
                                            });
                     });
    client->send(request);
}

// One answer to request on a connection of its own, and how long it took;
// nullopt where none came.
std::optional<std::pair<HttpResponse, double>> askOnce(quint16 port, const QByteArray &request)
{
    HttpClient client(port);
    // Woken by the answer itself: QTest::qWaitFor looks only every 10 ms.
    QEventLoop wait;
    QObject::connect(&client, &HttpClient::responseReceived, &wait, &QEventLoop::quit);
    QObject::connect(&client, &HttpClient::closedByPeer, &wait, &QEventLoop::quit);
    QTimer::singleShot(60000, &wait, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    client.send(request);
    if (client.responses().isEmpty() && !client.isClosed())
        wait.exec();
    if (client.responses().isEmpty())
        return std::nullopt;
    return std::make_pair(client.responses().first(), double(clock.nsecsElapsed()) / 1e6);
}

// The dearer of the two forms of the names attack on this service, by the
// median of runs of each in turn; empty, with why in *error, where a map of
// names is not drawn with every name found.
QByteArray dearerNamesRequest(quint16 port, QString *error)
{
    const QByteArray forms[] = {namesRequest(true), namesRequest(false)};
    std::vector<double> times[2];
    for (int run = 0; run < 40; ++run) {
        const auto answer = askOnce(port, forms[run % 2]);
        if (!answer || answer->first.status != 200 ||
            !answer->first.header("X-Staticmap-API-Warning").isEmpty()) {
            *error = answer
                ? QStringLiteral("the map of names: %1 %2")
                      .arg(answer->first.status)
                      .arg(QString::fromUtf8(answer->first.header("X-Staticmap-API-Warning")))
                : QStringLiteral("the map of names was not answered");
            return {};
        }
        // The first of each is the cold start of its tiles.
        if (run >= 2)
            times[run % 2].push_back(answer->second);
    }
    const double one = percentile(times[0], 50), each = percentile(times[1], 50);
    std::printf("%-26s alone: one group of 16 names %.1f ms, 16 groups of one %.1f ms\n", "names",
                one, each);
    return one >= each ? forms[0] : forms[1];
}

void startAttack(Attack &attack, const QString &shape, quint16 port, int count, int extra,
                 Figures &figures, const QByteArray &namesAttack)
{
    if (shape == QLatin1String("dearest") || shape == QLatin1String("overbudget") ||
        shape == QLatin1String("geodesic") || shape == QLatin1String("expect") ||
        shape == QLatin1String("names")) {
        const QByteArray request = shape == QLatin1String("dearest") ? dearestRequest()
            : shape == QLatin1String("overbudget")                   ? overBudgetRequest()
            : shape == QLatin1String("geodesic")                     ? geodesicRequest()
            : shape == QLatin1String("names")                        ? namesAttack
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
    for (int i = 0; i < extra + count; ++i) {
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

// The honest client: its map every 100 ms for `seconds`, each on a fresh
// connection, then a wait for the last answers. It runs on a thread of its
// own, as on a machine of its own: the attack's connections keep their
// threads' loops busy, and in one of those the honest answer's reading,
// and so its clock, would wait behind them.
void probe(quint16 port, const QByteArray &honest, int seconds, Figures &figures)
{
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
        probe->send(honest);
    });
    every.start();
    runEventsFor(seconds * 1000);
    every.stop();
    // The last answers, looked for as each comes.
    QEventLoop drained;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &drained, [&] {
        if (open == 0)
            drained.quit();
    });
    look.start(1);
    QTimer::singleShot(drainTimeoutMs, &drained, &QEventLoop::quit);
    if (open > 0)
        drained.exec();
    if (open > 0)
        std::fprintf(stderr, "bench_fairness: %d honest maps never answered\n", open);
}

// The attack from `threads` threads, each with its share of the
// connections, as a determined attacker with cores to spare would send it:
// one thread's loop would bound how fast it comes.
void measure(quint16 port, const QString &shape, int attackers, int threads, int seconds,
             const QByteArray &namesAttack, Figures &figures)
{
    std::atomic<bool> over = false;
    std::vector<std::unique_ptr<QThread>> attacking;
    if (attackers > 0) {
        threads = qBound(1, threads, attackers);
        for (int t = 0; t < threads; ++t) {
            // The trickle fills the connection cap besides its own: the
            // cap's share too.
            const int share = attackers / threads + (t < attackers % threads ? 1 : 0);
            const int extra = shape == QLatin1String("trickle")
                ? connectionCap / threads + (t < connectionCap % threads ? 1 : 0)
                : 0;
            attacking.push_back(std::unique_ptr<QThread>(QThread::create([&, share, extra] {
                Attack attack;
                startAttack(attack, shape, port, share, extra, figures, namesAttack);
                QEventLoop events;
                QTimer watch;
                QObject::connect(&watch, &QTimer::timeout, &events, [&] {
                    if (over)
                        events.quit();
                });
                watch.start(10);
                events.exec();
                attack.renew.stop();
                for (QObject *client : attack.looping.children())
                    client->disconnect();
            })));
            attacking.back()->start();
        }
        // The attack under way before the first probe.
        runEventsFor(2000);
    }

    const QByteArray honest = shape == QLatin1String("names") ? cityHonestRequest() : honestRequest;
    // The prober writes the honest map's figures, the attack its count.
    std::unique_ptr<QThread> prober(
        QThread::create([&] { probe(port, honest, seconds, figures); }));
    QEventLoop probing;
    QObject::connect(prober.get(), &QThread::finished, &probing, &QEventLoop::quit);
    prober->start();
    probing.exec();
    prober->wait();
    over = true;
    for (const auto &thread : attacking)
        thread->wait();
}

// The names attack's service: the city's vector tiles through tilemaker and
// its place index, made ahead with --make-index as an operator may, so that
// every name is found from the first probe on.
bool makeCity(const QTemporaryDir &dir, const QString &program, const QString &tiles,
              const QString &places)
{
    const QString osm = dir.filePath(QStringLiteral("city.osm"));
    QString error;
    QElapsedTimer clock;
    clock.start();
    if (!SyntheticCity::write(osm, cityStreets) || !makeVectorTiles(osm, tiles, &error)) {
        std::fprintf(stderr, "bench_fairness: the synthetic city could not be made: %s\n",
                     qPrintable(error));
        return false;
    }
    const double tilesSeconds = double(clock.nsecsElapsed()) / 1e9;
    clock.restart();
    QProcess maker;
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(program, {"--make-index", tiles, "--places", places});
    if (!maker.waitForFinished(300000) || maker.exitStatus() != QProcess::NormalExit ||
        maker.exitCode() != 0) {
        std::fprintf(stderr, "bench_fairness: --make-index failed: %s\n",
                     maker.readAll().trimmed().constData());
        return false;
    }
    std::printf("%-26s city of %d x %d streets: tiles made in %.1f s, its index in %.1f s\n",
                "names", cityStreets, cityStreets, tilesSeconds,
                double(clock.nsecsElapsed()) / 1e9);
    std::fflush(stdout);
    return true;
}

void print(const QByteArray &what, const Figures &figures)
{
    std::printf("%-26s honest map p50 %8.1f ms  p99 %8.1f ms  (%zu answered, %d failed); "
                "attack answered %d\n",
                what.constData(), percentile(figures.waitsMs, 50), percentile(figures.waitsMs, 99),
                figures.waitsMs.size(), figures.failed, figures.attackAnswered.load());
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
    // expect last: its clients open some 45,000 connections at 400, whose
    // closed ends wait in TIME_WAIT for a minute and can take every
    // ephemeral port of loopback from a shape measured right after it.
    const QCommandLineOption shapes("shapes", "Attacks to measure.", "a,b,...",
                                    "dearest,overbudget,geodesic,unread,trickle,names,expect");
    const QCommandLineOption binary("binary", "Another build of the service.", "PATH");
    const QCommandLineOption threads("attack-threads", "Threads the attack is sent from.", "T",
                                     "4");
    parser.addOptions({seconds, clients, shapes, binary, threads});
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
    const int attackThreads = qMax(1, parser.value(threads).toInt());
    QList<int> loads;
    for (const QString &count : parser.value(clients).split(',', Qt::SkipEmptyParts))
        loads.append(qMax(0, count.toInt()));

    const QStringList shapeList = parser.value(shapes).split(',', Qt::SkipEmptyParts);
    const QString program =
        parser.isSet(binary) ? parser.value(binary) : QStringLiteral(MERIDANE_MAPD_BINARY);
    const QString city = dir.filePath(QStringLiteral("city.mbtiles"));
    const QString places = dir.filePath(QStringLiteral("places"));
    if (shapeList.contains(QLatin1String("names")) && !makeCity(dir, program, city, places))
        return 1;

    QList<QPair<QString, int>> runs{{QStringLiteral("unloaded"), 0}};
    for (const QString &shape : shapeList) {
        // The city's service alone first: its honest map is drawn from
        // vector tiles.
        if (shape == QLatin1String("names"))
            runs.append({shape, 0});
        for (const int attackers : std::as_const(loads))
            runs.append({shape, attackers});
    }
    int run = 0;
    for (const auto &[shape, attackers] : std::as_const(runs)) {
        // A fresh service per attack: nothing queued from the one before.
        MapdProcess service;
        service.setProgram(program);
        const bool names = shape == QLatin1String("names");
        QStringList arguments{"--cache", dir.filePath(QStringLiteral("cache-%1").arg(++run))};
        if (names)
            arguments << "--places" << places;
        if (!service.start(shape == QLatin1String("unread") ? noise
                               : names                      ? city
                                                            : world,
                           arguments)) {
            std::fprintf(stderr, "bench_fairness: %s\n", qPrintable(service.failure()));
            return 1;
        }
        QByteArray namesAttack;
        if (names) {
            QString error;
            namesAttack = dearerNamesRequest(service.port(), &error);
            if (namesAttack.isEmpty()) {
                std::fprintf(stderr, "bench_fairness: %s\n", qPrintable(error));
                return 1;
            }
        }
        Figures figures;
        measure(service.port(), shape, attackers, attackThreads, probeSeconds, namesAttack,
                figures);
        const QByteArray what = attackers == 0
            ? (names ? QByteArray("names, unloaded") : QByteArray("unloaded"))
            : shape.toLatin1() + ", " + QByteArray::number(attackers) + " connections";
        print(what, figures);
        std::printf("%-26s service peak resident %lld KiB\n", "", service.peakResidentKiB());
        service.stop();
    }
    return 0;
}
