// The built program itself, unchanged, in a real X window: started as a user
// starts it, clicked with real X input, closed as a window manager closes it.
#include "loopbackserver.h"
#include "runprogram.h"
#include "testsupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

// A street map of our own, standing in for the map service's picture.
QImage streetMap(const QSize &size)
{
    QImage map(size, QImage::Format_RGB32);
    map.fill(qRgb(236, 232, 222));
    QPainter painter(&map);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255), 7));
    painter.drawLine(0, 130, size.width(), 10);
    painter.drawLine(40, 0, 120, size.height());
    painter.setPen(QPen(QColor(250, 200, 90), 9));
    painter.drawLine(0, 150, size.width(), 145);
    painter.setPen(QPen(QColor(170, 210, 160), 1));
    painter.setBrush(QColor(170, 210, 160));
    painter.drawRect(125, 120, 40, 40);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(220, 40, 40));
    const QPointF centre(size.width() / 2.0, size.height() / 2.0);
    painter.drawEllipse(centre + QPointF(0, -14), 8, 8);
    painter.drawPolygon(QPolygonF({centre + QPointF(-6, -10), centre + QPointF(6, -10), centre}));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRectF(centre.x() - 8, centre.y() - 22, 16, 16), Qt::AlignCenter,
                     QStringLiteral("Y"));
    return map;
}

} // namespace

class tst_Desktop : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void closesWithExitStatusZero_data();
    void closesWithExitStatusZero();
    void clickShowsTheMapBehindTheControls();

private:
    [[nodiscard]] bool launch(const QProcessEnvironment &environment,
                              const QStringList &arguments = {});
    [[nodiscard]] bool closeWindow();
    // The program's visible windows whose title matches the pattern.
    QStringList windowsTitled(const QString &pattern) const;
    QString title() const;
    QImage screenshot() const;

    QProcess program;
    QString window;
};

void tst_Desktop::init()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    window.clear();
}

void tst_Desktop::cleanup()
{
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
}

bool tst_Desktop::launch(const QProcessEnvironment &environment, const QStringList &arguments)
{
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(MERIDANE_BINARY), arguments);
    if (!program.waitForStarted())
        return false;
    // Waits until the program has mapped a window. Without --all, xdotool
    // takes a window that meets any one of the conditions.
    return run(QStringLiteral("xdotool"),
               {"search", "--sync", "--all", "--onlyvisible", "--pid",
                QString::number(program.processId())},
               &window) &&
        !window.isEmpty() && !window.contains(u'\n');
}

QStringList tst_Desktop::windowsTitled(const QString &pattern) const
{
    QString found;
    // xdotool search fails when it finds nothing.
    if (!run(QStringLiteral("xdotool"),
             {"search", "--all", "--onlyvisible", "--pid", QString::number(program.processId()),
              "--name", pattern},
             &found))
        return {};
    return found.split(u'\n');
}

QString tst_Desktop::title() const
{
    QString name;
    if (!run(QStringLiteral("xdotool"), {"getwindowname", window}, &name))
        return QStringLiteral("(no window name)");
    return name;
}

bool tst_Desktop::closeWindow()
{
    return run(QStringLiteral(CLOSEWINDOW_BINARY), {window}) && program.waitForFinished(20000);
}

QImage tst_Desktop::screenshot() const
{
    return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage();
}

void tst_Desktop::closesWithExitStatusZero_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("no arguments") << QStringList();
    // The program has no options of its own; the command line is Qt's.
    QTest::newRow("words the program does not know")
        << QStringList{"--no-such-option", "somewhere.txt"};
    QTest::newRow("an option of Qt's") << QStringList{"-platform", "xcb"};
}

void tst_Desktop::closesWithExitStatusZero()
{
    QFETCH(QStringList, arguments);

    QVERIFY(launch(QProcessEnvironment::systemEnvironment(), arguments));
    QTRY_COMPARE(screenshot().size(), QSize(171, 165));
    QCOMPARE(title(), QStringLiteral("Meridane"));
    // The search by title finds that window, and only a title it bears.
    QCOMPARE(windowsTitled(QStringLiteral("^Meridane$")), QStringList{window});
    QCOMPARE(windowsTitled(QStringLiteral("^NoSuchTitle$")), QStringList());

    QVERIFY(closeWindow());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void tst_Desktop::clickShowsTheMapBehindTheControls()
{
    LoopbackServer server;
    const QImage map = streetMap(QSize(171, 165));
    server.enqueue(LoopbackServer::response(200, TestSupport::encode(map, "PNG")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(TEST_PLUGIN_PATH));
    environment.insert(QStringLiteral("MERIDANE_MAP_HOST"), server.hostAndPort());
    environment.insert(QStringLiteral("MERIDANE_TEST_FIX"), QStringLiteral("-27.5724,153.0907"));
    QVERIFY(launch(environment));
    QTRY_COMPARE(screenshot().size(), QSize(171, 165));
    QCOMPARE(title(), QStringLiteral("Meridane"));
    const QImage before = screenshot();

    QSignalSpy requests(&server, &LoopbackServer::requestReceived);
    QVERIFY(run(QStringLiteral("xdotool"),
                {"mousemove", "--window", window, "90", "101", "click", "1"}));
    // Off the window again, so that the button is no longer drawn hovered.
    QVERIFY(run(QStringLiteral("xdotool"), {"mousemove", "700", "500"}));
    QVERIFY(requests.wait(20000));
    QCOMPARE(requests.first().first().toByteArray(),
             QByteArray("/maps/api/staticmap?center=-27.5724,153.091&zoom=12&size=171x165"
                        "&maptype=mobile&markers=color:red%7Clabel:Y%7C-27.5724,153.091"
                        "&sensor=false"));

    // The map covers the window from its top-left corner, unscaled, and the
    // controls stand on top of it.
    QTRY_COMPARE(screenshot().pixel(2, 2), map.pixel(2, 2));
    const QImage after = screenshot();
    const QString saved = QStringLiteral(SCREENSHOT_DIR "/meridane.png");
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    QVERIFY(after.save(saved));
    qInfo("screenshot: %s", qPrintable(saved));
    for (const QPoint point :
         {QPoint(0, 0), QPoint(10, 140), QPoint(165, 5), QPoint(170, 164), QPoint(5, 80)})
        QCOMPARE(after.pixel(point), map.pixel(point));
    QCOMPARE(after.pixel(90, 101), before.pixel(90, 101));
    QVERIFY(after.pixel(150, 30) != map.pixel(150, 30));

    QVERIFY(closeWindow());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_MAIN(tst_Desktop)
#include "tst_desktop.moc"
