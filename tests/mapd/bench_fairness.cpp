// How long a small map waits while meridane-mapd's render budget is full of
// the dearest ones: N clients loop on 2048x2048 maps at scale 2 with 512
// markers each, and a 64x64 map is asked every 50 ms on a fresh connection.
// Prints the small map's median and 99th percentile, unloaded first, then
// under each load (the aim: p99 under 50 ms at 64 clients). Not a test:
// nothing here passes or fails, and CTest does not run it.
//
//   bench_fairness [--seconds S] [--clients N,N,...]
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
constexpr int probeIntervalMs = 50;
// Long enough for every started map to finish, even under a full budget.
constexpr int drainTimeoutMs = 5 * 60 * 1000;

QByteArray largeRequest()
{
    QByteArray target = "/maps/api/staticmap?center=0,0&zoom=3&size=2048x2048&scale=2"
                        "&markers=size:tiny";
    for (int i = 0; i < markerCount; ++i)
        target += "%7C" + QByteArray::number(-60 + i % 120) + ',' +
            QByteArray::number(-170 + (i * 7) % 340);
    return httpRequest(target);
}

const QByteArray smallRequest = httpRequest("/maps/api/staticmap?center=0,0&zoom=3&size=64x64");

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
    int largeAnswered = 0;
    int largeFailed = 0;
};

// Probes every 50 ms for `seconds`, with `loaders` clients looping on large
// maps meanwhile.
Figures measure(quint16 port, int loaders, int seconds)
{
    Figures figures;
    const QByteArray large = largeRequest();
    std::vector<std::unique_ptr<HttpClient>> load;
    for (int i = 0; i < loaders; ++i) {
        load.push_back(std::make_unique<HttpClient>(port));
        HttpClient *client = load.back().get();
        QObject::connect(client, &HttpClient::responseReceived, client, [&figures, client, &large] {
            if (client->responses().last().status == 200)
                ++figures.largeAnswered;
            else
                ++figures.largeFailed;
            client->send(large);
        });
        client->send(large);
    }
    // The budget full before the first probe.
    if (loaders > 0 &&
        !QTest::qWaitFor([&] { return figures.largeAnswered + figures.largeFailed > 0; },
                         drainTimeoutMs))
        std::fprintf(stderr, "bench_fairness: no large map answered\n");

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
        probe->send(smallRequest);
    });
    every.start();
    QElapsedTimer run;
    run.start();
    // The event loop runs meanwhile: the probes and the load go on.
    while (run.elapsed() < seconds * 1000)
        QTest::qWait(100);
    every.stop();
    if (!QTest::qWaitFor([&] { return open == 0; }, drainTimeoutMs))
        std::fprintf(stderr, "bench_fairness: %d small maps never answered\n", open);
    for (auto &client : load)
        client->disconnect();
    return figures;
}

void print(const char *what, const Figures &figures)
{
    std::printf("%-22s small map p50 %8.1f ms  p99 %8.1f ms  (%zu answered, %d failed); "
                "large maps answered %d, failed %d\n",
                what, percentile(figures.waitsMs, 50), percentile(figures.waitsMs, 99),
                figures.waitsMs.size(), figures.failed, figures.largeAnswered, figures.largeFailed);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption seconds("seconds", "Probing time per load.", "S", "20");
    const QCommandLineOption clients("clients", "Loads to measure, in clients.", "N,N,...",
                                     "64,400");
    parser.addOptions({seconds, clients});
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
    if (!dir.isValid() || !writeMBTiles(world, tiles)) {
        std::fprintf(stderr, "bench_fairness: cannot write the tile file\n");
        return 1;
    }
    const int probeSeconds = qMax(1, parser.value(seconds).toInt());
    QList<int> loads{0};
    for (const QString &count : parser.value(clients).split(',', Qt::SkipEmptyParts))
        loads.append(qMax(0, count.toInt()));

    for (const int loaders : std::as_const(loads)) {
        // A fresh service per load: nothing queued from the one before.
        MapdProcess service;
        if (!service.start(world,
                           {"--cache", dir.filePath(QStringLiteral("cache-%1").arg(loaders))})) {
            std::fprintf(stderr, "bench_fairness: %s\n", qPrintable(service.failure()));
            return 1;
        }
        const Figures figures = measure(service.port(), loaders, probeSeconds);
        const QByteArray what = loaders == 0 ? QByteArray("unloaded")
                                             : QByteArray::number(loaders) + " large-map clients";
        print(what.constData(), figures);
        std::printf("%-22s service peak resident %lld KiB\n", "", service.peakResidentKiB());
        service.stop();
    }
    return 0;
}
