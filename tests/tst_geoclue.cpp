// The built program, unchanged, against the location service of a Debian
// desktop: GeoClue's own daemon and its demo agent, on a D-Bus bus of the
// test's own, fed by a satellite receiver that the test plays on a Unix
// socket. Qt loads its GeoClue plugin only outside QtTest runs, so only the
// real program shows how the two meet.
#include "loopbackserver.h"
#include "runprogram.h"
#include "testsupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <sys/prctl.h>

#include <csignal>
#include <unistd.h>

namespace {

const char geoclueDaemon[] = "/usr/libexec/geoclue";
const char geoclueAgent[] = "/usr/libexec/geoclue-2.0/demos/agent";
const char geoclueService[] = "org.freedesktop.GeoClue2";
const char systemConfiguration[] = "/etc/geoclue/geoclue.conf";
const char testBusName[] = "tst_geoclue";

// Debian's agents and NMEA source, the other sources off, and a section that
// allows the program, as a desktop without an agent would seem to need.
const char configurationAllowingMeridane[] = R"([agent]
whitelist=geoclue-demo-agent;gnome-shell

[network-nmea]
enable=true

[3g]
enable=false

[cdma]
enable=false

[modem-gps]
enable=false

[wifi]
enable=false

[compass]
enable=false

[meridane]
allowed=true
system=false
users=
)";

// A receiver reports once a second, as NMEA 0183 receivers do by default.
constexpr int reportInterval = 1000;
// GeoClue holds a request until an agent for the user appears, and Qt's
// D-Bus calls give up after 25 seconds.
constexpr int noAgentTimeout = 40 * 1000;
// Starting a daemon, connecting a client, a fix through D-Bus: well under a
// second each when healthy, much slower in the sanitizer build.
constexpr int serviceTimeout = 20 * 1000;
constexpr int stopTimeout = 10 * 1000;

// Where the receiver says it is, and how the program writes that place.
struct Place {
    double latitude;
    double longitude;
    const char *latitudeText;
    const char *longitudeText;
};
// Minutes with four decimals in the sentences give these degrees exactly
// enough for six significant digits.
const Place london{51.5074, -0.1278, "51.5074", "-0.1278"};
const Place sydney{-33.8688, 151.2093, "-33.8688", "151.209"};

QByteArray mapTarget(const Place &place)
{
    const QByteArray centre = QByteArray(place.latitudeText) + ',' + place.longitudeText;
    return "/maps/api/staticmap?center=" + centre +
        "&zoom=12&size=171x165&maptype=mobile&markers=color:red%7Clabel:Y%7C" + centre +
        "&sensor=false";
}

QByteArray sentence(const QByteArray &body)
{
    char checksum = 0;
    for (const char c : body)
        checksum ^= c;
    return '$' + body + '*' +
        QByteArray::number(uchar(checksum), 16).rightJustified(2, '0').toUpper() + "\r\n";
}

// ddmm.mmmm or dddmm.mmmm and the hemisphere letter.
QByteArray nmeaAngle(double degrees, int degreeDigits, char positive, char negative)
{
    const double magnitude = qAbs(degrees);
    const int whole = int(magnitude);
    const double minutes = (magnitude - whole) * 60.0;
    return QByteArray::number(whole).rightJustified(degreeDigits, '0') +
        QByteArray::number(minutes, 'f', 4).rightJustified(7, '0') + ',' +
        (degrees < 0 ? negative : positive);
}

// The two sentences GeoClue reads: GGA for the fix, RMC for the date.
QByteArray report(const Place &place, const QDateTime &now)
{
    const QByteArray time = now.toString(QStringLiteral("HHmmss.zzz")).left(9).toLatin1();
    const QByteArray date = now.toString(QStringLiteral("ddMMyy")).toLatin1();
    const QByteArray latitude = nmeaAngle(place.latitude, 2, 'N', 'S');
    const QByteArray longitude = nmeaAngle(place.longitude, 3, 'E', 'W');
    return sentence("GPGGA," + time + ',' + latitude + ',' + longitude +
                    ",1,08,0.9,35.0,M,47.0,M,,") +
        sentence("GPRMC," + time + ",A," + latitude + ',' + longitude + ",000.0,000.0," + date +
                 ",,");
}

// GeoClue would ask online services for Wi-Fi and IP positions: it runs in a
// network namespace of its own, which needs root, or else a user namespace
// in which the user is root.
QStringList netNamespace()
{
    if (::geteuid() == 0)
        return {QStringLiteral("--net")};
    return {QStringLiteral("--map-root-user"), QStringLiteral("--net")};
}

} // namespace

Q_DECLARE_METATYPE(Place)

// A satellite receiver on a Unix socket, as gps-share or socat offers one:
// GeoClue connects when a client starts and reads the sentences.
class NmeaReceiver : public QObject {
    Q_OBJECT

public:
    explicit NmeaReceiver(const QString &path)
    {
        if (!server.listen(path))
            qFatal("receiver: cannot listen on %s: %s", qPrintable(path),
                   qPrintable(server.errorString()));
        connect(&server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QObject::destroyed, this,
                        [this, socket] { sockets.removeOne(socket); });
                ++accepted;
                if (hangUp) {
                    hangUp = false;
                    socket->disconnectFromServer();
                    continue;
                }
                sockets.append(socket);
                send(socket);
            }
        });
        connect(&timer, &QTimer::timeout, this, [this] {
            for (QLocalSocket *socket : std::as_const(sockets))
                send(socket);
        });
        timer.start(reportInterval);
    }

    void moveTo(const Place &place) { here = place; }
    // A receiver without a fix yet: connected, and quiet.
    void setQuiet(bool quiet) { silent = quiet; }
    // As a relay does that loses its serial port, or is restarted.
    void hangUpNext() { hangUp = true; }
    int connections() const { return accepted; }

private:
    void send(QLocalSocket *socket)
    {
        if (!silent)
            socket->write(report(here, QDateTime::currentDateTimeUtc()));
    }

    // The list outlives the server, whose sockets leave it as they go.
    QList<QLocalSocket *> sockets;
    QLocalServer server;
    QTimer timer;
    Place here = london;
    bool silent = false;
    bool hangUp = false;
    int accepted = 0;
};

class tst_GeoClue : public QObject {
    Q_OBJECT

public:
    enum Missing { Daemon, Agent };
    Q_ENUM(Missing)

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void receiverSentencesCarryTheirChecksum();
    void fixesReachTheFieldsAndTheRequest_data();
    void fixesReachTheFieldsAndTheRequest();
    void missingServiceThenStarted_data();
    void missingServiceThenStarted();
    void agentComesWhileTheRequestWaits();
    void noSystemBus_data();
    void noSystemBus();
    void daemonLeavesWhileWaiting_data();
    void daemonLeavesWhileWaiting();
    void quickClicksWhileWaiting_data();
    void quickClicksWhileWaiting();
    void receiverHangsUp();
    void anotherProgramKeepsGeoClueRunning();

private:
    struct Child {
        QProcess process;
        QByteArray output;
    };

    [[nodiscard]] bool start(Child &child, const QString &program, const QStringList &arguments,
                             const QProcessEnvironment &environment);
    static void stop(Child &child);
    [[nodiscard]] bool startBus();
    [[nodiscard]] bool startDaemon(const QByteArray &configuration = {});
    [[nodiscard]] bool startAgent();
    [[nodiscard]] bool startOtherClient();
    [[nodiscard]] bool launch();
    [[nodiscard]] bool closeWindow();
    [[nodiscard]] bool clickButton(int clicks = 1);
    [[nodiscard]] bool expectFix(const Place &place, QSignalSpy &requests);
    QString fieldText(int y);
    QStringList tooltips();
    QSize tooltipSize(const QString &window);

    QProcessEnvironment serviceEnvironment() const;

    QHash<QString, QSize> tipSizes;
    QTemporaryDir *runtime = nullptr;
    QTemporaryDir *dataHome = nullptr;
    QString busAddress;
    NmeaReceiver *receiver = nullptr;
    LoopbackServer *mapServer = nullptr;
    Child bus;
    Child daemon;
    Child agent;
    Child program;
    QString window;
};

bool tst_GeoClue::start(Child &child, const QString &program, const QStringList &arguments,
                        const QProcessEnvironment &environment)
{
    child.output.clear();
    child.process.setProcessEnvironment(environment);
    child.process.setProcessChannelMode(QProcess::MergedChannels);
    child.process.disconnect(this);
    // Should this test crash or be killed at its time-out, what it started
    // goes with it.
    child.process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    connect(&child.process, &QProcess::readyReadStandardOutput, this,
            [&child] { child.output += child.process.readAllStandardOutput(); });
    child.process.start(program, arguments);
    return child.process.waitForStarted();
}

// By the process's own id: SIGTERM as a service manager sends it, SIGKILL
// for one that does not go.
void tst_GeoClue::stop(Child &child)
{
    if (child.process.state() == QProcess::NotRunning)
        return;
    child.process.terminate();
    if (!child.process.waitForFinished(stopTimeout)) {
        child.process.kill();
        child.process.waitForFinished(stopTimeout);
    }
    child.output += child.process.readAllStandardOutput();
}

QProcessEnvironment tst_GeoClue::serviceEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    // Nothing reaches the user's session bus either: Qt's accessibility and
    // the agent's notifications find the test's bus, with nobody on it.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    return environment;
}

bool tst_GeoClue::startBus()
{
    const QString config = runtime->filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // GeoClue's own policy for the system bus would want its "geoclue" user.
    file.write(TestSupport::privateBusConfiguration(busAddress));
    file.close();
    if (!start(bus, QStringLiteral("dbus-daemon"),
               {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                QStringLiteral("--config-file=") + config},
               QProcessEnvironment::systemEnvironment()))
        return false;
    // It prints its address once it listens.
    if (!QTest::qWaitFor([this] { return bus.output.contains('\n'); }, serviceTimeout) ||
        !bus.output.startsWith(busAddress.toUtf8())) {
        qWarning("dbus-daemon: %s", bus.output.constData());
        return false;
    }
    QDBusConnection connection = QDBusConnection::connectToBus(busAddress, testBusName);
    return connection.isConnected();
}

// With no configuration, the daemon reads the system's own. Debian's lets
// the demo agent in and has the NMEA source on, and the socket is named on
// the command line. Another configuration is laid over the system's file in
// a mount namespace of the daemon's own, so that the file stays as it is.
bool tst_GeoClue::startDaemon(const QByteArray &configuration)
{
    QProcessEnvironment environment = serviceEnvironment();
    // Its debug log says when an agent has come.
    environment.insert(QStringLiteral("G_MESSAGES_DEBUG"), QStringLiteral("Geoclue"));
    QStringList arguments = netNamespace();
    if (!configuration.isEmpty()) {
        const QString path = runtime->filePath(QStringLiteral("geoclue.conf"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(configuration) != configuration.size())
            return false;
        file.close();
        // The paths reach the shell as arguments, never as part of its script.
        arguments << QStringLiteral("--mount") << QStringLiteral("/bin/sh") << QStringLiteral("-c")
                  << QStringLiteral(R"(mount --bind -- "$1" "$2" && shift 2 && exec "$@")")
                  << QStringLiteral("sh") << path << QLatin1String(systemConfiguration);
    }
    arguments << QLatin1String(geoclueDaemon) << QStringLiteral("--timeout=0")
              << QStringLiteral("--nmea-socket") << runtime->filePath(QStringLiteral("nmea"));
    if (!start(daemon, QStringLiteral("unshare"), arguments, environment))
        return false;
    QDBusConnectionInterface *names = QDBusConnection(testBusName).interface();
    const bool serving = QTest::qWaitFor(
        [this, names] {
            return names->isServiceRegistered(QLatin1String(geoclueService)) ||
                daemon.process.state() == QProcess::NotRunning;
        },
        serviceTimeout);
    if (daemon.process.state() == QProcess::NotRunning) {
        qWarning("GeoClue's daemon ended at once:\n%s", daemon.output.constData());
        return false;
    }
    return serving;
}

bool tst_GeoClue::startAgent()
{
    const auto agents = [this] { return daemon.output.count("New agent for user ID"); };
    const qsizetype before = agents();
    if (!start(agent, QLatin1String(geoclueAgent), {}, serviceEnvironment()))
        return false;
    return QTest::qWaitFor([&] { return agents() > before; }, serviceTimeout) &&
        agent.process.state() == QProcess::Running;
}

// Another program that asks GeoClue for positions, as a weather applet
// does, on this test's own connection: GeoClue keeps its sources running and
// holds a current location when the program asks.
bool tst_GeoClue::startOtherClient()
{
    QDBusConnection connection(testBusName);
    const auto call = [&connection](const QString &path, const QString &interface,
                                    const QString &method, const QVariantList &arguments = {}) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QLatin1String(geoclueService), path, interface, method);
        message.setArguments(arguments);
        // The receiver, in this process, must be served meanwhile.
        return connection.call(message, QDBus::BlockWithGui, serviceTimeout);
    };
    const QDBusMessage created =
        call(QStringLiteral("/org/freedesktop/GeoClue2/Manager"),
             QStringLiteral("org.freedesktop.GeoClue2.Manager"), QStringLiteral("CreateClient"));
    if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty())
        return false;
    const QString client = created.arguments().first().value<QDBusObjectPath>().path();
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString clientInterface = QStringLiteral("org.freedesktop.GeoClue2.Client");
    const QDBusMessage named =
        call(client, properties, QStringLiteral("Set"),
             {clientInterface, QStringLiteral("DesktopId"),
              QVariant::fromValue(QDBusVariant(QStringLiteral("geoclue-demo-agent")))});
    const QDBusMessage exact = call(client, properties, QStringLiteral("Set"),
                                    {clientInterface, QStringLiteral("RequestedAccuracyLevel"),
                                     QVariant::fromValue(QDBusVariant(uint(8)))});
    const QDBusMessage started = call(client, clientInterface, QStringLiteral("Start"));
    for (const QDBusMessage &reply : {named, exact, started}) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qWarning("another client: %s", qPrintable(reply.errorMessage()));
            return false;
        }
    }
    return true;
}

bool tst_GeoClue::launch()
{
    QProcessEnvironment environment = serviceEnvironment();
    // Qt's own GeoClue plugin, never the tests' position module. QtTest marks
    // its own environment, and Qt skips that plugin wherever it sees the mark.
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    environment.remove(QStringLiteral("QT_QTESTLIB_RUNNING"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome->path());
    environment.insert(QStringLiteral("MERIDANE_MAP_HOST"), mapServer->hostAndPort());
    // The plugin's warnings tell a start it ignored, or a stop of a source
    // that was not running; its debug lines, what it has taken from GeoClue.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("qt.positioning.geoclue2.debug=true"));
    if (!start(program, QStringLiteral(MERIDANE_BINARY), {}, environment))
        return false;
    // Waits until the program has mapped a window of that title, and drawn it.
    return run(QStringLiteral("xdotool"),
               {"search", "--sync", "--onlyvisible", "--pid",
                QString::number(program.process.processId()), "--name", "^Meridane$"},
               &window) &&
        !window.isEmpty() && !window.contains(u'\n') && QTest::qWaitFor([this] {
               return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).size() ==
                   QSize(171, 165);
           });
}

bool tst_GeoClue::closeWindow()
{
    if (!run(QStringLiteral(CLOSEWINDOW_BINARY), {window}) ||
        !program.process.waitForFinished(serviceTimeout))
        return false;
    program.output += program.process.readAllStandardOutput();
    // The plugin warns of every stop of a source that was not running.
    if (program.output.contains("Already stopped")) {
        qWarning("the program stopped a source that was not running");
        return false;
    }
    return program.process.exitStatus() == QProcess::NormalExit && program.process.exitCode() == 0;
}

bool tst_GeoClue::clickButton(int clicks)
{
    // The pointer stays on the button: leaving it would hide a tooltip.
    // Repeated clicks come as quickly as a user's.
    return run(QStringLiteral("xdotool"),
               {"mousemove", "--window", window, "90", "101", "click", "--repeat",
                QString::number(clicks), "--delay", "30", "1"});
}

// The text of the field at that height, as the user copies it. A mark typed
// at its end first, and taken away after, lets an empty field copy too.
QString tst_GeoClue::fieldText(int y)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    if (!run(QStringLiteral("xdotool"),
             {"mousemove", "--window", window, "90", QString::number(y), "click", "1", "key", "End",
              "numbersign", "ctrl+a", "ctrl+c", "End", "BackSpace"}))
        return QStringLiteral("(no input)");
    if (!QTest::qWaitFor([clipboard] { return clipboard->text().endsWith(u'#'); }, serviceTimeout))
        return QStringLiteral("(nothing copied)");
    return clipboard->text().chopped(1);
}

bool tst_GeoClue::expectFix(const Place &place, QSignalSpy &requests)
{
    if (requests.isEmpty() && !requests.wait(serviceTimeout))
        return false;
    const QByteArray target = requests.takeFirst().first().toByteArray();
    if (target != mapTarget(place)) {
        qWarning("map request %s", target.constData());
        return false;
    }
    const QString latitude = fieldText(30);
    const QString longitude = fieldText(60);
    if (latitude != QLatin1String(place.latitudeText) ||
        longitude != QLatin1String(place.longitudeText)) {
        qWarning("fields show %s and %s", qPrintable(latitude), qPrintable(longitude));
        return false;
    }
    return true;
}

// The program's visible windows beside its main window: its tooltips.
QStringList tst_GeoClue::tooltips()
{
    QString found;
    run(QStringLiteral("xdotool"),
        {"search", "--onlyvisible", "--pid", QString::number(program.process.processId())}, &found);
    QStringList windows = found.split(u'\n', Qt::SkipEmptyParts);
    windows.removeAll(window);
    return windows;
}

QSize tst_GeoClue::tooltipSize(const QString &tip)
{
    QString shell;
    if (!run(QStringLiteral("xdotool"), {"getwindowgeometry", "--shell", tip}, &shell))
        return {};
    QSize size;
    for (const QString &line : shell.split(u'\n')) {
        if (line.startsWith(QLatin1String("WIDTH=")))
            size.setWidth(line.mid(6).toInt());
        else if (line.startsWith(QLatin1String("HEIGHT=")))
            size.setHeight(line.mid(7).toInt());
    }
    return size;
}

void tst_GeoClue::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // Where GeoClue cannot run, this test says so and fails: it never passes
    // without having seen the daemon.
    for (const char *path : {geoclueDaemon, geoclueAgent}) {
        if (!QFileInfo(QLatin1String(path)).isExecutable())
            QFAIL(qPrintable(QStringLiteral("%1 is missing: install geoclue-2.0 "
                                            "(scripts/install-deps test)")
                                 .arg(QLatin1String(path))));
    }
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral("unshare"), netNamespace() + QStringList{QStringLiteral("true")});
    if (!probe.waitForFinished(serviceTimeout) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0) {
        QFAIL(qPrintable(
            QStringLiteral("GeoClue runs here in a network namespace of its own, and 'unshare %1 "
                           "true' failed (%2): run the tests as root, or allow unprivileged user "
                           "namespaces")
                .arg(netNamespace().join(u' '),
                     QString::fromLocal8Bit(probe.readAll()).trimmed())));
    }

    // The tooltips the program can show, measured in this process with the
    // same Qt, style and fonts: a tooltip of the program is known by its size.
    for (const QString &text : {QStringLiteral("The location service is not available"),
                                QStringLiteral("The location service failed"),
                                QStringLiteral("The location service stopped"),
                                QStringLiteral("No position source is available")}) {
        QToolTip::showText(QPoint(100, 100), text);
        // The tooltip deletes itself once hidden.
        QPointer<QWidget> tip;
        QTRY_VERIFY((tip = [] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (widget->inherits("QTipLabel") && widget->isVisible())
                    return widget;
            }
            return static_cast<QWidget *>(nullptr);
        }()));
        tipSizes.insert(text, tip->size());
        QToolTip::hideText();
        QTRY_VERIFY(!tip || !tip->isVisible());
    }
    const QList<QSize> sizes = tipSizes.values();
    for (qsizetype i = 0; i < sizes.size(); ++i)
        QVERIFY(!sizes.mid(i + 1).contains(sizes.at(i)));
}

void tst_GeoClue::init()
{
    runtime = new QTemporaryDir;
    dataHome = new QTemporaryDir;
    QVERIFY(runtime->isValid() && dataHome->isValid());
    busAddress = QStringLiteral("unix:path=") + runtime->filePath(QStringLiteral("bus"));
    receiver = new NmeaReceiver(runtime->filePath(QStringLiteral("nmea")));
    mapServer = new LoopbackServer;
    window.clear();
    QVERIFY(startBus());
}

void tst_GeoClue::cleanup()
{
    stop(program);
    stop(agent);
    stop(daemon);
    QDBusConnection::disconnectFromBus(testBusName);
    stop(bus);
    if (QTest::currentTestFailed()) {
        qInfo("program:\n%s", program.output.right(4000).constData());
        qInfo("GeoClue:\n%s", daemon.output.right(8000).constData());
        qInfo("agent:\n%s", agent.output.right(2000).constData());
    }
    for (const Child *child : {&program, &agent, &daemon, &bus})
        QCOMPARE(child->process.state(), QProcess::NotRunning);
    delete mapServer;
    mapServer = nullptr;
    delete receiver;
    receiver = nullptr;
    delete dataHome;
    dataHome = nullptr;
    delete runtime;
    runtime = nullptr;
}

void tst_GeoClue::receiverSentencesCarryTheirChecksum()
{
    // The example of NMEA 0183's GGA sentence, as receivers' manuals give it.
    QCOMPARE(sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
             QByteArray("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"));
    // Angles in degrees and minutes, the time of day to the hundredth, the date.
    QCOMPARE(report(sydney, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC)),
             QByteArray("$GPGGA,050607.89,3352.1280,S,15112.5580,E,1,08,0.9,35.0,M,47.0,M,,*42\r\n"
                        "$GPRMC,050607.89,A,3352.1280,S,15112.5580,E,000.0,000.0,040326,,*2A\r\n"));
}

void tst_GeoClue::fixesReachTheFieldsAndTheRequest_data()
{
    // One list per run of the program, one place per click: where the
    // receiver is at that click, and so what the program must show.
    QTest::addColumn<QList<QList<Place>>>("runs");

    QTest::newRow("a fix from the receiver") << QList<QList<Place>>{{london}};
    QTest::newRow("a second click after the receiver moved")
        << QList<QList<Place>>{{london, sydney}};
    // The plugin replays the last run's fix from its file at once.
    QTest::newRow("a new run with the last run's fix in its file")
        << QList<QList<Place>>{{london}, {sydney}};
}

void tst_GeoClue::fixesReachTheFieldsAndTheRequest()
{
    QFETCH(QList<QList<Place>>, runs);

    QVERIFY(startDaemon());
    QVERIFY(startAgent());
    const QString lastFix = dataHome->filePath(QStringLiteral("qtposition-geoclue2"));
    for (const QList<Place> &clicks : runs) {
        QVERIFY(launch());
        for (const Place &place : clicks) {
            receiver->moveTo(place);
            mapServer->enqueue(LoopbackServer::response(
                200,
                TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
            QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
            QElapsedTimer clicked;
            clicked.start();
            QVERIFY(clickButton());
            QVERIFY(requests.wait(serviceTimeout));
            qInfo("map request %lld ms after the click", clicked.elapsed());
            QVERIFY(expectFix(place, requests));
        }
        QVERIFY(closeWindow());
        // The plugin saves the last fix when the program ends.
        QVERIFY(QFile::exists(lastFix));
    }
    QCOMPARE(mapServer->targets().size(), [&runs] {
        qsizetype clicks = 0;
        for (const QList<Place> &run : runs)
            clicks += run.size();
        return clicks;
    }());
}

void tst_GeoClue::missingServiceThenStarted_data()
{
    QTest::addColumn<Missing>("missing");
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<int>("tooltipTimeout");

    // Qt's plugin finds no one on the bus at once.
    QTest::newRow("no daemon on the bus") << Daemon << QByteArray() << serviceTimeout;
    // GeoClue holds the request until Qt's call times out. The agent starts
    // only after the tooltip: one that comes earlier lets the request through.
    QTest::newRow("no agent for the user") << Agent << QByteArray() << noAgentTimeout;
    QTest::newRow("no agent, and a section in GeoClue's configuration that allows the program")
        << Agent << QByteArray(configurationAllowingMeridane) << noAgentTimeout;
}

void tst_GeoClue::missingServiceThenStarted()
{
    QFETCH(Missing, missing);
    QFETCH(QByteArray, configuration);
    QFETCH(int, tooltipTimeout);

    if (missing == Agent)
        QVERIFY(startDaemon(configuration));
    QVERIFY(launch());
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    QElapsedTimer clicked;
    clicked.start();
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(!tooltips().isEmpty(), tooltipTimeout);
    qInfo("tooltip %lld ms after the click", clicked.elapsed());
    QCOMPARE(tooltipSize(tooltips().first()),
             tipSizes.value(QStringLiteral("The location service is not available")));
    QVERIFY(requests.isEmpty());

    if (missing == Daemon)
        QVERIFY(startDaemon());
    QVERIFY(startAgent());
    receiver->moveTo(sydney);
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    clicked.restart();
    QVERIFY(clickButton());
    QVERIFY(requests.wait(serviceTimeout));
    qInfo("with the service started, map request %lld ms after the click", clicked.elapsed());
    QVERIFY(expectFix(sydney, requests));
    QVERIFY(closeWindow());
    // GeoClue read the configuration that the row gave it.
    QCOMPARE(daemon.output.contains("'meridane' not in configuration"), configuration.isEmpty());
}

void tst_GeoClue::agentComesWhileTheRequestWaits()
{
    QVERIFY(startDaemon());
    QVERIFY(launch());
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.output.contains("waiting for agent"), serviceTimeout);
    QVERIFY(startAgent());
    QVERIFY(expectFix(london, requests));
    QVERIFY(tooltips().isEmpty());
    QVERIFY(closeWindow());
}

void tst_GeoClue::noSystemBus_data()
{
    QTest::addColumn<bool>("busStopped");

    // As in a container, a chroot or WSL without a system D-Bus.
    QTest::newRow("no bus behind the address") << true;
    QTest::newRow("DBUS_SYSTEM_BUS_ADDRESS naming no socket") << false;
}

// Without a system bus Qt's GeoClue plugin is still the default source, and
// would wait for ever: the program says at once that the location service
// is not available, keeps its fields, asks for no map, and says so again at
// the next click.
void tst_GeoClue::noSystemBus()
{
    QFETCH(bool, busStopped);

    if (busStopped) {
        QDBusConnection::disconnectFromBus(testBusName);
        stop(bus);
    } else {
        busAddress = QStringLiteral("unix:path=") + runtime->filePath(QStringLiteral("no-bus"));
    }
    QVERIFY(launch());
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    for (int click = 0; click < 2; ++click) {
        QVERIFY(clickButton());
        QTRY_VERIFY_WITH_TIMEOUT(!tooltips().isEmpty(), serviceTimeout);
        QCOMPARE(tooltipSize(tooltips().first()),
                 tipSizes.value(QStringLiteral("The location service is not available")));
        // The pointer leaves the button, and the tooltip goes.
        QVERIFY(run(QStringLiteral("xdotool"), {"mousemove", "--window", window, "5", "160"}));
        QTRY_VERIFY_WITH_TIMEOUT(tooltips().isEmpty(), serviceTimeout);
    }
    QCOMPARE(fieldText(30), QString());
    QCOMPARE(fieldText(60), QString());
    QVERIFY(requests.isEmpty());
    QVERIFY(closeWindow());
    // Nothing was asked of the plugin that could not answer.
    QVERIFY2(!program.output.contains("Starting updates"), program.output.constData());
}

void tst_GeoClue::daemonLeavesWhileWaiting_data()
{
    QTest::addColumn<bool>("killed");
    QTest::addColumn<bool>("clickWhileAway");

    // As systemctl stops it, for a restart or an upgrade.
    QTest::newRow("stopped, then started again") << false << false;
    QTest::newRow("killed, then started again") << true << false;
    // The tests' bus starts no service on demand, as the system bus would.
    QTest::newRow("stopped, and a click while it is away") << false << true;
}

void tst_GeoClue::daemonLeavesWhileWaiting()
{
    QFETCH(bool, killed);
    QFETCH(bool, clickWhileAway);

    const QRgb green = qRgb(90, 160, 90);
    const auto mapPixel = [this] {
        return QGuiApplication::primaryScreen()
            ->grabWindow(window.toULongLong())
            .toImage()
            .pixel(5, 5);
    };
    QVERIFY(startDaemon());
    QVERIFY(startAgent());
    QVERIFY(launch());
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, green), "PNG")));
    QVERIFY(clickButton());
    QVERIFY(expectFix(london, requests));
    QTRY_COMPARE(mapPixel(), green);

    // GeoClue restarted while the program is idle: nothing to tell. The new
    // daemon holds no location: were it killed while the program reads the
    // one it held, Qt's plugin would take the unread location for 0, 0.
    stop(daemon);
    QVERIFY(startDaemon());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.output.contains("New agent for user ID"), serviceTimeout);
    QVERIFY(tooltips().isEmpty());

    // GeoClue has nothing yet, and has started its satellite source for the
    // program's second request.
    receiver->setQuiet(true);
    receiver->moveTo(sydney);
    const int connections = receiver->connections();
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(receiver->connections() > connections, serviceTimeout);
    if (killed) {
        daemon.process.kill();
        QVERIFY(daemon.process.waitForFinished(stopTimeout));
    } else {
        stop(daemon);
    }

    // The program tells, and keeps what it showed.
    QTRY_VERIFY_WITH_TIMEOUT(!tooltips().isEmpty(), serviceTimeout);
    QCOMPARE(tooltipSize(tooltips().first()),
             tipSizes.value(QStringLiteral("The location service stopped")));
    QCOMPARE(fieldText(30), QLatin1String(london.latitudeText));
    QCOMPARE(fieldText(60), QLatin1String(london.longitudeText));
    QCOMPARE(mapPixel(), green);
    QVERIFY(requests.isEmpty());

    if (clickWhileAway) {
        QVERIFY(clickButton());
        QTRY_VERIFY_WITH_TIMEOUT(
            !tooltips().isEmpty() &&
                tooltipSize(tooltips().first()) ==
                    tipSizes.value(QStringLiteral("The location service is not available")),
            serviceTimeout);
        QVERIFY(requests.isEmpty());
    }

    // Once the service is back, the next click gets the fix. The agent
    // stayed, and registers again with the new daemon by itself.
    receiver->setQuiet(false);
    QVERIFY(startDaemon());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.output.contains("New agent for user ID"), serviceTimeout);
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, green), "PNG")));
    QVERIFY(clickButton());
    QVERIFY(expectFix(sydney, requests));
    QVERIFY(closeWindow());
}

void tst_GeoClue::quickClicksWhileWaiting_data()
{
    QTest::addColumn<int>("clicks");

    QTest::newRow("two clicks") << 2;
    QTest::newRow("five clicks") << 5;
}

void tst_GeoClue::quickClicksWhileWaiting()
{
    QFETCH(int, clicks);

    receiver->setQuiet(true);
    QVERIFY(startDaemon());
    QVERIFY(startAgent());
    QVERIFY(launch());
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    // The first click's request waits at GeoClue, which has started its
    // satellite source for it; the others come while it waits.
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(receiver->connections() > 0, serviceTimeout);
    QVERIFY(clickButton(clicks - 1));
    // Each click that the plugin ignored, it names; a crash ends the wait too.
    QTRY_VERIFY_WITH_TIMEOUT(program.output.count("Already running") == clicks - 1 ||
                                 program.process.state() == QProcess::NotRunning,
                             serviceTimeout);
    QCOMPARE(program.process.state(), QProcess::Running);

    receiver->setQuiet(false);
    QVERIFY(expectFix(london, requests));
    QVERIFY(tooltips().isEmpty());
    QVERIFY(closeWindow());
    QCOMPARE(mapServer->targets().size(), 1);
}

void tst_GeoClue::receiverHangsUp()
{
    receiver->hangUpNext();
    QVERIFY(startDaemon());
    QVERIFY(startAgent());
    QVERIFY(launch());
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(
        daemon.output.contains("Available accuracy level from GClueNMEASource: 0"), serviceTimeout);
    QVERIFY(closeWindow());

    // GeoClue has dropped the socket for good: a new run of the program
    // waits, and GeoClue never connects to the receiver again.
    QVERIFY(launch());
    const int connections = receiver->connections();
    QVERIFY(clickButton());
    QTRY_VERIFY_WITH_TIMEOUT(
        daemon.output.contains("Not starting GClueNMEASource (accuracy level: 0)"), serviceTimeout);
    QCOMPARE(receiver->connections(), connections);
    QVERIFY(tooltips().isEmpty());
    QVERIFY(requests.isEmpty());

    // GeoClue restarted while the program waits: the program says so, and
    // its next click gets the fix. The agent stays, and registers again with
    // the new daemon by itself.
    stop(daemon);
    QTRY_VERIFY_WITH_TIMEOUT(!tooltips().isEmpty(), serviceTimeout);
    QCOMPARE(tooltipSize(tooltips().first()),
             tipSizes.value(QStringLiteral("The location service stopped")));
    QVERIFY(startDaemon());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.output.contains("New agent for user ID"), serviceTimeout);
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    QVERIFY(clickButton());
    QVERIFY(expectFix(london, requests));
    QVERIFY(closeWindow());
}

void tst_GeoClue::anotherProgramKeepsGeoClueRunning()
{
    QVERIFY(startDaemon());
    QVERIFY(startAgent());
    QVERIFY(startOtherClient());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.output.contains("New location available"), serviceTimeout);
    QVERIFY(launch());
    mapServer->enqueue(LoopbackServer::response(
        200, TestSupport::encode(TestSupport::solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    QSignalSpy requests(mapServer, &LoopbackServer::requestReceived);
    QVERIFY(clickButton());
    QVERIFY(expectFix(london, requests));

    // GeoClue answers at once with the location it holds, by its signal and
    // again in its answer to the start: the plugin delivers that fix twice.
    // The second changes nothing, and the source is stopped once.
    QTRY_VERIFY_WITH_TIMEOUT(program.output.contains("Client successfully started"),
                             serviceTimeout);
    QVERIFY(program.output.count("New position:") >= 2);
    QVERIFY(!requests.wait(1000));
    QVERIFY(requests.isEmpty());
    QVERIFY(tooltips().isEmpty());
    QVERIFY(closeWindow());
    QCOMPARE(mapServer->targets().size(), 1);
}

QTEST_MAIN(tst_GeoClue)
#include "tst_geoclue.moc"
