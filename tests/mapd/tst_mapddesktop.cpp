// The unchanged window program in a real X window, asking a running
// meridane-mapd for its map: clicked with real X input, its screenshot
// showing the tiles behind its controls and the pin's tip at its centre.
#include "../runprogram.h"
#include "mapdtestsupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace

class tst_MapdDesktop : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void windowShowsTheServicesMap();

private:
    QProcess service;
    QProcess program;
};

void tst_MapdDesktop::cleanup()
{
    stop(program);
    stop(service);
}

void tst_MapdDesktop::windowShowsTheServicesMap()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The test position, as the window sends it: six significant digits.
    const double latitude = -27.5724;
    const double longitude = 153.091;
    const int zoom = 12;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tiles = dir.filePath(QStringLiteral("brisbane.mbtiles"));
    QVERIFY(writeMBTiles(tiles, tilesAround(latitude, longitude, zoom, 1),
                         QStringLiteral("© OpenStreetMap contributors")));

    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.setReadChannel(QProcess::StandardOutput);
    service.start(QStringLiteral(MAPD_BINARY), {"--tiles", tiles, "--listen", "127.0.0.1:0"});
    QVERIFY(service.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(service.canReadLine(), 20000);
    const QByteArray line = service.readLine().trimmed();
    QVERIFY2(line.startsWith("listening on 127.0.0.1:"), line.constData());
    const QString host = QString::fromLatin1(line.mid(int(strlen("listening on "))));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(TEST_PLUGIN_PATH));
    environment.insert(QStringLiteral("MERIDANE_MAP_HOST"), host);
    environment.insert(QStringLiteral("MERIDANE_TEST_FIX"), QStringLiteral("-27.5724,153.0907"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(MERIDANE_BINARY), {});
    QVERIFY(program.waitForStarted());
    QString window;
    QVERIFY(run(QStringLiteral("xdotool"),
                {"search", "--sync", "--onlyvisible", "--pid", QString::number(program.processId()),
                 "--name", "^Meridane$"},
                &window));
    QVERIFY(!window.isEmpty() && !window.contains(u'\n'));
    const auto screenshot = [&window] {
        return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage();
    };
    QTRY_COMPARE(screenshot().size(), QSize(171, 165));
    const QImage before = screenshot();

    QVERIFY(run(QStringLiteral("xdotool"),
                {"mousemove", "--window", window, "90", "101", "click", "1"}));
    QVERIFY(run(QStringLiteral("xdotool"), {"mousemove", "700", "500"}));

    // Where each pixel of the window falls in the world of the tiles.
    const QPointF centre = worldPoint(latitude, longitude, zoom);
    const QPointF origin(std::floor(centre.x() - 171 / 2.0), std::floor(centre.y() - 165 / 2.0));
    const auto tileUnder = [&](const QPoint &pixel) {
        const QPointF at = origin + QPointF(pixel) + QPointF(0.5, 0.5);
        return tileColour({zoom, int(at.x() / 256), int(at.y() / 256)});
    };
    QTRY_COMPARE_WITH_TIMEOUT(screenshot().pixel(2, 2), tileUnder(QPoint(2, 2)), 20000);
    const QImage after = screenshot();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    const QString saved = QStringLiteral(SCREENSHOT_DIR "/meridane-mapd.png");
    QVERIFY(after.save(saved));
    qInfo("screenshot: %s", qPrintable(saved));

    // The tiles behind the controls, around them and between them.
    for (const QPoint pixel : {QPoint(2, 2), QPoint(168, 2), QPoint(2, 150), QPoint(10, 80),
                               QPoint(150, 80), QPoint(85, 86), QPoint(60, 45)})
        QCOMPARE(after.pixel(pixel), tileUnder(pixel));
    // The controls stand on top: the button as before the click, once it
    // has been repainted without the hover shade that the pointer left.
    QTRY_COMPARE(screenshot().pixel(90, 101), before.pixel(90, 101));
    QVERIFY(after.pixel(150, 30) != tileUnder(QPoint(150, 30)));
    // The red pin's tip on the window's centre: red just above it, the tile
    // just below.
    const QRgb red = qRgb(0xea, 0x43, 0x35);
    QCOMPARE(after.pixel(85, 74), red);
    QCOMPARE(after.pixel(86, 74), red);
    QCOMPARE(after.pixel(85, 78), red);
    QVERIFY(after.pixel(85, 85) != red);
    QCOMPARE(after.pixel(85, 85), tileUnder(QPoint(85, 85)));
    QVERIFY(after.pixel(70, 74) != red && after.pixel(100, 74) != red);

    QVERIFY(run(QStringLiteral(CLOSEWINDOW_BINARY), {window}));
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(service.state(), QProcess::Running);
}

QTEST_MAIN(tst_MapdDesktop)
#include "tst_mapddesktop.moc"
