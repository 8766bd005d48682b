// Taking listening sockets from systemd, serving HTTP on them, and going
// away when idle. The parts are tried in this process, on sockets made here
// as systemd makes them and placed at free descriptors, so that nothing of
// the test's own (Qt's event dispatcher holds low descriptors) is
// overwritten; then meridane-mapd itself, started by a launcher that hands it
// sockets at descriptor 3 and on, as systemd does, and that starts it again
// when a client comes after it has ended, with systemd's limits on starts as
// the units set them.
#include "http/mapserver.h"
#include "http/socketactivation.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Far above what the test process holds, so that the descriptors the test
// places there are free and consecutive.
constexpr int placedDescriptors = 900;

// An idle time that the tests wait a few times over, and far longer than a
// client's connection and close take on a loaded machine.
constexpr auto idleTimeout = 1000ms;

int listeningTcp(int family)
{
    const int descriptor = socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(descriptor, 16) != 0)
        qFatal("cannot listen on loopback");
    return descriptor;
}

// One descriptor of the kind a row names.
int makeDescriptor(const QString &kind, QList<int> *extra)
{
    if (kind == u"tcp4")
        return listeningTcp(AF_INET);
    if (kind == u"tcp6")
        return listeningTcp(AF_INET6);
    if (kind == u"udp")
        return socket(AF_INET, SOCK_DGRAM, 0);
    if (kind == u"pipe") {
        int ends[2];
        if (pipe(ends) != 0)
            qFatal("pipe");
        extra->append(ends[1]);
        return ends[0];
    }
    if (kind == u"connected tcp") {
        const int server = listeningTcp(AF_INET);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&address), length) != 0)
            qFatal("connect");
        extra->append(server);
        return client;
    }
    if (kind == u"unix") {
        // An abstract address: nothing on the file system.
        const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = "meridane-test-" + QByteArray::number(getpid());
        memcpy(address.sun_path + 1, name.constData(), name.size());
        if (bind(descriptor, reinterpret_cast<sockaddr *>(&address),
                 offsetof(sockaddr_un, sun_path) + 1 + name.size()) != 0 ||
            listen(descriptor, 1) != 0)
            qFatal("unix socket");
        return descriptor;
    }
    qFatal("unknown kind");
}

// The value of KEY= in a systemd unit file, or fallback where it has none.
QString unitSetting(const QString &path, const QString &key, const QString &fallback)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        qFatal("cannot read %s", qPrintable(path));
    QString value = fallback;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(key + u'='))
            value = line.mid(key.size() + 1).trimmed();
    }
    return value;
}

// A systemd time span as the units write it ("0", "10", "10s", "2min") in
// seconds, followed by a burst: the launcher's SECONDS:BURST.
QString rateLimit(const QString &interval, const QString &burst)
{
    QString number = interval;
    int factor = 1;
    if (number.endsWith(u"min")) {
        number.chop(3);
        factor = 60;
    } else if (number.endsWith(u's')) {
        number.chop(1);
    }
    bool numeric = false;
    const int seconds = number.toInt(&numeric) * factor;
    if (!numeric || burst.toInt() < 0)
        qFatal("a limit the test cannot read: %s, %s", qPrintable(interval), qPrintable(burst));
    return QStringLiteral("%1:%2").arg(seconds).arg(burst);
}

// The answer to one request on a connection of its own: what a client of the
// service sees, an empty one when the connection was dropped. The request
// goes some time after the connection is made, as from a slow client.
QByteArray ask(const QString &address, int requestAfter = 0)
{
    const qsizetype colon = address.lastIndexOf(u':');
    QTcpSocket client;
    client.connectToHost(QHostAddress(address.left(colon).remove(u'[').remove(u']')),
                         address.mid(colon + 1).toUShort());
    if (!client.waitForConnected(20000))
        return {};
    if (requestAfter > 0)
        QThread::msleep(requestAfter);
    client.write("GET /no-such-path HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (client.state() == QAbstractSocket::ConnectedState && client.waitForReadyRead(20000))
        answer += client.readAll();
    return answer + client.readAll();
}

// A map request's answer, split at its head.
QByteArray body(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace

class tst_SocketActivation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void listeningSockets_data();
    void listeningSockets();
    void takeUnsetsTheVariables();
    void serviceTakesHandedOverSockets_data();
    void serviceTakesHandedOverSockets();
    void serviceRefuses_data();
    void serviceRefuses();
    void serviceEndsWhenIdle_data();
    void serviceEndsWhenIdle();
    void clientsAroundTheIdleTime_data();
    void clientsAroundTheIdleTime();
    void serviceMisconfigured_data();
    void serviceMisconfigured();
    void idleExit_data();
    void idleExit();

private:
    // Starts meridane-mapd through the launcher, which hands it listening
    // sockets on these addresses; returns what the launcher printed. The
    // launcher is left with these descriptors open besides its standard
    // ones, as a careless parent leaves them. The service gets the test's
    // tiles unless the options or its environment name others.
    [[nodiscard]] QStringList launch(const QStringList &launcherOptions,
                                     const QStringList &serviceOptions,
                                     const QList<int> &leftOpen = {});
    // The "listening on" lines the service printed.
    [[nodiscard]] QStringList listening();

    QTemporaryDir folder;
    QString tiles;
    QProcess service;

    // Places descriptors of the given kinds at placedDescriptors and on.
    void place(const QStringList &kinds);

    QList<int> placed;
    QList<int> extra;
};

void tst_SocketActivation::place(const QStringList &kinds)
{
    for (int index = 0; index < kinds.size(); ++index) {
        const int descriptor = makeDescriptor(kinds.at(index), &extra);
        const int target = placedDescriptors + index;
        QVERIFY2(fcntl(target, F_GETFD) < 0, "the placed descriptors are in use");
        QVERIFY(dup2(descriptor, target) == target);
        close(descriptor);
        placed.append(target);
    }
}

void tst_SocketActivation::cleanup()
{
    if (service.state() != QProcess::NotRunning) {
        service.kill();
        service.waitForFinished();
    }
    service.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    for (const int descriptor : std::as_const(placed) + std::as_const(extra))
        close(descriptor);
    placed.clear();
    extra.clear();
}

void tst_SocketActivation::listeningSockets_data()
{
    QTest::addColumn<QByteArray>("listenPid");
    QTest::addColumn<QByteArray>("listenFds");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<int>("taken");
    QTest::addColumn<QString>("error");

    const QByteArray own = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArray other = QByteArray::number(QCoreApplication::applicationPid() + 1);

    QTest::newRow("not started by systemd")
        << QByteArray() << QByteArray() << QStringList() << 0 << QString();
    QTest::newRow("one IPv4 socket") << own << "1"_qba << QStringList{"tcp4"} << 1 << QString();
    QTest::newRow("IPv4 and IPv6 sockets")
        << own << "2"_qba << QStringList{"tcp4", "tcp6"} << 2 << QString();
    QTest::newRow("sockets meant for another process")
        << other << "1"_qba << QStringList{"tcp4"} << 0 << QString();
    QTest::newRow("no sockets") << own << "0"_qba << QStringList() << 0 << QString();
    QTest::newRow("process id not a number") << "12ab"_qba
                                             << "1"_qba << QStringList{"tcp4"} << 0 << "LISTEN_PID";
    QTest::newRow("count not a number")
        << own << "two"_qba << QStringList{"tcp4"} << 0 << "LISTEN_FDS";
    QTest::newRow("count missing") << own << QByteArray() << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("negative count") << own << "-1"_qba << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("count beyond all reason")
        << own << "100000"_qba << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("count beyond the descriptors handed over")
        << own << "2"_qba << QStringList{"tcp4"} << 0 << "is not open";
    QTest::newRow("a pipe") << own << "1"_qba << QStringList{"pipe"} << 0 << "is not a socket";
    QTest::newRow("a UDP socket") << own << "1"_qba << QStringList{"udp"} << 0
                                  << "is not a stream socket";
    QTest::newRow("a connected TCP socket after a listening one")
        << own << "2"_qba << QStringList{"tcp4", "connected tcp"} << 0 << "is not listening";
    QTest::newRow("a listening Unix socket")
        << own << "1"_qba << QStringList{"unix"} << 0 << "is not an IPv4 or IPv6 socket";
}

void tst_SocketActivation::listeningSockets()
{
    QFETCH(QByteArray, listenPid);
    QFETCH(QByteArray, listenFds);
    QFETCH(QStringList, kinds);
    QFETCH(int, taken);
    QFETCH(QString, error);

    place(kinds);
    const auto result = SocketActivation::listeningSockets(
        listenPid, listenFds, QCoreApplication::applicationPid(), placedDescriptors);
    if (!error.isEmpty()) {
        QVERIFY(std::holds_alternative<QString>(result));
        const QString message = std::get<QString>(result);
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QVERIFY(std::holds_alternative<QList<qintptr>>(result));
    const QList<qintptr> sockets = std::get<QList<qintptr>>(result);
    QCOMPARE(sockets.size(), taken);
    for (int index = 0; index < taken; ++index) {
        QCOMPARE(sockets.at(index), qintptr(placedDescriptors + index));
        QVERIFY(fcntl(placedDescriptors + index, F_GETFD) & FD_CLOEXEC);
    }
}

void tst_SocketActivation::takeUnsetsTheVariables()
{
    // Meant for another process: nothing taken, and still nothing left for
    // a child to take.
    qputenv("LISTEN_PID", QByteArray::number(QCoreApplication::applicationPid() + 1));
    qputenv("LISTEN_FDS", "1");
    qputenv("LISTEN_FDNAMES", "web");
    const auto result = SocketActivation::takeListeningSockets();
    QVERIFY(std::holds_alternative<QList<qintptr>>(result));
    QVERIFY(std::get<QList<qintptr>>(result).isEmpty());
    for (const char *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        QVERIFY2(!qEnvironmentVariableIsSet(name), name);
}

void tst_SocketActivation::initTestCase()
{
    // A tile source the service can open; the tests here ask for no map.
    QVERIFY(folder.isValid());
    tiles = folder.filePath(QStringLiteral("empty.mbtiles"));
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "mbtiles");
        database.setDatabaseName(tiles);
        QVERIFY(database.open());
        QSqlQuery query(database);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE metadata (name text, value text)")));
        QVERIFY(query.exec(QStringLiteral(
            "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, "
            "tile_data blob)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("mbtiles"));
}

QStringList tst_SocketActivation::launch(const QStringList &launcherOptions,
                                         const QStringList &serviceOptions,
                                         const QList<int> &leftOpen)
{
    const bool ownTiles = serviceOptions.contains(u"--tiles") ||
        service.processEnvironment().contains(QStringLiteral("MERIDANE_TILES"));
    const int open = leftOpen.isEmpty() ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (open >= 0) {
        // In the launcher's process, between fork and exec: dup2 leaves the
        // copies without close-on-exec, so the launcher inherits them.
        service.setChildProcessModifier([open, leftOpen] {
            for (const int descriptor : leftOpen)
                dup2(open, descriptor);
        });
    }
    service.start(QStringLiteral(SOCKETLAUNCHER_BINARY),
                  launcherOptions + QStringList{"--", QStringLiteral(MAPD_BINARY)} +
                      (ownTiles ? QStringList() : QStringList{"--tiles", tiles}) + serviceOptions);
    if (open >= 0) {
        service.waitForStarted();
        close(open);
        service.setChildProcessModifier({});
    }
    QStringList handed;
    // The addresses are the words that are neither options nor their values.
    int sockets = 0;
    for (qsizetype index = 0; index < launcherOptions.size(); ++index) {
        if (launcherOptions.at(index) == u"--restart")
            continue;
        if (launcherOptions.at(index).startsWith(u"--"))
            ++index;
        else
            ++sockets;
    }
    while (handed.size() < sockets) {
        if (!service.canReadLine() && !service.waitForReadyRead(20000))
            break;
        while (service.canReadLine() && handed.size() < sockets) {
            const QString line = QString::fromLatin1(service.readLine()).trimmed();
            if (line.startsWith(u"handing over "))
                handed.append(line.mid(13));
        }
    }
    return handed;
}

QStringList tst_SocketActivation::listening()
{
    QStringList lines;
    // One line per socket, two at most here; the service is done printing
    // when it answers, so the lines come before the first answer.
    while (service.waitForReadyRead(20000) || service.canReadLine()) {
        while (service.canReadLine()) {
            const QString line = QString::fromLatin1(service.readLine()).trimmed();
            if (line.startsWith(u"listening on "))
                lines.append(line.mid(13));
        }
        if (!lines.isEmpty() && !service.waitForReadyRead(200))
            break;
    }
    return lines;
}

void tst_SocketActivation::serviceTakesHandedOverSockets_data()
{
    QTest::addColumn<QStringList>("launcherOptions");
    QTest::addColumn<bool>("taken");

    QTest::newRow("IPv4 and IPv6 sockets for the service")
        << QStringList{"127.0.0.1:0", "[::1]:0"} << true;
    QTest::newRow("a socket meant for another process")
        << QStringList{"--listen-pid-offset", "1", "127.0.0.1:0"} << false;
}

void tst_SocketActivation::serviceTakesHandedOverSockets()
{
    QFETCH(QStringList, launcherOptions);
    QFETCH(bool, taken);

    // --listen stands for the addresses the service would otherwise take.
    const QStringList handed = launch(launcherOptions, {"--listen", "127.0.0.1:0"});
    QVERIFY2(!handed.isEmpty(), service.readAllStandardError().constData());
    const QStringList addresses = listening();
    if (taken) {
        QCOMPARE(addresses, handed);
    } else {
        QCOMPARE(addresses.size(), 1);
        QVERIFY(addresses.first() != handed.first());
    }

    // Each address the service says it listens on answers HTTP.
    QNetworkAccessManager manager;
    for (const QString &address : addresses) {
        QNetworkReply *reply = manager.get(
            QNetworkRequest(QUrl(QStringLiteral("http://%1/no-such-path").arg(address))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
        reply->deleteLater();
    }
    QVERIFY(service.state() == QProcess::Running);
}

void tst_SocketActivation::serviceRefuses_data()
{
    QTest::addColumn<QStringList>("launcherOptions");
    QTest::addColumn<QStringList>("serviceOptions");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QList<int>>("leftOpen");

    QTest::newRow("a count that is no number") << QStringList{"--listen-fds", "x", "127.0.0.1:0"}
                                               << QStringList() << "LISTEN_FDS" << QList<int>();
    QTest::newRow("more sockets counted than handed over")
        << QStringList{"--listen-fds", "2", "127.0.0.1:0"} << QStringList()
        << "descriptor 4 from systemd is not open" << QList<int>();
    // systemd hands over its sockets and nothing else, whatever its own
    // parent left open: so does the launcher, and the result is the same.
    QTest::newRow("more sockets counted than handed over, other descriptors left open")
        << QStringList{"--listen-fds", "2", "127.0.0.1:0"} << QStringList()
        << "descriptor 4 from systemd is not open" << QList<int>{4, 5, 64};
    for (const char *seconds : {"0", "-5", "ten", "86401"})
        QTest::addRow("idle time %s", seconds)
            << QStringList{"127.0.0.1:0"} << QStringList{"--idle-exit", seconds} << "--idle-exit"
            << QList<int>();
}

void tst_SocketActivation::serviceRefuses()
{
    QFETCH(QStringList, launcherOptions);
    QFETCH(QStringList, serviceOptions);
    QFETCH(QString, message);
    QFETCH(QList<int>, leftOpen);

    QVERIFY(
        !launch(launcherOptions, QStringList{"--listen", "127.0.0.1:0"} + serviceOptions, leftOpen)
             .isEmpty());
    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QVERIFY(service.exitCode() != 0);
    const QString error = QString::fromLocal8Bit(service.readAllStandardError());
    QVERIFY2(error.contains(u"meridane-mapd: ") && error.contains(message), qPrintable(error));
    QVERIFY(listening().isEmpty());
}

void tst_SocketActivation::serviceEndsWhenIdle_data()
{
    QTest::addColumn<int>("requestAfter");

    QTest::newRow("after its first answer") << 0;
    // The connection must start the idle time anew: the service still runs
    // once its first deadline has passed.
    QTest::newRow("a connection closed just before the deadline") << 900;
}

void tst_SocketActivation::serviceEndsWhenIdle()
{
    QFETCH(int, requestAfter);

    const QStringList handed = launch({"127.0.0.1:0"}, {"--idle-exit", "1"});
    QCOMPARE(handed.size(), 1);
    // The service begins its idle time as it says where it listens.
    QElapsedTimer sinceListening;
    QByteArray line;
    while ((service.canReadLine() || service.waitForReadyRead(20000)) &&
           !(line = service.readLine()).startsWith("listening on ")) { }
    sinceListening.start();
    QCOMPARE(QString::fromLatin1(line.mid(13).trimmed()), handed.first());

    QTest::qWait(requestAfter);
    const QByteArray answer = ask(handed.first());
    QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
    if (requestAfter > 0) {
        const qint64 closedAt = sinceListening.elapsed();
        QVERIFY2(
            !service.waitForFinished(300),
            qPrintable(QStringLiteral("ended %1 ms after its start, a connection closed at %2 ms")
                           .arg(sinceListening.elapsed())
                           .arg(closedAt)));
    }

    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
}

void tst_SocketActivation::clientsAroundTheIdleTime_data()
{
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("shortestGap");
    QTest::addColumn<int>("longestGap");

    // Each client comes when the service may be deciding to end, has ended,
    // or is starting again: every one must be answered.
    QTest::newRow("200 requests 0.9 to 1.1 s apart") << 200 << 900 << 1100;
    QTest::newRow("60 requests a second apart") << 60 << 1000 << 1000;
    // Well after each idle exit: one start per request, more and faster
    // than systemd's default start limit allows.
    QTest::newRow("12 requests 1.5 s apart, each to a new start") << 12 << 1500 << 1500;
}

void tst_SocketActivation::clientsAroundTheIdleTime()
{
    QFETCH(int, requests);
    QFETCH(int, shortestGap);
    QFETCH(int, longestGap);

    // The limits that systemd would apply to the packaged units.
    const QString serviceUnit = QStringLiteral(SERVICE_UNIT);
    const QString socketUnit = QStringLiteral(SOCKET_UNIT);
    const QStringList limits{
        "--start-limit",
        rateLimit(unitSetting(serviceUnit, QStringLiteral("StartLimitIntervalSec"), "10"),
                  unitSetting(serviceUnit, QStringLiteral("StartLimitBurst"), "5")),
        "--trigger-limit",
        rateLimit(unitSetting(socketUnit, QStringLiteral("TriggerLimitIntervalSec"), "2"),
                  unitSetting(socketUnit, QStringLiteral("TriggerLimitBurst"), "20"))};
    const QStringList handed = launch(
        QStringList{"--restart"} + limits + QStringList{"127.0.0.1:0"}, {"--idle-exit", "1"});
    QCOMPARE(handed.size(), 1);

    QStringList lost;
    for (int index = 0; index < requests; ++index) {
        // Every gap of the range once in a while, in an order that mixes
        // them (37 has no factor in common with the counts).
        const int gap = requests == 1
            ? shortestGap
            : shortestGap + (longestGap - shortestGap) * ((index * 37) % requests) / (requests - 1);
        QTest::qWait(gap);
        // Every other client is slow to send its request: a connection
        // accepted but not yet asked on is one the service must keep.
        const QByteArray answer = ask(handed.first(), index % 2 == 0 ? 0 : 30);
        if (!answer.startsWith("HTTP/1.1 404"))
            lost.append(QStringLiteral("request %1 after %2 ms: \"%3\"")
                            .arg(index)
                            .arg(gap)
                            .arg(QString::fromLatin1(answer.left(40))));
    }
    QByteArray printed = service.readAllStandardOutput();
    const int starts = int(printed.count("started "));
    qInfo("%d requests, %d starts of the service, %lld lost", requests, starts, lost.size());
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u'\n')));
    QVERIFY2(service.state() == QProcess::Running, service.readAllStandardError().constData());
    if (shortestGap >= 1500)
        QVERIFY(starts > 1);
}

void tst_SocketActivation::serviceMisconfigured_data()
{
    QTest::addColumn<QStringList>("serviceOptions");
    QTest::addColumn<QString>("environmentTiles");
    QTest::addColumn<QString>("reason");

    const QString missing = folder.filePath(QStringLiteral("missing.mbtiles"));
    QTest::newRow("MERIDANE_TILES naming no file") << QStringList() << missing << missing;
    QTest::newRow("a tile URL template without its fields")
        << QStringList{"--tiles", "http://127.0.0.1:9/tiles.png"} << QString() << "{z}";
    // A cache folder that cannot be made, even by root: a file is in its way.
    QTest::newRow("a cache folder that cannot be made")
        << QStringList{"--tiles", "http://127.0.0.1:9/{z}/{x}/{y}.png", "--cache",
                       tiles + QStringLiteral("/cache")}
        << QString() << "--cache";
}

void tst_SocketActivation::serviceMisconfigured()
{
    QFETCH(QStringList, serviceOptions);
    QFETCH(QString, environmentTiles);
    QFETCH(QString, reason);

    if (!environmentTiles.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MERIDANE_TILES"), environmentTiles);
        service.setProcessEnvironment(environment);
    }
    // Socket-activated, the service cannot end at once: systemd would start
    // it again for the next client and soon give up on the socket.
    const QStringList handed =
        launch({"127.0.0.1:0"}, QStringList{"--idle-exit", "1"} + serviceOptions);
    QCOMPARE(handed.size(), 1);
    for (int request = 0; request < 2; ++request) {
        const QByteArray answer = ask(handed.first());
        QVERIFY2(answer.startsWith("HTTP/1.1 503"), answer.constData());
        // Fixed, for it reaches clients: no path and no setting in it.
        QCOMPARE(body(answer).trimmed(), QByteArray("meridane-mapd is misconfigured; see its log"));
    }
    QCOMPARE(service.state(), QProcess::Running);

    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    // Said once, with the reason, however many clients came.
    const QStringList complaints =
        QString::fromLocal8Bit(service.readAllStandardError())
            .split(u'\n', Qt::SkipEmptyParts)
            .filter(QRegularExpression(QStringLiteral("^meridane-mapd: ")));
    QCOMPARE(complaints.size(), 1);
    QVERIFY2(complaints.first().contains(reason), qPrintable(complaints.first()));
}

void tst_SocketActivation::idleExit_data()
{
    QTest::addColumn<bool>("holdConnection");
    QTest::addColumn<int>("connectionsMeanwhile");

    QTest::newRow("no client at all") << false << 0;
    QTest::newRow("clients coming and going, each one postponing") << false << 6;
    QTest::newRow("a client that keeps its connection open") << true << 0;
}

void tst_SocketActivation::idleExit()
{
    QFETCH(bool, holdConnection);
    QFETCH(int, connectionsMeanwhile);

    MapServer server(nullptr);
    QString error;
    QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    const quint16 port = quint16(server.addresses().first().section(u':', -1).toUInt());
    IdleExit idle(&server, idleTimeout);
    QSignalSpy spy(&idle, &IdleExit::idle);

    QTcpSocket held;
    if (holdConnection) {
        // A request answered and the connection kept alive, as HTTP/1.1 does.
        held.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(held.waitForConnected(5000));
        held.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY((answer += held.readAll()).contains("no such path"));
        QVERIFY(!spy.wait(3 * idleTimeout.count()));
        held.disconnectFromHost();
    }
    // Each connection comes before the idle time is up, a quarter of it apart.
    for (int index = 0; index < connectionsMeanwhile; ++index) {
        QTest::qWait(idleTimeout.count() / 4);
        QCOMPARE(spy.count(), 0);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(server.openConnections(), 1);
        client.abort();
        QTRY_COMPARE(server.openConnections(), 0);
    }
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(10 * idleTimeout.count()));
    QCOMPARE(spy.count(), 1);

    // Clients that come now wait in the queue for the service's next start.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(late.waitForConnected(5000));
    QVERIFY(!spy.wait(idleTimeout.count()));
    QCOMPARE(server.openConnections(), 0);
}

QTEST_MAIN(tst_SocketActivation)
#include "tst_socketactivation.moc"
