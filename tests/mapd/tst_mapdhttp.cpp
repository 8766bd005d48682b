#include "query/query.h"
#include "render/mapdrawing.h"
#include "tileserver.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TileServer::Failure)

namespace {

// The service starts in well under a second; the sanitizer build is slower.
constexpr int startWait = 30000;
constexpr int answerWait = 30000;

const QString londonQuery =
    QStringLiteral("center=51.5074,-0.1278&zoom=12&size=600x400&maptype=mobile&sensor=false");

struct Answer {
    int status = 0;
    QByteArray body;
};

// The tile under a point of the map and that point's place in it.
struct MapSpot {
    TileId tile;
    QPoint pixel;
};

MapView viewOf(const QString &query)
{
    const auto parsed = parseMapQuery(QUrlQuery(query));
    return viewFor(std::get<MapQuery>(parsed));
}

MapSpot spotAt(const MapView &view, QPoint pixel)
{
    const QPointF world = view.centre -
        QPointF(view.pixels.width() / 2.0, view.pixels.height() / 2.0) + QPointF(pixel);
    return {{view.zoom, int(world.x()) / tileSize, int(world.y()) / tileSize}, pixel};
}

// In a network namespace of its own only loopback exists, and it starts
// down; the namespace's root may bring it up.
bool isolatedWithLoopback()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!(interface.flags() & QNetworkInterface::IsLoopBack))
            return false;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    ::close(control);
    return up;
}

} // namespace

class tst_MapdHttp : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void map_data();
    void map();
    void restartFetchesNothing();
    void noCacheRevalidatedOnReuse();
    void refused_data();
    void refused();
    void help();
    void attribution_data();
    void attribution();
    void defaultSourceOffline();

private:
    // Starts the service on a free port of 127.0.0.1; false if it did not
    // say it listens.
    // Its standard error goes to the test's unless kept for reading.
    bool start(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               bool keepErrors = false);
    void stop();
    Answer get(const QString &query);

    std::unique_ptr<TileServer> tiles;
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<QProcess> service;
    quint16 port = 0;
    QNetworkAccessManager network;
};

void tst_MapdHttp::init()
{
    tiles = std::make_unique<TileServer>();
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
}

void tst_MapdHttp::cleanup()
{
    stop();
    tiles.reset();
    scratch.reset();
}

bool tst_MapdHttp::start(const QStringList &arguments, const QProcessEnvironment &environment,
                         bool keepErrors)
{
    service = std::make_unique<QProcess>();
    service->setProcessEnvironment(environment);
    service->setProcessChannelMode(keepErrors ? QProcess::SeparateChannels
                                              : QProcess::ForwardedErrorChannel);
    service->start(QStringLiteral(MAPD_BINARY),
                   QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                       arguments);
    static const QRegularExpression listening(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    QByteArray output;
    const bool started = QTest::qWaitFor(
        [&] {
            output += service->readAllStandardOutput();
            for (const QByteArray &line : output.split('\n')) {
                const auto match = listening.match(QString::fromLatin1(line));
                if (match.hasMatch()) {
                    port = quint16(match.captured(1).toUInt());
                    return true;
                }
            }
            return service->state() == QProcess::NotRunning;
        },
        startWait);
    return started && port != 0;
}

void tst_MapdHttp::stop()
{
    if (!service)
        return;
    if (service->state() != QProcess::NotRunning) {
        service->terminate();
        if (!service->waitForFinished(startWait)) {
            service->kill();
            service->waitForFinished();
        }
    }
    service.reset();
    port = 0;
}

Answer tst_MapdHttp::get(const QString &query)
{
    QUrl url(QStringLiteral("http://127.0.0.1/maps/api/staticmap"));
    url.setPort(port);
    url.setQuery(query);
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    Answer answer;
    if (QTest::qWaitFor([reply] { return reply->isFinished(); }, answerWait)) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
    }
    reply->deleteLater();
    return answer;
}

void tst_MapdHttp::map_data()
{
    QTest::addColumn<bool>("centreFails");
    QTest::addColumn<bool>("othersFail");
    QTest::addColumn<int>("status");

    QTest::newRow("every tile there: 200") << false << false << 200;
    QTest::newRow("the centre tile failing: 200, its area neutral") << true << false << 200;
    QTest::newRow("every tile failing: 502") << true << true << 502;
}

void tst_MapdHttp::map()
{
    QFETCH(bool, centreFails);
    QFETCH(bool, othersFail);
    QFETCH(int, status);

    const MapView view = viewOf(londonQuery);
    const MapSpot centre = spotAt(view, QPoint(300, 200));
    const MapSpot corner = spotAt(view, QPoint(8, 8));
    QVERIFY(!(centre.tile == corner.tile));
    if (othersFail)
        tiles->setFailureForAll(TileServer::Failure::BadGateway);
    if (centreFails)
        tiles->setFailure(centre.tile, TileServer::Failure::NotFound);

    QVERIFY(start({QStringLiteral("--tiles"), tiles->urlTemplate(), QStringLiteral("--cache"),
                   scratch->filePath(QStringLiteral("cache"))}));
    const Answer answer = get(londonQuery);
    QCOMPARE(answer.status, status);
    // Each tile of the map asked for once, and no other.
    QCOMPARE(tiles->requests().size(), tilesFor(view).size());
    QCOMPARE(tiles->requestsFor(centre.tile), 1);
    if (status != 200)
        return;

    const QImage image = QImage::fromData(answer.body);
    QCOMPARE(image.size(), QSize(600, 400));
    QCOMPARE(image.pixel(corner.pixel), TileServer::colour(corner.tile));
    QCOMPARE(image.pixel(centre.pixel),
             centreFails ? backgroundColour() : TileServer::colour(centre.tile));
}

void tst_MapdHttp::restartFetchesNothing()
{
    const QString cache = scratch->filePath(QStringLiteral("cache"));
    // The user's cache folder, here a scratch one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    environment.insert(QStringLiteral("MERIDANE_TILES"), tiles->urlTemplate());

    QVERIFY(start({}, environment));
    const Answer first = get(londonQuery);
    QCOMPARE(first.status, 200);
    QVERIFY(tiles->requests().size() > 0);
    QVERIFY(!QDir(cache + QStringLiteral("/meridane-mapd")).isEmpty());
    stop();
    tiles->clearLog();

    QVERIFY(start({}, environment));
    const Answer second = get(londonQuery);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, first.body);
    QCOMPARE(tiles->requests().size(), 0);
}

// A tile the server marks no-cache is asked again, conditionally, each time
// a map uses it: the running service keeps no decoded copy in front of it.
void tst_MapdHttp::noCacheRevalidatedOnReuse()
{
    tiles->setCacheControl("no-cache");
    QVERIFY(start({QStringLiteral("--tiles"), tiles->urlTemplate(), QStringLiteral("--cache"),
                   scratch->filePath(QStringLiteral("cache"))}));
    const Answer first = get(londonQuery);
    QCOMPARE(first.status, 200);
    const qsizetype asked = tiles->requests().size();
    QVERIFY(asked > 0);
    tiles->clearLog();

    const Answer second = get(londonQuery);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, first.body);
    QCOMPARE(tiles->requests().size(), asked);
    for (const TileServer::Request &request : tiles->requests())
        QVERIFY2(request.headers.contains("if-none-match"), request.path);
}

void tst_MapdHttp::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("a template without {y}")
        << QStringList{QStringLiteral("--tiles"), QStringLiteral("http://127.0.0.1:1/{z}/{x}.png")}
        << QStringLiteral("not a tile URL template");
    QTest::newRow("a password in the template")
        << QStringList{QStringLiteral("--tiles"),
                       QStringLiteral("https://me:secret@127.0.0.1:1/{z}/{x}/{y}.png")}
        << QStringLiteral("not a tile URL template");
    QTest::newRow("a cache folder that cannot be made")
        << QStringList{QStringLiteral("--tiles"),
                       QStringLiteral("http://127.0.0.1:1/{z}/{x}/{y}.png"),
                       QStringLiteral("--cache"), QStringLiteral("SCRATCH/a-file/cache")}
        << QStringLiteral("a-file/cache: cannot create");
}

void tst_MapdHttp::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // A folder cannot be made inside a file.
    QFile file(scratch->filePath(QStringLiteral("a-file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    arguments.replaceInStrings(QStringLiteral("SCRATCH"), scratch->path());

    QProcess process;
    process.start(QStringLiteral(MAPD_BINARY),
                  QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                      arguments);
    QVERIFY(process.waitForFinished(startWait));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    const QString error = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void tst_MapdHttp::help()
{
    QProcess process;
    process.start(QStringLiteral(MAPD_BINARY), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(startWait));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(help.contains(QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png")),
             qPrintable(help));
    QVERIFY2(help.contains(QStringLiteral("--cache")), qPrintable(help));
}

void tst_MapdHttp::attribution_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("variable"); // MERIDANE_ATTRIBUTION; null: not set
    QTest::addColumn<QString>("credit"); // drawn at the bottom right; empty: none
    QTest::addColumn<bool>("asked"); // the start line asks for one

    QTest::newRow("a tile server of one's own: no credit, and the start line asks for one")
        << QStringList() << QString() << QString() << true;
    QTest::newRow("MERIDANE_ATTRIBUTION gives it")
        << QStringList() << QStringLiteral("Tiles: the test's own") << "Tiles: the test's own"
        << false;
    QTest::newRow("MERIDANE_ATTRIBUTION as NAME=TEXT, for that map type's tiles")
        << QStringList{"--tiles", "@TEMPLATE-MOBILE@"}
        << QStringLiteral("mobile=Mobile tiles: the test's") << "Mobile tiles: the test's"
        << true; // the default tiles have none
    QTest::newRow("--attribution wins over MERIDANE_ATTRIBUTION")
        << QStringList{"--attribution", "From the option"} << QStringLiteral("From the variable")
        << "From the option" << false;
}

// Only OpenStreetMap's own tile server gets OpenStreetMap's credit without
// being told; any other template draws the credit it is given.
void tst_MapdHttp::attribution()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, variable);
    QFETCH(QString, credit);
    QFETCH(bool, asked);

    arguments.replaceInStrings(QStringLiteral("@TEMPLATE-MOBILE@"),
                               QStringLiteral("mobile=") + tiles->urlTemplate());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MERIDANE_ATTRIBUTION"));
    if (!variable.isNull())
        environment.insert(QStringLiteral("MERIDANE_ATTRIBUTION"), variable);
    QVERIFY(
        start(QStringList{QStringLiteral("--tiles"), tiles->urlTemplate(),
                          QStringLiteral("--cache"), scratch->filePath(QStringLiteral("cache"))} +
                  arguments,
              environment, true));
    QByteArray errors;
    QVERIFY(QTest::qWaitFor(
        [&] {
            errors += service->readAllStandardError();
            return errors.contains(" started: ");
        },
        startWait));
    QVERIFY2(errors.contains("most tile servers require one") == asked, errors.constData());
    const QString query = londonQuery + QStringLiteral("&format=png32");
    const Answer answer = get(query);
    QCOMPARE(answer.status, 200);
    const QImage served = QImage::fromData(answer.body).convertToFormat(QImage::Format_RGB32);

    const MapQuery map = std::get<MapQuery>(parseMapQuery(QUrlQuery(query)));
    const MapView view = viewFor(map);
    QHash<TileId, QImage> tileImages;
    for (const TileId &tile : tilesFor(view)) {
        QImage image(tileSize, tileSize, QImage::Format_RGB32);
        image.fill(TileServer::colour(tile));
        tileImages.insert(tile, image);
    }
    const QRect corner(300, 380, 300, 20);
    QCOMPARE(served.copy(corner), drawMap(map, view, tileImages, credit).copy(corner));
    if (!credit.isEmpty())
        QVERIFY(served.copy(corner) != drawMap(map, view, tileImages, QString()).copy(corner));
    QVERIFY(served.copy(corner) !=
            drawMap(map, view, tileImages, QStringLiteral("© OpenStreetMap contributors"))
                .copy(corner));

    stop();
}

// Without --tiles the service asks OpenStreetMap's tile server. Run only in
// a network namespace without a way out (CTest's tst_mapdhttp_offline), so
// that the question goes nowhere.
void tst_MapdHttp::defaultSourceOffline()
{
    if (qEnvironmentVariable("MERIDANE_TEST_NETWORK") != QLatin1String("isolated"))
        QSKIP("runs in a network namespace of its own: tst_mapdhttp_offline");
    QVERIFY2(isolatedWithLoopback(), "not in a network namespace of its own");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MERIDANE_TILES"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), scratch->path());
    QVERIFY(start({}, environment, true));
    QVERIFY(QDir(scratch->filePath(QStringLiteral("meridane-mapd"))).exists());

    QCOMPARE(get(londonQuery).status, 502);
    const QString errors = QString::fromUtf8(service->readAllStandardError());
    // The host and the reason, once for the map's six tiles; never a tile,
    // which would tell where the user looks.
    QVERIFY2(errors.count(QLatin1String("tile host https://tile.openstreetmap.org")) == 1,
             qPrintable(errors));
    QVERIFY2(!errors.contains(QLatin1String("/12/")), qPrintable(errors));
}

QTEST_MAIN(tst_MapdHttp)

#include "tst_mapdhttp.moc"
