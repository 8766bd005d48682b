/*
 * Drives a MainWindow with a test position source and a loopback HTTP server, and checks how a
 * click on the button turns into a fix, two coordinate texts and one map request. init() gives
 * each test a new server and window. Many tests then call targetForFix(), which clicks, sends a
 * fix and returns the request target for comparison with mapTarget(). Static settings in
 * TestPositionPlugin decide how the source behaves, so a test sets them before the click they are
 * meant to affect. Where a D-Bus daemon is configured, one private bus serves the whole run, so
 * that a test can make the location service leave and return.
 */
#include "loopbackserver.h"
#include "mainwindow.h"
#include "testpositionplugin.h"
#include "testsupport.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QNetworkProxy>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <sys/prctl.h>

#include <csignal>
#include <memory>

using namespace TestSupport;

namespace {

// The bus name that locationServiceLeaves() registers and gives up. Its watcher reports changes in
// who owns this name.
const char geoclueService[] = "org.freedesktop.GeoClue2";
// Key of a named QDBusConnection. Qt keeps such connections in a process-wide table, so the test
// can open, use and close the same one by this name without holding an object.
const char serviceConnection[] = "the location service";

// The request target as it stands on the wire: QUrl sends the marker
// separators "|" percent-encoded.
QByteArray mapTarget(const QString &latitude, const QString &longitude, const QSize &size)
{
    // The four arguments fill the four lowest place markers, %1 to %4, so the %7 in "%7C" stays as
    // text; a fifth argument would replace it. %1 and %2 each occur twice, which puts the same
    // position in the centre and in the marker: "5" and "6" give center=5,6 and Y%7C5,6.
    return QStringLiteral("/maps/api/staticmap?center=%1,%2&zoom=12&size=%3x%4&maptype=mobile"
                          "&markers=color:red%7Clabel:Y%7C%1,%2&sensor=false")
        .arg(latitude, longitude, QString::number(size.width()), QString::number(size.height()))
        .toLatin1();
}

} // namespace

// Qt Test runs the private slots as tests. It calls initTestCase() and cleanupTestCase() once, and
// init() and cleanup() around each data row, so rows share the bus but not the window or the
// server. A slot named x_data() supplies the rows for x().
class tst_Position : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void coordinateText_data();
    void coordinateText();
    void sizeAtTheMomentOfTheFix_data();
    void sizeAtTheMomentOfTheFix();
    void clicksBeforeTheFirstFix_data();
    void clicksBeforeTheFirstFix();
    void clickAfterAFix();
    void sameFixTwiceIsTakenOnce();
    void stoppedSourceIsNotStoppedAgain_data();
    void stoppedSourceIsNotStoppedAgain();
    void locationServiceLeaves_data();
    void locationServiceLeaves();
    void invalidFixIsIgnored_data();
    void invalidFixIsIgnored();
    void noPositionSource();
    void fixFromAnotherThread();
    void fixQueuedWhenTheSourceWentAway();
    void firstFixAfterTheStart_data();
    void firstFixAfterTheStart();
    void newPositionOnTheNextClick_data();
    void newPositionOnTheNextClick();
    void preferredMethodsSetOnceOnTheSource();
    void errorStopsAndTells_data();
    void errorStopsAndTells();
    void errorWhileCreatingTheSource_data();
    void errorWhileCreatingTheSource();
    void mapHostSetting_data();
    void mapHostSetting();

private:
    // Sends one fix through a started source and waits for the request it causes.
    QByteArray targetForFix(double latitude, double longitude, QRgb mapColour = qRgb(90, 160, 90));

    // Declared before the window, so that it is destroyed after it; cleanup() keeps the same order
    // explicitly.
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<MainWindow> window;
    // Holds the bus socket and the daemon's configuration. It is declared before the process, so
    // the folder is removed only after the process object has gone.
    QTemporaryDir busFolder;
    // Kept beyond initTestCase() because locationServiceLeaves() opens a further connection to the
    // same bus.
    QString busAddress;
    // Stays in the NotRunning state when no daemon is compiled in, and cleanupTestCase() relies on
    // that.
    QProcess bus;
};

void tst_Position::initTestCase()
{
    // The window watches GeoClue on the system bus. Here that is a bus of
    // this test's own, named before anything in this process connects, so
    // that nothing reaches the machine's.
    QVERIFY(busFolder.isValid());
    busAddress = QStringLiteral("unix:path=") + busFolder.filePath(QStringLiteral("bus"));
    // Set even when the daemon below is compiled out. The address then names a socket in the
    // temporary folder that nobody listens on, and locationServiceLeaves() skips itself.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
#ifdef DBUS_DAEMON_BINARY
    const QString config = busFolder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(privateBusConfiguration(busAddress));
    file.close();
    // Runs in the child between fork and exec. The kernel then kills the daemon when its parent
    // dies, so a test that crashes before cleanupTestCase() leaves no daemon behind.
    bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // With --nofork the daemon remains the direct child of this process. state(), terminate() and
    // waitForFinished() therefore act on the daemon itself, and the death signal set above stays
    // in force, which a further fork would clear.
    bus.start(QStringLiteral(DBUS_DAEMON_BINARY),
              {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
               QStringLiteral("--config-file=") + config});
    QVERIFY(bus.waitForStarted());
    // It prints its address once it listens.
    QByteArray printed;
    // Output can come in pieces, so it is collected until a whole line is there. Waiting for the
    // process to start is not enough, because the socket may not accept connections yet.
    QVERIFY(QTest::qWaitFor([&] {
        printed += bus.readAllStandardOutput();
        return printed.contains('\n');
    }));
    // Only the beginning is compared, since the printed line holds more than the configured
    // address, at the least its newline.
    QVERIFY2(printed.startsWith(busAddress.toUtf8()), printed);
#endif
}

void tst_Position::cleanupTestCase()
{
    // Covers both a build without the daemon and a daemon that failed to start.
    if (bus.state() == QProcess::NotRunning)
        return;
    bus.terminate();
    // Waiting here lets the daemon end before the QProcess and the folder with its socket are
    // destroyed.
    QVERIFY(bus.waitForFinished());
}

void tst_Position::init()
{
    // The plugin's settings and counters are static and would otherwise carry over from the test
    // before.
    TestPositionPlugin::reset();
    QToolTip::hideText();
    // hideText() takes effect after a short delay. Without this wait a tip from an earlier test
    // could still be up and satisfy, or spoil, a check in the next one.
    QTRY_COMPARE(QToolTip::text(), QString());
    server = std::make_unique<LoopbackServer>();
    // Set anew for each test, because each test has its own server.
    qputenv("MERIDANE_MAP_HOST", server->hostAndPort().toUtf8());
    window = std::make_unique<MainWindow>(nullptr);
}

void tst_Position::cleanup()
{
    // The window stops only a source that runs: Qt's GeoClue plugin warns
    // about any other.
    QCOMPARE(TestPositionPlugin::stopsWhileStopped, 0);
    // The window goes before the server, so that it does not outlive the server it sends requests
    // to.
    window.reset();
    server.reset();
    // The default locale and the application proxy belong to the whole process. coordinateText()
    // changes the first and mapHostSetting() the second, so both are put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::c());
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Each call clicks the button once, so start counts rise with it. It returns the first request
// target seen, for example one with center=5,6 for a fix at 5, 6. The QVERIFY macros return
// without a value and cannot be used here; a failure is returned as a short text instead, which
// then shows up in the caller's comparison.
QByteArray tst_Position::targetForFix(double latitude, double longitude, QRgb mapColour)
{
    TestPositionSource *source = clickForSource(*window);
    if (!source)
        return "no source";
    // A map comes, so that no tooltip about a missing one hides those that
    // the tests look for.
    server->enqueue(LoopbackServer::response(200, encode(solidImage(171, 165, mapColour), "PNG")));
    // Created before the fix is sent, so that a request cannot slip past before anyone listens.
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFix(TestPositionSource::fix(latitude, longitude));
    if (!requests.wait())
        return "no request";
    // The first argument of the first emission: the request target.
    return requests.first().first().toByteArray();
}

// The expected texts have six significant digits and no trailing zeros, as printf's %g writes
// them. Leading zeros do not count: -0.1277583 becomes -0.127758, while 151.2092955 keeps only
// three decimals as 151.209. Below 0.0001 the exponent form takes over, so 0.00009 becomes 9e-05.
void tst_Position::coordinateText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QString>("latitudeText");
    QTest::addColumn<QString>("longitudeText");

    struct Row {
        const char *name;
        double latitude, longitude;
        const char *latitudeText, *longitudeText;
    };
    const Row rows[] = {
        {"six significant digits, west", 51.5073509, -0.1277583, "51.5074", "-0.127758"},
        {"six significant digits, south east", -33.8688197, 151.2092955, "-33.8688", "151.209"},
        {"decimals follow the magnitude", 48.858093, 2.294694, "48.8581", "2.29469"},
        {"rounding carries into a further digit", -89.99999999, 179.9999996, "-90", "180"},
        {"whole numbers have no point", 90, -180, "90", "-180"},
        {"whole number given as a double", 45.0, 7.5, "45", "7.5"},
        {"zero", 0, 0, "0", "0"},
        {"exponent form below 0.0001", 0.00009, -0.00001234, "9e-05", "-1.234e-05"},
        {"exponent form is rounded too", 0.00005, -0.0000123456789, "5e-05", "-1.23457e-05"},
        {"0.0001 is still fixed", 0.0001, -0.0001, "0.0001", "-0.0001"},
    };
    // Each row runs under both locales with the same expected texts. German writes a decimal
    // comma, which would break the request, where a comma separates latitude from longitude.
    for (const char *locale : {"C", "de_DE"}) {
        for (const Row &row : rows) {
            QTest::addRow("%s, %s", row.name, locale)
                << QString::fromLatin1(locale) << row.latitude << row.longitude
                << QString::fromLatin1(row.latitudeText) << QString::fromLatin1(row.longitudeText);
        }
    }
}

void tst_Position::coordinateText()
{
    QFETCH(QString, locale);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QString, latitudeText);
    QFETCH(QString, longitudeText);

    // A locale that writes decimal commas changes nothing.
    QLocale::setDefault(QLocale(locale));
    const QByteArray target = targetForFix(latitude, longitude);

    QCOMPARE(latitudeField(*window)->text(), latitudeText);
    QCOMPARE(longitudeField(*window)->text(), longitudeText);
    // The request carries the same rounded texts as the fields, not the full precision of the fix.
    QCOMPARE(target, mapTarget(latitudeText, longitudeText, QSize(171, 165)));
    QCOMPARE(server->targets().size(), 1);
}

void tst_Position::sizeAtTheMomentOfTheFix_data()
{
    QTest::addColumn<QSize>("resizeTo");
    QTest::addColumn<QByteArray>("size");

    // An invalid QSize means that the window is not resized. The 171x165 expected here is the size
    // that the other tests pass to mapTarget().
    QTest::newRow("the form's size") << QSize() << QByteArray("size=171x165");
    QTest::newRow("resized before the fix") << QSize(400, 300) << QByteArray("size=400x300");
    QTest::newRow("resized to a sliver") << QSize(1, 2000) << QByteArray("size=1x2000");
}

// Checks that the request takes the window's size when the fix comes, not the size it had when it
// was built.
void tst_Position::sizeAtTheMomentOfTheFix()
{
    QFETCH(QSize, resizeTo);
    QFETCH(QByteArray, size);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (resizeTo.isValid()) {
        window->resize(resizeTo);
        // The window system may apply a resize later, so the fix must wait until the new size is
        // in force.
        QTRY_COMPARE(window->size(), resizeTo);
    }
    const QByteArray target = targetForFix(1, 2);
    // The ampersands on both sides make the match exact: without them, size=1x2000 would also be
    // found in size=1x20001.
    QVERIFY2(target.contains("&" + size + "&"), target);

    // Resizing afterwards asks for nothing new.
    window->resize(window->size() + QSize(50, 50));
    // Nothing signals that a request did not happen, so the test gives a late one some time to
    // arrive before it counts.
    QTest::qWait(100);
    QCOMPARE(server->targets().size(), 1);
}

void tst_Position::clicksBeforeTheFirstFix_data()
{
    QTest::addColumn<int>("clicks");

    QTest::newRow("two clicks") << 2;
    QTest::newRow("three clicks") << 3;
    QTest::newRow("five clicks") << 5;
}

// Clicks several times with no fix in between. All clicks must share one source and one run of it,
// and the single fix that follows must have a single effect.
void tst_Position::clicksBeforeTheFirstFix()
{
    QFETCH(int, clicks);

    for (int click = 0; click < clicks; ++click)
        QTest::mouseClick(button(*window), Qt::LeftButton);
    // Counts by the base class, so that a second source of any type would be noticed.
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 1);
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->parent(), window.get());
    // startCount() rises with each click, while startsTaken() counts only starts that took effect.
    // Five clicks give 5 and 1.
    QCOMPARE(source->startCount(), clicks);
    // Never stopped and started again while the request waits: Qt's GeoClue
    // plugin would use a client that its own stop has deleted.
    QCOMPARE(source->startsTaken(), 1);
    QCOMPARE(source->stopCount(), 0);

    // One connection however often it was started: one fix has one effect.
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFix(TestPositionSource::fix(12.5, 13.5));
    QVERIFY(requests.wait());
    // A second connection to the source's signal would cause a second request; this leaves time
    // for it to show.
    QTest::qWait(100);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("12.5"));
}

// Runs two complete rounds of click, fix and stop on one window. The source must be the same
// object in both, with its start and stop counts going from 1 to 2.
void tst_Position::clickAfterAFix()
{
    QCOMPARE(targetForFix(10, 20), mapTarget("10", "20", QSize(171, 165)));
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->startCount(), 1);
    QCOMPARE(source->stopCount(), 1);

    QCOMPARE(targetForFix(-30, -40), mapTarget("-30", "-40", QSize(171, 165)));
    QCOMPARE(window->findChild<TestPositionSource *>(), source);
    QCOMPARE(source->startCount(), 2);
    QCOMPARE(source->stopCount(), 2);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("-30"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("-40"));
    QCOMPARE(server->targets().size(), 2);
}

void tst_Position::sameFixTwiceIsTakenOnce()
{
    // Qt's GeoClue back end delivers one fix twice where GeoClue holds a
    // current one when asked: from the service's signal, and again from the
    // answer to its start.
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    server->enqueue(
        LoopbackServer::response(200, encode(solidImage(171, 165, qRgb(90, 160, 90)), "PNG")));
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    // One object is sent twice, so that place and time stamp are both equal. Two separate calls to
    // fix() would not guarantee that.
    const QGeoPositionInfo fix = TestPositionSource::fix(5, 6);
    source->sendFix(fix);
    QVERIFY(requests.wait());
    source->sendFix(fix);
    // Here success means that the wait runs out: no further request within 300 ms.
    QVERIFY(!requests.wait(300));
    QCOMPARE(server->targets().size(), 1);
    QCOMPARE(source->stopCount(), 1);

    // The next click takes the next fix, in the same place or not.
    QCOMPARE(targetForFix(5, 6), mapTarget("5", "6", QSize(171, 165)));
    QCOMPARE(source->stopCount(), 2);
}

// Both rows reach a source that the first fix has already stopped, once with another fix and once
// with an error.
void tst_Position::stoppedSourceIsNotStoppedAgain_data()
{
    QTest::addColumn<bool>("error");

    // GeoClue's plugin delivers a fix twice where the service already had
    // one: once from the start's answer, once from the service's signal.
    QTest::newRow("a further fix") << false;
    QTest::newRow("an error") << true;
}

// Unlike sameFixTwiceIsTakenOnce(), the further fix is at another place. It must be shown and
// requested, but it must not cause a second stop.
void tst_Position::stoppedSourceIsNotStoppedAgain()
{
    QFETCH(bool, error);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(targetForFix(5, 6), mapTarget("5", "6", QSize(171, 165)));
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->stopCount(), 1);

    if (error) {
        source->failWith(QGeoPositionInfoSource::AccessError);
        QCOMPARE(QToolTip::text(), QStringLiteral("The location service is not available"));
    } else {
        // Shown and asked for, as every valid fix is.
        QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
        source->sendFix(TestPositionSource::fix(5.5, 6.5));
        QVERIFY(requests.wait());
        QCOMPARE(latitudeField(*window)->text(), QStringLiteral("5.5"));
    }
    // Still the one stop from the first fix, whichever branch ran.
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(TestPositionPlugin::stopsWhileStopped, 0);

    // The next click starts it again, and its fix stops it once.
    QCOMPARE(targetForFix(7, 8), mapTarget("7", "8", QSize(171, 165)));
    // The click inside targetForFix() is the second start that takes effect; the late fix or error
    // did not restart the source.
    QCOMPARE(source->startsTaken(), 2);
    QCOMPARE(source->stopCount(), 2);
}

// "waiting" means that a second click is still without its fix when the service leaves. "killed"
// closes the service's connection instead of only giving up the name. "clickWhileAway" goes with
// "waiting", since the test expects a new source for that click.
void tst_Position::locationServiceLeaves_data()
{
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<bool>("killed");
    QTest::addColumn<bool>("clickWhileAway");

    QTest::newRow("it quits while the request waits") << true << false << false;
    QTest::newRow("it is killed while the request waits") << true << true << false;
    QTest::newRow("it quits while the request waits, and a click comes while it is away")
        << true << false << true;
    QTest::newRow("it quits after the fix: the source stays, and nothing is said")
        << false << false << false;
    QTest::newRow("it is killed after the fix") << false << true << false;
}

// One round with a red map comes first, then the service leaves, then it returns for a round with
// a blue map. If a request was waiting, the window must say so and drop the source; if not, it
// must keep the source and stay silent.
void tst_Position::locationServiceLeaves()
{
#ifndef DBUS_DAEMON_BINARY
    QSKIP("needs dbus-daemon (Debian's dbus-daemon package)");
#endif
    QFETCH(bool, waiting);
    QFETCH(bool, killed);
    QFETCH(bool, clickWhileAway);

    const QRgb red = qRgb(220, 20, 30);
    const QRgb blue = qRgb(20, 40, 210);
    // Samples one pixel of the window. The maps are solid red and solid blue, so this tells which
    // of them is on display.
    const auto picture = [this] { return window->grab().toImage().pixel(5, 5); };

    // The stand-in for GeoClue's daemon: a connection that owns its name.
    // No handle on it is kept, which would keep it open.
    TestPositionPlugin::asGeoClue = true;
    // Used for the first start and for the return. After unregisterService() the named connection
    // is still open and connectToBus() hands it out again; after disconnectFromBus() it opens a
    // new one.
    const auto serve = [this] {
        return QDBusConnection::connectToBus(busAddress, serviceConnection)
            .registerService(QLatin1String(geoclueService));
    };
    QVERIFY(serve());
    // On the window's own connection: once this watcher has heard of a
    // change, the window's has been told of it too.
    QDBusServiceWatcher heard(QLatin1String(geoclueService), QDBusConnection::systemBus(),
                              QDBusServiceWatcher::WatchForOwnerChange);
    QSignalSpy changes(&heard, &QDBusServiceWatcher::serviceOwnerChanged);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(targetForFix(5, 6, red), mapTarget("5", "6", QSize(171, 165)));
    // A QPointer turns null when the source is deleted, which lets the test observe that the
    // window dropped it.
    QPointer<TestPositionSource> first = window->findChild<TestPositionSource *>();
    QVERIFY(first);
    QCOMPARE(first->sourceName(), QStringLiteral("geoclue2"));
    QTRY_COMPARE(picture(), red);
    if (waiting) {
        QTest::mouseClick(button(*window), Qt::LeftButton);
        QVERIFY(first->isRunning());
    }
    // Taken after the optional click. It matters in the rows without a waiting request, where it
    // is 1 and the round after the return makes it 2.
    const int starts = first->startsTaken();

    // Closing the connection makes the daemon release the name, as when a process dies.
    // Unregistering gives up the name while the connection stays open. Both reach the watcher as a
    // change of owner.
    if (killed)
        QDBusConnection::disconnectFromBus(serviceConnection);
    else
        QVERIFY(
            QDBusConnection(serviceConnection).unregisterService(QLatin1String(geoclueService)));
    QVERIFY(changes.wait());
    if (waiting) {
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("The location service stopped"));
        // Dropped, never asked to start again: the next click makes another.
        QTRY_VERIFY(!first);
        QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 0);
    }
    // Losing the service must not clear what the last fix left on display.
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("5"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("6"));
    QCOMPARE(picture(), red);

    if (clickWhileAway) {
        // Qt's plugin finds no one on the bus, and says so.
        TestPositionPlugin::serviceError = QGeoPositionInfoSource::AccessError;
        // The source from before has been dropped, so this click creates a new one.
        TestPositionSource *away = clickForSource(*window);
        QVERIFY(away);
        // Waits until the source has delivered what its start queued, here the error, before the
        // tip and the running state are checked.
        QTRY_VERIFY(!away->hasQueued());
        QCOMPARE(QToolTip::text(), QStringLiteral("The location service is not available"));
        QVERIFY(!away->isRunning());
        // Cleared before the service returns, because the setting would make the next start fail
        // as well.
        TestPositionPlugin::serviceError = QGeoPositionInfoSource::NoError;
    }

    // Back on the bus, the next click gets the fix.
    QVERIFY(serve());
    QVERIFY(changes.wait());
    if (!waiting) {
        // The window had heard of the loss before it heard of the return.
        QCOMPARE(QToolTip::text(), QString());
        QVERIFY(first);
    }
    QCOMPARE(targetForFix(7, 8, blue), mapTarget("7", "8", QSize(171, 165)));
    auto *now = window->findChild<TestPositionSource *>();
    QVERIFY(now);
    QCOMPARE(now == first.data(), !waiting);
    // Without a waiting request the old source starts once more: 1 + 1 = 2. With one, a new source
    // has had 1 start, or 2 if it was already created by the click while the service was away,
    // whose failed start counts too.
    QCOMPARE(now->startsTaken(), waiting ? (clickWhileAway ? 2 : 1) : starts + 1);
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 1);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("7"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("8"));
    QTRY_COMPARE(picture(), blue);
    // The named connection belongs to the process and would otherwise stay open, still owning the
    // name, when the next row begins.
    QDBusConnection::disconnectFromBus(serviceConnection);
}

// A QGeoPositionInfo is valid only with both a valid coordinate and a valid time stamp. The rows
// lack both, then only the time stamp, then only the coordinate, as 91 is beyond the largest
// latitude of 90.
void tst_Position::invalidFixIsIgnored_data()
{
    QTest::addColumn<QGeoPositionInfo>("invalid");

    QTest::newRow("empty fix") << QGeoPositionInfo();
    QTest::newRow("no time stamp") << QGeoPositionInfo(QGeoCoordinate(1, 2), QDateTime());
    QTest::newRow("latitude out of range")
        << QGeoPositionInfo(QGeoCoordinate(91, 2), QDateTime::currentDateTimeUtc());
}

// An invalid fix must neither fill the fields, nor send a request, nor stop the source. There is
// no second click before the valid fix, so taking that one proves that the first click is still
// waiting.
void tst_Position::invalidFixIsIgnored()
{
    QFETCH(QGeoPositionInfo, invalid);

    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    source->sendFix(invalid);
    QTest::qWait(100);
    QCOMPARE(source->stopCount(), 0);
    QCOMPARE(latitudeField(*window)->text(), QString());
    QCOMPARE(longitudeField(*window)->text(), QString());
    QCOMPARE(server->targets().size(), 0);

    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFix(TestPositionSource::fix(3, 4));
    QVERIFY(requests.wait());
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("3"));
    QCOMPARE(server->targets().size(), 1);
}

// A click without any source must show a tip and leave the window usable, and a later click must
// be able to succeed.
void tst_Position::noPositionSource()
{
    TestPositionPlugin::available = false;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QTest::mouseClick(button(*window), Qt::LeftButton);
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 0);
    QCOMPARE(QToolTip::text(), QStringLiteral("No position source is available"));
    QVERIFY(window->isVisible());
    // A second failed click must not leave a source behind either.
    QTest::mouseClick(button(*window), Qt::LeftButton);
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 0);

    // Nothing was kept from the failed attempts: the next click tries again.
    TestPositionPlugin::available = true;
    QCOMPARE(targetForFix(5, 6), mapTarget("5", "6", QSize(171, 165)));
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    // Only the click inside targetForFix() reached a source; the two failed ones had none to
    // start.
    QCOMPARE(source->startCount(), 1);
}

// The fix is emitted on a worker thread, while the fields belong to the GUI thread. The checks
// before and after the wait show that the window handles it on the GUI thread, from its event
// loop.
void tst_Position::fixFromAnotherThread()
{
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFixFromThread(TestPositionSource::fix(7.25, 8.75));

    // The worker has ended; the fix waits for the GUI thread's event loop.
    QCOMPARE(latitudeField(*window)->text(), QString());
    QCOMPARE(source->stopCount(), 0);

    // The wait runs the event loop, which delivers the queued fix; the request follows from it.
    QVERIFY(requests.wait());
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("7.25"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("8.75"));
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(requests.first().first().toByteArray(), mapTarget("7.25", "8.75", QSize(171, 165)));
}

void tst_Position::fixQueuedWhenTheSourceWentAway()
{
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFixFromThread(TestPositionSource::fix(-1.5, 2.5));
    // A queued call belongs to its receiver, so deleting the sender does not discard it. The
    // window must therefore handle a fix whose source no longer exists.
    delete source;

    // The queued fix still arrives and does everything but stop the gone source.
    QVERIFY(requests.wait());
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("-1.5"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("2.5"));

    // The window noticed the loss and makes a new source on the next click.
    QCOMPARE(targetForFix(3.5, 4.5), mapTarget("3.5", "4.5", QSize(171, 165)));
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 1);
    auto *second = window->findChild<TestPositionSource *>();
    QVERIFY(second);
    QCOMPARE(second->startCount(), 1);
}

// "saved" is the position that the plugin holds from before, which the source replays when it
// starts. The rows show that the replay is recognised as that very fix and not by its age: one
// second later at the same place is accepted, and so is a fix from 2009.
void tst_Position::firstFixAfterTheStart_data()
{
    QTest::addColumn<QGeoPositionInfo>("saved");
    QTest::addColumn<QGeoPositionInfo>("arriving");
    QTest::addColumn<QString>("latitudeText");
    QTest::addColumn<QString>("longitudeText");

    const QDateTime earlier = QDateTime::currentDateTimeUtc().addDays(-1);
    const QGeoPositionInfo lastTime(QGeoCoordinate(10, 20), earlier);
    QTest::newRow("the replayed last position is skipped, the next fix taken")
        << lastTime << TestPositionSource::fix(30.5, 40.5) << "30.5"
        << "40.5";
    QTest::newRow("the same place, measured later, is taken")
        << lastTime << QGeoPositionInfo(QGeoCoordinate(10, 20), earlier.addSecs(1)) << "10"
        << "20";
    QTest::newRow("no last position: the first fix is taken")
        << QGeoPositionInfo() << TestPositionSource::fix(30.5, 40.5) << "30.5"
        << "40.5";
    // A recorded log replayed through the source: older than the saved fix.
    QTest::newRow("a fix with an old time stamp is taken")
        << lastTime
        << QGeoPositionInfo(QGeoCoordinate(52.52, 13.405),
                            QDateTime(QDate(2009, 5, 1), QTime(12, 0), Qt::UTC))
        << "52.52"
        << "13.405";
}

void tst_Position::firstFixAfterTheStart()
{
    QFETCH(QGeoPositionInfo, saved);
    QFETCH(QGeoPositionInfo, arriving);
    QFETCH(QString, latitudeText);
    QFETCH(QString, longitudeText);

    // Must come before the click, because the replay is queued by the start that the click causes.
    TestPositionPlugin::savedPosition = saved;
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    QSignalSpy fixes(source, &QGeoPositionInfoSource::positionUpdated);
    QTRY_VERIFY(!source->hasQueued());
    // Confirms that the replay really was emitted. Otherwise the checks below would pass without
    // testing anything.
    QCOMPARE(fixes.size(), saved.isValid() ? 1 : 0);
    // No stop and empty fields: the replay was not taken as the answer to the click.
    QCOMPARE(source->stopCount(), 0);
    QCOMPARE(latitudeField(*window)->text(), QString());
    QCOMPARE(longitudeField(*window)->text(), QString());

    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFix(arriving);
    QVERIFY(requests.wait());
    QCOMPARE(source->stopCount(), 1);
    QCOMPARE(latitudeField(*window)->text(), latitudeText);
    QCOMPARE(longitudeField(*window)->text(), longitudeText);
    // Compares the whole list, so a request for the replayed position would fail the test too.
    QCOMPARE(server->targets(),
             QList<QByteArray>{mapTarget(latitudeText, longitudeText, QSize(171, 165))});
}

// "laterRun" replaces the window between the clicks. "heldFixAgain" sends the first fix once more
// after the replay, so the same old position arrives twice before the new one.
void tst_Position::newPositionOnTheNextClick_data()
{
    QTest::addColumn<bool>("laterRun");
    QTest::addColumn<QGeoPositionInfo>("first");
    QTest::addColumn<QGeoPositionInfo>("second");
    QTest::addColumn<bool>("heldFixAgain");

    const QGeoPositionInfo here = TestPositionSource::fix(1.5, 2.5);
    const QGeoPositionInfo there = TestPositionSource::fix(3.5, 4.5);
    QTest::newRow("a second click in the same run") << false << here << there << false;
    QTest::newRow("the first click of a later run") << true << here << there << false;
    // GeoClue answers a restart with the location it still holds, the very
    // fix replayed, before its current one.
    QTest::newRow("the service first answers with the fix it still holds")
        << false << here << there << true;
    QTest::newRow("standing still: the same place, measured later")
        << false << here << QGeoPositionInfo(here.coordinate(), here.timestamp().addSecs(1))
        << false;
    const QDateTime logged(QDate(2009, 5, 1), QTime(12, 0), Qt::UTC);
    QTest::newRow("a replayed log: the next fix with an old time stamp")
        << false << QGeoPositionInfo(QGeoCoordinate(52.52, 13.405), logged)
        << QGeoPositionInfo(QGeoCoordinate(52.5201, 13.4051), logged.addSecs(1)) << false;
}

// After one answered click, the next one must wait for a new fix, although the source first
// replays the old one. Replays must not change the stop count or the number of requests.
void tst_Position::newPositionOnTheNextClick()
{
    QFETCH(bool, laterRun);
    QFETCH(QGeoPositionInfo, first);
    QFETCH(QGeoPositionInfo, second);
    QFETCH(bool, heldFixAgain);

    // Formats like the window does, with six significant digits: 52.5201 stays as it is, and so
    // does 13.4051.
    const auto textOf = [](double degrees) { return QString::number(degrees, 'g', 6); };
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    source->sendFix(first);
    QVERIFY(requests.wait());
    QCOMPARE(latitudeField(*window)->text(), textOf(first.coordinate().latitude()));

    // The old window is destroyed by this assignment, and its source with it. By then the new
    // window exists but has no source yet; the click below creates one, which then finds the saved
    // position.
    if (laterRun) {
        // The new source starts with the position that the old one saved.
        window = std::make_unique<MainWindow>(nullptr);
        QCOMPARE(TestPositionPlugin::savedPosition, first);
    }
    source = clickForSource(*window);
    QVERIFY(source);
    // The starting point for the checks below: 1 if the source has already answered the first
    // click, 0 if a new window has just created it.
    const int stops = source->stopCount();
    QSignalSpy fixes(source, &QGeoPositionInfoSource::positionUpdated);
    QTRY_VERIFY(!source->hasQueued());
    // Exactly one replay, equal to the first fix in place and time. The checks after it show that
    // it had no effect.
    QCOMPARE(fixes.size(), 1);
    QCOMPARE(fixes.first().first().value<QGeoPositionInfo>(), first);
    QCOMPARE(source->stopCount(), stops);
    QCOMPARE(requests.size(), 1);

    if (heldFixAgain) {
        // Taken, it would stop the source at once.
        source->sendFix(first);
        QCOMPARE(source->stopCount(), stops);
        QCOMPARE(latitudeField(*window)->text(), textOf(first.coordinate().latitude()));
    }
    source->sendFix(second);
    QVERIFY(requests.wait());
    QCOMPARE(source->stopCount(), stops + 1);
    const QString latitude = textOf(second.coordinate().latitude());
    const QString longitude = textOf(second.coordinate().longitude());
    QCOMPARE(latitudeField(*window)->text(), latitude);
    QCOMPARE(longitudeField(*window)->text(), longitude);
    QCOMPARE(requests.last().first().toByteArray(),
             mapTarget(latitude, longitude, QSize(171, 165)));
    // The server outlives a replaced window, so both requests are counted here in each row.
    QCOMPARE(server->targets().size(), 2);
}

// The calls are compared as a list, so a second call with the same value would show up as a longer
// list even though the final setting is the same.
void tst_Position::preferredMethodsSetOnceOnTheSource()
{
    const QList<QGeoPositionInfoSource::PositioningMethods> once{
        QGeoPositionInfoSource::AllPositioningMethods};
    for (int click = 0; click < 3; ++click)
        QTest::mouseClick(button(*window), Qt::LeftButton);
    QCOMPARE(window->findChildren<QGeoPositionInfoSource *>().size(), 1);
    auto *source = window->findChild<TestPositionSource *>();
    QVERIFY(source);
    QCOMPARE(source->preferredMethodCalls(), once);
    QCOMPARE(source->preferredPositioningMethods(), QGeoPositionInfoSource::AllPositioningMethods);

    // A source made to replace a lost one is asked too.
    delete source;
    // The new source starts its own list, which must again hold exactly one call.
    source = clickForSource(*window);
    QVERIFY(source);
    QCOMPARE(source->preferredMethodCalls(), once);
}

// An access error has a tip of its own, and the other three errors share one. NoError is no
// failure, so its empty text stands for no tip at all.
void tst_Position::errorStopsAndTells_data()
{
    QTest::addColumn<QGeoPositionInfoSource::Error>("error");
    QTest::addColumn<QString>("tip");

    const QString notAvailable = QStringLiteral("The location service is not available");
    const QString failed = QStringLiteral("The location service failed");
    QTest::newRow("no access: not available")
        << QGeoPositionInfoSource::AccessError << notAvailable;
    QTest::newRow("closed: failed") << QGeoPositionInfoSource::ClosedError << failed;
    QTest::newRow("unknown source error: failed")
        << QGeoPositionInfoSource::UnknownSourceError << failed;
    QTest::newRow("update timeout: failed") << QGeoPositionInfoSource::UpdateTimeoutError << failed;
    QTest::newRow("no error: nothing happens") << QGeoPositionInfoSource::NoError << QString();
}

// The source is made to fail while it runs and a second click waits. Fields filled by the first
// fix must survive the failure.
void tst_Position::errorStopsAndTells()
{
    QFETCH(QGeoPositionInfoSource::Error, error);
    QFETCH(QString, tip);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(targetForFix(5, 6), mapTarget("5", "6", QSize(171, 165)));
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    // Lets the replay of the first fix pass, so that the counts taken below are settled before the
    // error.
    QTRY_VERIFY(!source->hasQueued());
    QVERIFY(source->isRunning());
    const int stops = source->stopCount();
    const int taken = source->startsTaken();

    source->failWith(error);
    const bool failure = error != QGeoPositionInfoSource::NoError;
    QCOMPARE(source->stopCount(), stops + (failure ? 1 : 0));
    QCOMPARE(QToolTip::text(), tip);
    QCOMPARE(latitudeField(*window)->text(), QStringLiteral("5"));
    QCOMPARE(longitudeField(*window)->text(), QStringLiteral("6"));
    QVERIFY(window->isVisible());

    // A stopped source takes the next click's start; the next fix is shown.
    QTest::mouseClick(button(*window), Qt::LeftButton);
    // After a failure the source is stopped, so this start takes effect and the count goes from 2
    // to 3. With NoError it is still running, and the click adds nothing to the count.
    QCOMPARE(source->startsTaken(), taken + (failure ? 1 : 0));
    QCOMPARE(targetForFix(7, 8), mapTarget("7", "8", QSize(171, 165)));
    // One request for each of the two fixes sent; neither the error nor the extra click causes
    // one.
    QCOMPARE(server->targets().size(), 2);
}

void tst_Position::errorWhileCreatingTheSource_data()
{
    QTest::addColumn<QGeoPositionInfoSource::Error>("error");
    QTest::addColumn<QString>("tip");

    QTest::newRow("no location service on the bus")
        << QGeoPositionInfoSource::AccessError
        << QStringLiteral("The location service is not available");
    QTest::newRow("another failure") << QGeoPositionInfoSource::UnknownSourceError
                                     << QStringLiteral("The location service failed");
}

// The plugin reports the error already while the source is being set up. The window must show it
// without stopping a source that has not started, and must still go on to start it.
void tst_Position::errorWhileCreatingTheSource()
{
    QFETCH(QGeoPositionInfoSource::Error, error);
    QFETCH(QString, tip);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    TestPositionPlugin::serviceError = error;
    TestPositionSource *source = clickForSource(*window);
    QVERIFY(source);
    // Reported from inside setPreferredPositioningMethods(), before the start.
    QCOMPARE(source->preferredMethodCalls().size(), 1);
    QCOMPARE(QToolTip::text(), tip);
    // Not started yet, so not stopped either.
    QCOMPARE(source->stopCount(), 0);
    // The early error did not keep the window from starting the source.
    QCOMPARE(source->startCount(), 1);

    // The start fails too, and that stops it.
    QTRY_VERIFY(!source->hasQueued());
    // One stop for two reported errors: the first came before the start, the second after it.
    QCOMPARE(source->stopCount(), 1);
    QVERIFY(!source->isRunning());
    QCOMPARE(latitudeField(*window)->text(), QString());

    // Once the service works, the next click starts afresh and gets a fix.
    TestPositionPlugin::serviceError = QGeoPositionInfoSource::NoError;
    QCOMPARE(targetForFix(-5, -6), mapTarget("-5", "-6", QSize(171, 165)));
    QCOMPARE(window->findChild<TestPositionSource *>(), source);
    // The start that failed counts as taken, so this is the second. The source was kept and not
    // replaced.
    QCOMPARE(source->startsTaken(), 2);
    // Starting again does not set the preferred methods a second time.
    QCOMPARE(source->preferredMethodCalls().size(), 1);
}

// The expected host is either the given value or the fallback. A null QByteArray means that the
// variable is removed, while an empty one means that it is set to nothing; both lead to the
// fallback.
void tst_Position::mapHostSetting_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expectedHost");

    const QByteArray fallback = "maps.googleapis.com";
    QTest::newRow("not set") << QByteArray() << fallback;
    QTest::newRow("set but empty") << QByteArray("") << fallback;
    QTest::newRow("host name") << QByteArray("maps.example.org") << QByteArray("maps.example.org");
    QTest::newRow("host name and port")
        << QByteArray("maps.example.org:8080") << QByteArray("maps.example.org:8080");
    QTest::newRow("address and port") << QByteArray("192.0.2.7:81") << QByteArray("192.0.2.7:81");
    QTest::newRow("IPv6 address and port")
        << QByteArray("[2001:db8::7]:81") << QByteArray("[2001:db8::7]:81");

    // Values that are more than a plain host with an optional port, or are malformed as one; each
    // must lead to the fallback. In the row with a port before the @, a URL parser takes
    // everything up to the @ as user information and the rest as the host. The port 99999 is above
    // the limit of 65535.
    const QPair<const char *, const char *> hostile[] = {
        {"a scheme", "http://maps.example.org"},
        {"a path", "maps.example.org/elsewhere"},
        {"a query", "maps.example.org?center=0,0"},
        {"a fragment", "maps.example.org#fragment"},
        {"user information", "user@maps.example.org"},
        {"user information that looks like a port", "maps.example.org:80@elsewhere.example"},
        {"leading white space", " maps.example.org"},
        {"a header line", "maps.example.org\r\nX-Injected: yes"},
        {"inner white space", "maps example.org"},
        {"an empty port", "maps.example.org:"},
        {"a port out of range", "maps.example.org:99999"},
        {"port zero", "maps.example.org:0"},
        {"percent-encoding", "%6daps.example.org"},
        {"an encoded slash", "maps.example.org%2fpath"},
        {"a leading hyphen", "-maps.example.org"},
        {"an unclosed IPv6 address", "[2001:db8::7"},
        // The pattern lets these through; the strict URL check refuses them.
        {"an empty label", "a..b"},
        {"a label that ends in a hyphen", "maps-.example.org"},
        {"an IPv6 address of three numbers", "[1.2.3]"},
        {"an IPv6 address of colons only", "[:::::]"},
    };
    for (const auto &[what, value] : hostile)
        QTest::addRow("refused: %s", what) << QByteArray(value) << fallback;
}

void tst_Position::mapHostSetting()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expectedHost);

    // Every request goes to the loopback server as a proxy, which sees the
    // whole URL. Nothing leaves this machine, whatever the host.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                      server->hostAndPort().section(u':', 1).toUShort()));
    // Changed after init() has already built the window, so the test also depends on the window
    // reading the variable later than in its constructor.
    if (value.isNull())
        qunsetenv("MERIDANE_MAP_HOST");
    else
        qputenv("MERIDANE_MAP_HOST", value);

    // The fallback is expected although something was given. An unset or empty variable leads to
    // the same host, but without a warning.
    const bool refused = expectedHost == "maps.googleapis.com" && !value.isEmpty();
    if (refused) {
        // This also requires the message: the test fails if the warning never comes.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^MERIDANE_MAP_HOST must be")));
    }
    // Any other warning fails the test. The pattern matches every text that is not empty, and a
    // message expected through ignoreMessage() is handled before this check.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

    // A client sends a proxy the absolute URL instead of only the path, which is why scheme and
    // host come before mapTarget() here and nowhere else.
    QCOMPARE(targetForFix(51.5073509, -0.1277583),
             "http://" + expectedHost + mapTarget("51.5074", "-0.127758", QSize(171, 165)));
}

QTEST_MAIN(tst_Position)
#include "tst_position.moc"
