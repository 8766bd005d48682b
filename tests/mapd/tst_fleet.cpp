// meridane-mapd for many users: Debian's nginx with the example
// configuration (packaging/nginx/meridane-mapd.conf) in front of three
// replicas of the real service, which take their tiles through nginx's tile
// cache from a fake tile server; all on 127.0.0.1. Counts and bytes, never
// time.
//
// With --benchmark the same fleet prints maps per second instead (see
// docs/performance.md); ctest never runs that.
#include "httpclient.h"
#include "tiles/httptiles.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "tileserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString nginxBinary = QStringLiteral("/usr/sbin/nginx");

constexpr int replicaCount = 3;
constexpr int placeCount = 20;
constexpr int mapCount = 2000;
// Clients of nginx at once: enough that every replica has several maps in
// hand when one of them is killed or stopped.
constexpr int clientCount = 24;
// The map zoom of the window program.
constexpr int zoom = 12;
// nginx coming up, a map through the fleet, a replica's graceful stop (at
// most 20 s): a healthy run stays far below each.
constexpr int nginxStartTimeoutMs = 20 * 1000;
constexpr int answerTimeoutMs = 60 * 1000;
constexpr int runTimeoutMs = 10 * 60 * 1000;
// The tile server's answers while the stopped replica's map waits for its
// tiles: long enough that the stop surely comes before they are all in.
constexpr auto slowTileAnswer = 150ms;
// The tile server's answers during the run, about a real one's: long enough
// that replicas asking for the same tile at once overlap at nginx.
constexpr auto tileAnswer = 30ms;
// What the tile server says of its tiles: a day, as OpenStreetMap's do.
const QByteArray tileCacheControl = "public, max-age=86400";
// The longest a map may be kept, which a map of fresh tiles gets.
constexpr int mapMaxAge = 24 * 60 * 60;
// One in this many answers through nginx is compared byte for byte with a
// replica's own answer to the same query.
constexpr int compareEvery = 40;

struct Place {
    double latitude;
    double longitude;
};

QByteArray coordinate(double latitude, double longitude)
{
    return QByteArray::number(latitude, 'g', 6) + ',' + QByteArray::number(longitude, 'g', 6);
}

// The query as the window program sends it, with a label of its own.
QByteArray mapQuery(const Place &place, QSize size, char label, const QByteArray &extra = {})
{
    const QByteArray at = coordinate(place.latitude, place.longitude);
    return "/maps/api/staticmap?center=" + at + "&zoom=" + QByteArray::number(zoom) +
        "&size=" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()) +
        "&maptype=mobile&markers=color:red%7Clabel:" + QByteArray(1, label) + "%7C" + at +
        "&sensor=false" + extra;
}

// The map's top left corner in the world at the zoom.
QPointF mapCorner(const Place &place, QSize size)
{
    return worldPoint(place.latitude, place.longitude, zoom) -
        QPointF(size.width() / 2.0, size.height() / 2.0);
}

// A pixel near the map's top left corner at least four pixels from the
// tile seams, which the service's rounding of the centre cannot move onto
// another tile, away from the marker and the attribution; and the colour
// of the tile there.
QPoint probe(const Place &place, QSize size)
{
    const QPointF corner = mapCorner(place, size);
    auto awayFromSeams = [](double origin) {
        const double at = std::fmod(origin + 4, 256);
        return at >= 4 && at <= 252 ? 4 : 16;
    };
    return QPoint(awayFromSeams(corner.x()), awayFromSeams(corner.y()));
}

QRgb probeColour(const Place &place, QSize size)
{
    const QPointF at = mapCorner(place, size) + probe(place, size);
    return TileServer::colour(TileId{zoom, int(at.x() / 256), int(at.y() / 256)});
}

// A metric's value in the text exposition format, by its name and labels
// as written; NaN when it is not there.
double metric(const QByteArray &exposition, const QByteArray &series)
{
    for (const QByteArray &line : exposition.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).trimmed().toDouble();
    }
    return std::nan("");
}

// The tile server's path of a tile, as TileServer::path() writes it.
QByteArray tilePath(const TileId &tile)
{
    return '/' + QByteArray::number(tile.z) + '/' + QByteArray::number(tile.x) + '/' +
        QByteArray::number(tile.y) + ".png";
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

// One request on a connection of its own, waited for with the event loop
// running; status 0 if no answer came.
HttpResponse fetch(quint16 port, const QByteArray &request, int timeoutMs = answerTimeoutMs)
{
    HttpClient client(port);
    client.send(request, 1, request.startsWith("HEAD "));
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(&client, &HttpClient::responseReceived, &loop, &QEventLoop::quit);
    QObject::connect(&client, &HttpClient::closedByPeer, &loop, &QEventLoop::quit);
    if (client.responses().isEmpty())
        loop.exec();
    return client.responses().value(0);
}

// The fake tile server on a thread of its own, so that it answers nginx
// while the test's own thread waits for a replica to stop.
class TileOrigin : public QThread {
public:
    ~TileOrigin() override
    {
        quit();
        wait();
    }

    TileServer *start()
    {
        QMutexLocker locker(&mutex);
        QThread::start();
        while (!server)
            ready.wait(&mutex);
        return server;
    }

    // Runs f on the tile server's thread and waits for it.
    template<typename F> auto call(F f)
    {
        decltype(f(server)) result{};
        QMetaObject::invokeMethod(
            server, [&] { result = f(server); }, Qt::BlockingQueuedConnection);
        return result;
    }

protected:
    void run() override
    {
        TileServer tiles;
        tiles.setCacheControl(tileCacheControl);
        {
            QMutexLocker locker(&mutex);
            server = &tiles;
            ready.wakeAll();
        }
        exec();
        server = nullptr;
    }

private:
    QMutex mutex;
    QWaitCondition ready;
    TileServer *server = nullptr;
};

// nginx with the example configuration, templated into a folder of the
// build tree, and the replicas behind it.
class Fleet {
public:
    ~Fleet() { stopNginx(); }

    // The replicas first, their tiles at nginx's tile cache on a port
    // chosen now; then nginx, told where the replicas listen. With
    // workers 0 nginx is one process, as the test runs it; otherwise a
    // master with that many workers, as the benchmark runs it.
    bool start(quint16 originPort, int replicas, QString *error, int workers = 0);
    void stopNginx();

    quint16 frontPort = 0;
    quint16 tileCachePort = 0;
    std::vector<std::unique_ptr<MapdProcess>> replica;
    QString errorLog() const;
    // nginx's failed attempts at a replica, from the maps' error log.
    int failedAttempts(quint16 replicaPort) const;
    QString folder() const { return dir.path(); }

private:
    bool writeConfig(quint16 originPort, int workers, QString *error);

    QTemporaryDir dir{QStringLiteral(FLEET_WORK_ROOT "/fleet-XXXXXX")};
    QProcess nginx;
};

bool Fleet::start(quint16 originPort, int replicas, QString *error, int workers)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no folder for nginx in the build tree: ") + dir.errorString();
        return false;
    }
    frontPort = freePort();
    tileCachePort = freePort();
    const QString tiles =
        QStringLiteral("http://127.0.0.1:%1/tile/{z}/{x}/{y}.png").arg(tileCachePort);
    for (int i = 0; i < replicas; ++i) {
        auto service = std::make_unique<MapdProcess>();
        if (!service->start(tiles,
                            {"--cache", dir.filePath(QStringLiteral("replica-%1").arg(i))})) {
            *error = service->failure();
            return false;
        }
        replica.push_back(std::move(service));
    }
    if (!writeConfig(originPort, workers, error))
        return false;

    nginx.setProgram(nginxBinary);
    nginx.setArguments({"-p", dir.path() + '/', "-c", dir.filePath("nginx.conf"), "-e",
                        dir.filePath("error.log")});
    // nginx takes listening sockets from $NGINX (its binary upgrade).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NGINX"));
    nginx.setProcessEnvironment(environment);
    nginx.setStandardOutputFile(dir.filePath("nginx.out"));
    nginx.setStandardErrorFile(dir.filePath("nginx.out"), QIODevice::Append);
    // Should the test itself die: one nginx process dies with it; a master
    // gets the signal that makes it stop its workers first. (A worker gets
    // no signal of its own when its master is killed, which is why the test
    // runs nginx as one process.)
    const pid_t parent = ::getpid();
    const int deathSignal = workers > 0 ? SIGTERM : SIGKILL;
    nginx.setChildProcessModifier([parent, deathSignal] {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        if (::getppid() != parent)
            ::_exit(127);
    });
    nginx.start();
    if (!nginx.waitForStarted(nginxStartTimeoutMs)) {
        *error = "nginx did not start: " + nginx.errorString();
        return false;
    }
    // Up once both its ports take connections.
    QDeadlineTimer deadline(nginxStartTimeoutMs);
    for (const quint16 port : {frontPort, tileCachePort}) {
        bool up = false;
        while (!up && !deadline.hasExpired() && nginx.state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            up = socket.waitForConnected(1000);
            if (!up)
                QTest::qWait(50);
        }
        if (!up) {
            *error = QStringLiteral("nginx does not listen on 127.0.0.1:%1; its log: %2")
                         .arg(port)
                         .arg(errorLog());
            return false;
        }
    }
    return true;
}

bool Fleet::writeConfig(quint16 originPort, int workers, QString *error)
{
    QFile example(QStringLiteral(NGINX_EXAMPLE_CONFIG));
    if (!example.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + example.fileName();
        return false;
    }
    QByteArray config = example.readAll();
    const QByteArray here = QFile::encodeName(dir.path());
    // What the example names for a real machine, and what stands for it
    // here: loopback ports, the build tree, plain HTTP to the fake tile
    // server. Everything else is the example as it is.
    QList<QPair<QByteArray, QByteArray>> substitutions = {
        {"listen 80;", "listen 127.0.0.1:" + QByteArray::number(frontPort) + ';'},
        {"listen [::]:80;", ""},
        {"listen 127.0.0.1:7380;", "listen 127.0.0.1:" + QByteArray::number(tileCachePort) + ';'},
        {"server tile.openstreetmap.org:443;",
         "server 127.0.0.1:" + QByteArray::number(originPort) + ';'},
        {"proxy_pass https://meridane_tile_origin/;", "proxy_pass http://meridane_tile_origin/;"},
        {"/var/cache/nginx-meridane-", here + "/cache/"},
        {"/var/log/nginx/", here + '/'},
        // The test counts the maps that nginx had to ask of another replica.
        {"error.log crit;", "front-error.log error;"},
    };
    // The example's replicas, as many of them as run here.
    for (int i = 0; i < replicaCount; ++i) {
        QByteArray line;
        if (i < int(replica.size()))
            line = "server 127.0.0.1:" + QByteArray::number(replica.at(i)->port()) + ';';
        substitutions.append({"server 127.0.0.1:" + QByteArray::number(7301 + i) + ';', line});
    }
    for (const auto &[from, to] : std::as_const(substitutions)) {
        if (!config.contains(from)) {
            *error = QStringLiteral("%1 no longer has \"%2\", which the test replaces")
                         .arg(example.fileName(), QString::fromLatin1(from));
            return false;
        }
        config.replace(from, to);
    }

    QFile snippet(dir.filePath("meridane-mapd.conf"));
    QFile main(dir.filePath("nginx.conf"));
    // As Debian's nginx.conf would include the example, with every path that
    // nginx would otherwise take from its build in this folder. One process
    // keeps the user it was started as. Workers started by root would take
    // the user "nobody", who cannot enter this folder: under root they stay
    // root; under anyone else nginx changes no user.
    QByteArray processes = "master_process off;\n";
    if (workers > 0) {
        processes = "master_process on;\nworker_processes " + QByteArray::number(workers) + ";\n";
        if (::geteuid() == 0)
            processes += "user root;\n";
    }
    QByteArray mainConfig = R"(daemon off;
@PROCESSES@pid @DIR@/nginx.pid;
error_log @DIR@/error.log notice;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path @DIR@/temp/body;
    proxy_temp_path @DIR@/temp/proxy;
    fastcgi_temp_path @DIR@/temp/fastcgi;
    uwsgi_temp_path @DIR@/temp/uwsgi;
    scgi_temp_path @DIR@/temp/scgi;
    include @DIR@/meridane-mapd.conf;
}
)";
    mainConfig.replace("@PROCESSES@", processes).replace("@DIR@", here);
    if (!QDir(dir.path()).mkpath("temp") || !QDir(dir.path()).mkpath("cache") ||
        !snippet.open(QIODevice::WriteOnly) || snippet.write(config) != config.size() ||
        !main.open(QIODevice::WriteOnly) || main.write(mainConfig) != mainConfig.size()) {
        *error = "cannot write nginx's configuration in " + dir.path();
        return false;
    }
    return true;
}

QString Fleet::errorLog() const
{
    QFile log(QDir(dir.path()).filePath("error.log"));
    QFile out(QDir(dir.path()).filePath("nginx.out"));
    QString text;
    if (log.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(log.readAll().right(4000));
    if (out.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(out.readAll().right(2000));
    return text;
}

int Fleet::failedAttempts(quint16 replicaPort) const
{
    QFile log(QDir(dir.path()).filePath("front-error.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray upstream =
        "upstream: \"http://127.0.0.1:" + QByteArray::number(replicaPort) + '/';
    return int(log.readAll().count(upstream));
}

void Fleet::stopNginx()
{
    if (nginx.state() == QProcess::NotRunning)
        return;
    // SIGTERM is nginx's fast shutdown; by pid, never by name.
    nginx.terminate();
    if (!nginx.waitForFinished(10 * 1000)) {
        nginx.kill();
        nginx.waitForFinished(10 * 1000);
    }
}

} // namespace

class tst_Fleet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyReplicaDrawsTheSameMap();
    void twoThousandMaps();
    void repeatedMap_data();
    void repeatedMap();
    void conditionalRequest_data();
    void conditionalRequest();
    void metricsHoldNoQuery();
    void cleanupTestCase();

private:
    struct PlannedMap {
        Place place;
        QSize size;
        QByteArray target;
    };
    void feed(int lane);
    void check(int index, const HttpResponse &response);
    void stopReplicaWhileItDraws();
    QByteArray scrape(int replicaIndex);
    // A series summed over the replicas that run; NaN if none has it. A
    // replica shows a status only once it has answered one.
    double overReplicas(const QByteArray &series);

    TileOrigin origin;
    TileServer *tiles = nullptr;
    std::unique_ptr<Fleet> fleet;
    QList<Place> places;
    std::vector<PlannedMap> planned;

    struct Lane {
        HttpClient *client = nullptr;
        int request = -1;
    };
    std::vector<Lane> lanes;
    int nextRequest = 0;
    int answered = 0;
    int lost = 0;
    QStringList mismatches;
    QHash<int, QByteArray> sampled; // answers kept to compare with a replica's own

    // The replica killed and the one stopped during the run; the third
    // serves what comes after.
    static constexpr int killed = 0;
    static constexpr int stopped = 1;
    static constexpr int survivor = 2;
    bool stopRequested = false;
    std::unique_ptr<HttpClient> drawingWhenStopped;
    PlannedMap stoppedMap;
    bool stoppedCleanly = false;
    QString stopFailure;
};

void tst_Fleet::initTestCase()
{
    if (!QFileInfo(nginxBinary).isExecutable()) {
        QSKIP("nginx is not installed (/usr/sbin/nginx): MERIDANE_FLEET_TESTS=1 scripts/test "
              "installs nginx-light and runs this test");
    }
    tiles = origin.start();
    // Twenty places far enough apart that no two share a tile.
    for (int i = 0; i < placeCount; ++i)
        places.append({-55.0 + (i % 5) * 25.0, -160.0 + (i / 5) * 80.0 + (i % 5) * 3.0});

    QString error;
    const quint16 originPort =
        origin.call([](TileServer *server) { return QUrl(server->urlTemplate()).port(); });
    // nginx's ports are chosen free before the replicas start, and another
    // program may take one in between: then the whole fleet again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        fleet = std::make_unique<Fleet>();
        error.clear();
        if (fleet->start(originPort, replicaCount, &error) ||
            !error.contains(QLatin1String("Address already in use")))
            break;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // 2,000 different maps, a hundred of each place: five sizes, twenty
    // labels. A fixed order: every run sends the same.
    const QSize sizes[] = {{171, 165}, {256, 256}, {320, 240}, {400, 300}, {512, 384}};
    for (int i = 0; i < mapCount; ++i) {
        const Place &place = places.at(i % placeCount);
        const QSize size = sizes[(i / placeCount) % std::size(sizes)];
        const char label = char('A' + (i / placeCount / std::size(sizes)) % 26);
        planned.push_back({place, size, mapQuery(place, size, label)});
    }
}

QByteArray tst_Fleet::scrape(int replicaIndex)
{
    const HttpResponse response =
        fetch(fleet->replica.at(replicaIndex)->port(), httpRequest("/metrics"));
    return response.status == 200 ? response.body : QByteArray();
}

double tst_Fleet::overReplicas(const QByteArray &series)
{
    double sum = std::nan("");
    for (int i = 0; i < int(fleet->replica.size()); ++i) {
        const double value =
            fleet->replica.at(i)->isRunning() ? metric(scrape(i), series) : std::nan("");
        if (!std::isnan(value))
            sum = std::isnan(sum) ? value : sum + value;
    }
    return sum;
}

void tst_Fleet::everyReplicaDrawsTheSameMap()
{
    const Place &place = places.first();
    const QByteArray target = mapQuery(place, {300, 200}, 'S');
    QList<HttpResponse> answers;
    for (int i = 0; i < replicaCount; ++i) {
        answers.append(fetch(fleet->replica.at(i)->port(), httpRequest(target)));
        QCOMPARE(answers.last().status, 200);
    }
    for (const HttpResponse &answer : std::as_const(answers))
        QVERIFY(answer.body == answers.first().body);

    // A validator that any cache can compare, the same from every replica.
    const QByteArray etag = answers.first().header("ETag");
    QVERIFY2(etag.size() > 2 && etag.startsWith('"') && etag.endsWith('"'), "ETag: " + etag);
    for (const HttpResponse &answer : std::as_const(answers))
        QCOMPARE(answer.header("ETag"), etag);
    // Fresh tiles: kept for the longest the service allows.
    QCOMPARE(answers.first().header("Cache-Control"),
             "public, max-age=" + QByteArray::number(mapMaxAge));
}

void tst_Fleet::check(int index, const HttpResponse &response)
{
    const PlannedMap &map = planned.at(index);
    auto mismatch = [&](const QString &what) {
        if (mismatches.size() < 10)
            mismatches.append(QStringLiteral("map %1 (%2): %3")
                                  .arg(index)
                                  .arg(QString::fromLatin1(map.target), what));
    };
    if (response.status != 200) {
        mismatch(QStringLiteral("status %1: %2")
                     .arg(response.status)
                     .arg(QString::fromUtf8(response.body.left(200))));
        return;
    }
    if (response.header("Content-Type") != "image/png")
        mismatch("Content-Type " + QString::fromLatin1(response.header("Content-Type")));
    const QImage image = QImage::fromData(response.body, "PNG");
    if (image.size() != map.size) {
        mismatch(QStringLiteral("not a PNG of %1x%2").arg(map.size.width()).arg(map.size.height()));
        return;
    }
    const QPoint at = probe(map.place, map.size);
    const QRgb expected = probeColour(map.place, map.size);
    if (image.pixel(at) != expected)
        mismatch(QStringLiteral("pixel %1,%2 is %3, not its tile's %4")
                     .arg(at.x())
                     .arg(at.y())
                     .arg(image.pixel(at), 8, 16)
                     .arg(expected, 8, 16));
    if (index % compareEvery == 0)
        sampled.insert(index, response.body);
}

void tst_Fleet::feed(int index)
{
    Lane &lane = lanes[index];
    if (nextRequest >= mapCount)
        return;
    if (!lane.client || lane.client->isClosed()) {
        // nginx closes a client's connection after 1,000 requests.
        if (lane.client)
            lane.client->deleteLater();
        lane.client = new HttpClient(fleet->frontPort, this);
        HttpClient *client = lane.client;
        connect(client, &HttpClient::responseReceived, this, [this, index, client] {
            Lane &lane = lanes[index];
            if (lane.client != client || lane.request < 0)
                return;
            const int request = lane.request;
            lane.request = -1;
            check(request, client->responses().last());
            ++answered;
            // While every replica has maps in hand: a quarter through, one
            // dies at once; halfway, another is stopped as systemd stops it.
            if (answered == mapCount / 4)
                ::kill(pid_t(fleet->replica.at(killed)->pid()), SIGKILL);
            if (answered == mapCount / 2 && !stopRequested) {
                stopRequested = true;
                QTimer::singleShot(0, this, &tst_Fleet::stopReplicaWhileItDraws);
            }
            feed(index);
        });
        connect(client, &HttpClient::closedByPeer, this, [this, index, client] {
            Lane &lane = lanes[index];
            if (lane.client != client)
                return;
            if (lane.request >= 0) {
                ++lost;
                lane.request = -1;
            }
            feed(index);
        });
    }
    lane.request = nextRequest++;
    lane.client->send(httpRequest(planned.at(lane.request).target));
}

// The stop that every restart and upgrade makes: SIGTERM while a map waits
// for its tiles. The replica must answer it, and every other request it has
// accepted, before it ends.
void tst_Fleet::stopReplicaWhileItDraws()
{
    MapdProcess &service = *fleet->replica.at(stopped);
    // A place of its own, whose tiles nothing has asked for yet.
    stoppedMap.place = {62.0, 100.0};
    stoppedMap.size = {512, 512};
    stoppedMap.target = mapQuery(stoppedMap.place, stoppedMap.size, 'T');
    origin.call([](TileServer *server) {
        server->setAnswerDelay(slowTileAnswer);
        return 0;
    });
    QEventLoop loop;
    QTimer::singleShot(answerTimeoutMs, &loop, &QEventLoop::quit);
    QSet<QByteArray> wanted;
    for (const TileId &tile :
         tilesAround(stoppedMap.place.latitude, stoppedMap.place.longitude, zoom, 2))
        wanted.insert(tilePath(tile));
    // Emitted on the tile server's thread, received on this one.
    connect(tiles, &TileServer::requestReceived, &loop, [&](const QByteArray &path) {
        if (wanted.contains(path))
            loop.quit();
    });
    drawingWhenStopped = std::make_unique<HttpClient>(service.port());
    drawingWhenStopped->send(httpRequest(stoppedMap.target));
    loop.exec();

    // Blocks this thread; the tile server and nginx go on answering.
    stoppedCleanly = service.stop();
    stopFailure = service.failure();
    origin.call([](TileServer *server) {
        server->setAnswerDelay(tileAnswer);
        return 0;
    });
}

void tst_Fleet::twoThousandMaps()
{
    origin.call([](TileServer *server) {
        server->setAnswerDelay(tileAnswer);
        return 0;
    });
    lanes.resize(clientCount);
    for (int i = 0; i < clientCount; ++i)
        feed(i);
    QTRY_VERIFY_WITH_TIMEOUT(answered + lost == mapCount, runTimeoutMs);
    for (Lane &lane : lanes) {
        if (lane.client)
            lane.client->abort();
    }

    // Every map answered, and answered right, with one replica killed and
    // one stopped on the way.
    QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    QCOMPARE(lost, 0);
    QCOMPARE(answered, mapCount);
    QVERIFY(!fleet->replica.at(killed)->isRunning());
    QVERIFY(fleet->replica.at(survivor)->isRunning());

    // Through nginx, the same bytes as a replica's own answer.
    for (auto it = sampled.cbegin(); it != sampled.cend(); ++it) {
        const HttpResponse direct =
            fetch(fleet->replica.at(survivor)->port(), httpRequest(planned.at(it.key()).target));
        QCOMPARE(direct.status, 200);
        QVERIFY2(direct.body == it.value(), planned.at(it.key()).target);
    }

    // Each tile left the tile server once for the whole fleet, asked for as
    // the replicas ask, by no more connections than two per replica.
    const QList<TileServer::Request> requests =
        origin.call([](TileServer *server) { return server->requests(); });
    QHash<QByteArray, int> perTile;
    for (const TileServer::Request &request : requests) {
        ++perTile[request.path];
        QCOMPARE(request.headers.value("user-agent"), HttpTileSource::userAgent());
    }
    QStringList twice;
    for (auto it = perTile.cbegin(); it != perTile.cend(); ++it) {
        if (it.value() > 1)
            twice.append(
                QStringLiteral("%1 x%2").arg(QString::fromLatin1(it.key())).arg(it.value()));
    }
    QVERIFY2(twice.isEmpty(), qPrintable("fetched more than once: " + twice.join(", ")));
    const int maxOpen = origin.call([](TileServer *server) { return server->maxOpenRequests(); });
    QVERIFY2(maxOpen <= replicaCount * HttpTileSource::maxRequestsPerHost,
             qPrintable(QStringLiteral("%1 requests at once at the tile server").arg(maxOpen)));
    qInfo("%d maps of %d places through nginx, none lost; %lld tiles from the tile server, each "
          "once, at most %d at once",
          answered, placeCount, qint64(perTile.size()), maxOpen);

    // nginx asks another replica for a map that one dropped, so that the
    // clients cannot tell a graceful stop from a crash; the replica's own
    // client below can.
    qInfo("nginx asked again for %d maps that the killed replica had in hand, for %d of the one "
          "stopped with SIGTERM",
          fleet->failedAttempts(fleet->replica.at(killed)->port()),
          fleet->failedAttempts(fleet->replica.at(stopped)->port()));

    // The stopped replica answered the map it was drawing, then ended with
    // status 0.
    QVERIFY(stopRequested);
    QVERIFY2(stoppedCleanly, qPrintable(stopFailure));
    QTRY_VERIFY_WITH_TIMEOUT(!drawingWhenStopped->responses().isEmpty() ||
                                 drawingWhenStopped->isClosed(),
                             answerTimeoutMs);
    QVERIFY2(!drawingWhenStopped->responses().isEmpty(),
             "the replica stopped with SIGTERM closed a connection without answering its map");
    const HttpResponse last = drawingWhenStopped->responses().first();
    QCOMPARE(last.status, 200);
    const QImage image = QImage::fromData(last.body, "PNG");
    QCOMPARE(image.size(), stoppedMap.size);
    QCOMPARE(image.pixel(probe(stoppedMap.place, stoppedMap.size)),
             probeColour(stoppedMap.place, stoppedMap.size));
}

void tst_Fleet::repeatedMap_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cached");
    // The series on the replicas that moves when a replica answers.
    QTest::addColumn<QByteArray>("series");

    const Place whole{35.0, 20.0};
    const Place partly{40.0, 60.0};
    const Place tileless{-45.0, 150.0};
    QTest::newRow("a whole map is answered from nginx's cache")
        << mapQuery(whole, {400, 300}, 'R') << 200 << true
        << QByteArray("meridane_mapd_render_seconds_count");
    // The tile server has no tile for the map's top left corner.
    QTest::newRow("a map with a tile missing is drawn again")
        << mapQuery(partly, {400, 300}, 'R') << 200 << false
        << QByteArray("meridane_mapd_render_seconds_count");
    // The tile server has none of the map's tiles.
    QTest::newRow("a map without a single tile is asked again")
        << mapQuery(tileless, {100, 100}, 'R') << 502 << false
        << QByteArray("meridane_mapd_http_requests_total{status=\"502\"}");
    QTest::newRow("a bad query is answered from nginx's cache")
        << QByteArray("/maps/api/staticmap?center=10,10&zoom=22&size=100x100") << 400 << true
        << QByteArray("meridane_mapd_http_requests_total{status=\"400\"}");
}

void tst_Fleet::repeatedMap()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(bool, cached);
    QFETCH(QByteArray, series);
    const QPointF corner = mapCorner({40.0, 60.0}, {400, 300});
    const TileId missing{zoom, int(corner.x() / 256), int(corner.y() / 256)};
    const QList<TileId> none = tilesAround(-45.0, 150.0, zoom, 1);
    origin.call([missing, none](TileServer *server) {
        server->setFailure(missing, TileServer::Failure::NotFound);
        for (const TileId &tile : none)
            server->setFailure(tile, TileServer::Failure::NotFound);
        return 0;
    });

    const HttpResponse first = fetch(fleet->frontPort, httpRequest(target));
    QCOMPARE(first.status, status);
    QCOMPARE(first.header("X-Cache-Status"), QByteArray("MISS"));
    const double before = overReplicas(series);
    QVERIFY2(!std::isnan(before), "no " + series + " in the replicas' /metrics");

    const HttpResponse again = fetch(fleet->frontPort, httpRequest(target));
    QCOMPARE(again.status, status);
    QCOMPARE(again.header("X-Cache-Status"), QByteArray(cached ? "HIT" : "MISS"));
    QVERIFY(again.body == first.body);
    QCOMPARE(overReplicas(series), before + (cached ? 0 : 1));
}

void tst_Fleet::conditionalRequest_data()
{
    QTest::addColumn<bool>("throughNginx");
    QTest::newRow("through nginx's cache") << true;
    QTest::newRow("straight to a replica") << false;
}

void tst_Fleet::conditionalRequest()
{
    QFETCH(bool, throughNginx);
    const quint16 port = throughNginx ? fleet->frontPort : fleet->replica.at(survivor)->port();
    const QByteArray target = mapQuery({-20.0, -40.0}, {256, 256}, 'E');
    const HttpResponse first = fetch(port, httpRequest(target));
    QCOMPARE(first.status, 200);
    const QByteArray etag = first.header("ETag");
    QVERIFY2(!etag.isEmpty(), "no ETag");

    const HttpResponse unchanged =
        fetch(port, httpRequest(target, "GET", "If-None-Match: " + etag + "\r\n"));
    QCOMPARE(unchanged.status, 304);
    QVERIFY(unchanged.body.isEmpty());
    QCOMPARE(unchanged.header("ETag"), etag);
    const HttpResponse other =
        fetch(port, httpRequest(target, "GET", "If-None-Match: \"another\"\r\n"));
    QCOMPARE(other.status, 200);
    QVERIFY(other.body == first.body);
}

void tst_Fleet::metricsHoldNoQuery()
{
    const QByteArray text = scrape(survivor);
    QVERIFY2(!text.isEmpty(), "the replica answers no /metrics");
    for (const char *name :
         {"meridane_mapd_http_requests_total{status=\"200\"}", "meridane_mapd_render_seconds_count",
          "meridane_mapd_tiles_total{result=\"fetched\"}", "meridane_mapd_tile_fetch_seconds_count",
          "meridane_mapd_connections", "meridane_mapd_pixels_in_flight"})
        QVERIFY2(!std::isnan(metric(text, name)), name);
    // After thousands of maps: not a coordinate, a query or an address.
    for (const Place &place : std::as_const(places))
        QVERIFY(!text.contains(QByteArray::number(place.latitude, 'g', 6) + ','));
    for (const char *fragment : {"center", "staticmap", "127.0.0.1", "markers"})
        QVERIFY2(!text.contains(fragment), fragment);

    // Through the balancer there is no /metrics: it would be any replica's.
    QCOMPARE(fetch(fleet->frontPort, httpRequest("/metrics")).status, 404);
}

void tst_Fleet::cleanupTestCase()
{
    if (!fleet)
        return;
    fleet->stopNginx();
    for (int i = 0; i < int(fleet->replica.size()); ++i) {
        MapdProcess &service = *fleet->replica.at(i);
        if (service.isRunning())
            QVERIFY2(service.stop(), qPrintable(service.failure()));
    }
}

namespace {

// Maps per second as wrk counts them over its run; 0 with a message on
// standard error when wrk fails or any answer was not a 200.
double mapsPerSecond(quint16 port, const QByteArray &target, bool distinct, int seconds,
                     const QString &folder)
{
    // Each request its own map where they must not come from nginx's cache:
    // the same map with a key parameter of its own, which the service
    // accepts and ignores, numbered by run, thread and request. wrk keeps a
    // Lua state per thread; setup() names each, and done() reads from each
    // the statuses other than 200 that it saw.
    static int run = 0;
    ++run;
    const QString script = folder + QStringLiteral("/maps.lua");
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return 0;
    QByteArray lua = R"(local threads = {}
function setup(thread)
  thread:set('id', #threads)
  table.insert(threads, thread)
end
counter = 0
others = ''
function request()
  counter = counter + 1
  return wrk.format('GET', '@TARGET@'@KEY@)
end
function response(status, headers, body)
  if status ~= 200 and #others < 200 then others = others .. ' ' .. status end
end
function done(summary, latency, requests)
  for _, thread in ipairs(threads) do
    local seen = thread:get('others')
    if seen ~= '' then io.write('statuses other than 200:' .. seen .. '\n') end
  end
end
)";
    lua.replace("@TARGET@", target)
        .replace("@KEY@",
                 distinct ? " .. '&key=" + QByteArray::number(run) + "-' .. id .. '-' .. counter"
                          : "");
    file.write(lua);
    file.close();
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    wrk.start(QStringLiteral("wrk"),
              {"-t4", "-c32", QStringLiteral("-d%1s").arg(seconds), "-s", script,
               QStringLiteral("http://127.0.0.1:%1").arg(port)});
    if (!wrk.waitForFinished((seconds + 60) * 1000) || wrk.exitCode() != 0) {
        std::fprintf(stderr, "wrk failed: %s\n", wrk.readAll().constData());
        return 0;
    }
    const QByteArray output = wrk.readAll();
    if (output.contains("Non-2xx") || output.contains("Socket errors")) {
        std::fprintf(stderr, "wrk saw failures:\n%s\n", output.constData());
        return 0;
    }
    static const QRegularExpression rate(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    return rate.match(QString::fromLatin1(output)).captured(1).toDouble();
}

enum class Figure { Straight, Distinct, Repeated };

// One figure, the median of three runs: the machine is shared, and one run
// of a few seconds moves by a fifth. Each run of different maps has a fleet
// of its own, whose map cache starts empty: tens of thousands of maps a run
// would otherwise fill its keys zone (see docs/scaling.md).
double figure(quint16 originPort, int replicas, Figure kind, const QByteArray &target, int seconds)
{
    // As a machine serving many would run it; a single nginx process would
    // be the bottleneck of small maps and of the cache.
    constexpr int nginxWorkers = 4;
    std::array<double, 3> runs{};
    std::unique_ptr<Fleet> fleet;
    for (double &run : runs) {
        if (!fleet || kind == Figure::Distinct) {
            fleet.reset();
            fleet = std::make_unique<Fleet>();
            QString error;
            if (!fleet->start(originPort, replicas, &error, nginxWorkers)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 0;
            }
            // Every replica with the map's tiles in memory, and the tiles in
            // nginx's tile cache.
            for (const auto &replica : fleet->replica) {
                if (fetch(replica->port(), httpRequest(target + "&key=warm")).status != 200) {
                    std::fprintf(stderr, "a replica does not answer the map\n");
                    return 0;
                }
            }
        }
        const quint16 port =
            kind == Figure::Straight ? fleet->replica.front()->port() : fleet->frontPort;
        run = mapsPerSecond(port, target, kind != Figure::Repeated, seconds, fleet->folder());
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

// The figures of docs/performance.md: maps per second straight to one
// replica, through nginx to one and to three, and one map repeated through
// nginx's cache; all on loopback, the tiles already in the replicas' memory.
int benchmark(int seconds)
{
    if (!QFileInfo(nginxBinary).isExecutable() || QStandardPaths::findExecutable("wrk").isEmpty()) {
        std::fprintf(stderr, "the benchmark needs nginx (/usr/sbin/nginx) and wrk\n");
        return 1;
    }
    TileOrigin origin;
    const quint16 originPort = quint16(QUrl(origin.start()->urlTemplate()).port());
    const Place place{51.5074, -0.127758};
    QFile loadFile(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadFile.open(QIODevice::ReadOnly)
        ? loadFile.readAll().split(' ').mid(0, 3).join(' ')
        : "?";
    std::printf("maps per second on loopback, medians of 3 runs of wrk with 4 threads and 32 "
                "connections for %d s each; nginx with 4 worker processes; %d cores, load "
                "average %s\n",
                seconds, QThread::idealThreadCount(), load.constData());
    for (const QSize size : {QSize(171, 165), QSize(640, 640)}) {
        const QByteArray target = mapQuery(place, size, 'Y');
        const double direct = figure(originPort, 1, Figure::Straight, target, seconds);
        const double one = figure(originPort, 1, Figure::Distinct, target, seconds);
        const double three = figure(originPort, 3, Figure::Distinct, target, seconds);
        const double cached = figure(originPort, 3, Figure::Repeated, target, seconds);
        std::printf("%4dx%-4d straight to one replica %8.0f   through nginx: to one replica %8.0f "
                    "(ratio %.2f), to three %8.0f (ratio %.2f), one map from nginx's cache %8.0f\n",
                    size.width(), size.height(), direct, one, direct > 0 ? one / direct : 0, three,
                    one > 0 ? three / one : 0, cached);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--benchmark"))) {
        const int at = int(arguments.indexOf(QStringLiteral("--seconds")));
        return benchmark(at > 0 ? qMax(1, arguments.value(at + 1).toInt()) : 8);
    }
    tst_Fleet test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleet.moc"
