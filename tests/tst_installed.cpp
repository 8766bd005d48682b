// The installed layout, end to end: the Debian packages, the service's and
// the program's, unpacked into a staging folder; their meridane-mapd started
// at the package's fixed address, either as its systemd units say (the
// sockets of meridane-mapd.socket handed over by socket activation, the
// command line of meridane-mapd.service) or by hand as on a system without
// systemd, with its tiles from a tile server on loopback; their meridane
// started as its desktop entry says, with no map host of its own, and
// clicked under Xvfb; and the service's map on screen, with the pin and the
// attribution.
#include "pngbytes.h"
#include "runprogram.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <cmath>

namespace {

// The window's size for the picture: the form's controls take its top left
// corner, and the pin (whose head stands 35 pixels above its tip at the
// centre) and the attribution (at the bottom right) stay clear of them.
const QSize windowSize(400, 300);
// The form's fields and button (mainwindow.ui), which cover the map.
const QRect controls(20, 20, 141, 93);
// Where the program is, as the test position plugin reports it.
const char fix[] = "-27.5724,153.0907";
const char mapQuery[] = "/maps/api/staticmap?center=-27.5724,153.091&zoom=12&size=400x300"
                        "&maptype=mobile&markers=color:red%7Clabel:Y%7C-27.5724,153.091"
                        "&sensor=false";

constexpr int tileSize = 256;
constexpr int streetSpacing = 64; // world pixels between streets
constexpr int arterialEvery = 4; // every fourth street is a main road
constexpr int riverEvery = 16 * streetSpacing; // a river every sixteen blocks down

// The remainder that is never negative.
qint64 wrap(qint64 value, qint64 modulus)
{
    return ((value % modulus) + modulus) % modulus;
}

// A tile of a street map that the test draws itself, in world pixels, so
// that everything runs on across the tiles' seams: blocks of houses, parks
// here and there, a river, streets on a grid and main roads among them.
QImage streetTile(int x, int y)
{
    QImage tile(tileSize, tileSize, QImage::Format_RGB32);
    tile.fill(QColor(242, 239, 233));
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    const double left = double(x) * tileSize;
    const double top = double(y) * tileSize;
    painter.translate(-left, -top);
    // The grid cells that touch the tile, and one more around for the
    // width of the streets.
    const qint64 firstColumn = qint64(std::floor(left / streetSpacing)) - 1;
    const qint64 lastColumn = qint64(std::floor((left + tileSize) / streetSpacing)) + 1;
    const qint64 firstRow = qint64(std::floor(top / streetSpacing)) - 1;
    const qint64 lastRow = qint64(std::floor((top + tileSize) / streetSpacing)) + 1;

    painter.setPen(Qt::NoPen);
    for (qint64 column = firstColumn; column <= lastColumn; ++column) {
        for (qint64 row = firstRow; row <= lastRow; ++row) {
            const QRectF block(double(column * streetSpacing) + 6, double(row * streetSpacing) + 6,
                               streetSpacing - 12, streetSpacing - 12);
            if (wrap(column * 7 + row * 13, 11) == 0) {
                painter.setBrush(QColor(200, 232, 182));
                painter.drawRect(block);
                continue;
            }
            painter.setBrush(QColor(224, 216, 206));
            painter.drawRect(block);
            painter.setBrush(QColor(212, 200, 188));
            painter.drawRect(block.adjusted(5, 5, -block.width() / 2, -block.height() / 2));
        }
    }

    painter.setPen(QPen(QColor(170, 211, 223), 30, Qt::SolidLine, Qt::FlatCap));
    painter.setBrush(Qt::NoBrush);
    for (qint64 river = qint64(std::floor(top / riverEvery)) - 1;
         river <= qint64(std::floor((top + tileSize) / riverEvery)) + 1; ++river) {
        QPainterPath path;
        for (double wx = left - 40; wx <= left + tileSize + 40; wx += 8) {
            const QPointF point(
                wx, double(river * riverEvery) + 11.5 * streetSpacing + 40 * std::sin(wx / 150));
            if (path.elementCount() == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        painter.drawPath(path);
    }

    for (const bool arterial : {false, true}) {
        for (qint64 column = firstColumn; column <= lastColumn; ++column) {
            for (qint64 row = firstRow; row <= lastRow; ++row) {
                // One stretch of each street per cell: down and across.
                const QPointF corner(double(column * streetSpacing), double(row * streetSpacing));
                const QList<std::pair<QLineF, bool>> stretches{
                    {QLineF(corner, corner + QPointF(0, streetSpacing)),
                     wrap(column, arterialEvery) == 0},
                    {QLineF(corner, corner + QPointF(streetSpacing, 0)),
                     wrap(row, arterialEvery) == 0}};
                for (const auto &[stretch, isArterial] : stretches) {
                    if (isArterial != arterial)
                        continue;
                    painter.setPen(QPen(QColor(200, 192, 184), arterial ? 13 : 9, Qt::SolidLine,
                                        Qt::SquareCap));
                    painter.drawLine(stretch);
                }
                for (const auto &[stretch, isArterial] : stretches) {
                    if (isArterial != arterial)
                        continue;
                    painter.setPen(QPen(arterial ? QColor(252, 214, 164) : QColor(255, 255, 255),
                                        arterial ? 10 : 6, Qt::SolidLine, Qt::SquareCap));
                    painter.drawLine(stretch);
                }
            }
        }
    }
    return tile;
}

// The values of every line "KEY=..." in a unit or desktop file.
QStringList values(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList found;
    const QString prefix = key + u'=';
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(prefix))
            found.append(line.mid(prefix.size()).trimmed());
    }
    return found;
}

bool isPinRed(QRgb pixel)
{
    return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
}

} // namespace

class tst_Installed : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void mapOnScreen_data();
    void mapOnScreen();

private:
    [[nodiscard]] QStringList startService(bool activated);
    [[nodiscard]] bool launchProgram();
    QImage screenshot() const;

    QString staging;
    QString serviceUnit;
    QString socketUnit;
    QStringList socketAddresses;
    QHttpServer tiles;
    QString tileTemplate;
    QStringList tilePaths;
    QProcess service;
    QProcess program;
    QString window;
};

void tst_Installed::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

    // The two packages, the service's and the program's, unpacked as dpkg
    // would install them.
    staging = QStringLiteral(STAGING_DIR);
    QVERIFY(QDir(staging).removeRecursively());
    QVERIFY(QDir().mkpath(staging));
    for (const char *name : {"meridane-mapd", "meridane"}) {
        const QStringList packages =
            QDir(QStringLiteral(PACKAGE_DIR))
                .entryList({QString::fromLatin1(name) + QStringLiteral("_*.deb")});
        QCOMPARE(packages.size(), 1);
        QVERIFY(run(QStringLiteral("dpkg-deb"),
                    {"-x", QStringLiteral(PACKAGE_DIR "/") + packages.first(), staging}));
    }
    socketUnit = staging + QStringLiteral("/usr/lib/systemd/system/meridane-mapd.socket");
    serviceUnit = staging + QStringLiteral("/usr/lib/systemd/system/meridane-mapd.service");
    socketAddresses = values(socketUnit, QStringLiteral("ListenStream"));
    QCOMPARE(socketAddresses, QStringList({"127.0.0.1:7273", "[::1]:7273"}));

    // The service's fixed port is this test's alone; anything else there
    // would answer in the service's place.
    for (const QString &address : std::as_const(socketAddresses)) {
        const qsizetype colon = address.lastIndexOf(u':');
        QTcpServer probe;
        const QString host = address.left(colon).remove(u'[').remove(u']');
        if (!probe.listen(QHostAddress(host), address.mid(colon + 1).toUShort()))
            QFAIL(qPrintable(
                QStringLiteral("port %1 is taken (%2): this test runs the installed meridane-mapd "
                               "at its fixed address, so nothing else may listen there; stop what "
                               "does (an installed meridane-mapd: sudo systemctl stop "
                               "meridane-mapd.socket meridane-mapd.service) and run it again")
                    .arg(address, probe.errorString())));
    }

    tiles.route("/tiles/<arg>/<arg>/<arg>", [this](int z, int x, int y) {
        tilePaths.append(QStringLiteral("/tiles/%1/%2/%3").arg(z).arg(x).arg(y));
        return QHttpServerResponse("image/png", png(streetTile(x, y)));
    });
    const quint16 port = tiles.listen(QHostAddress::LocalHost);
    QVERIFY(port != 0);
    tileTemplate = QStringLiteral("http://127.0.0.1:%1/tiles/{z}/{x}/{y}").arg(port);
}

void tst_Installed::cleanup()
{
    for (QProcess *process : {&program, &service}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    tilePaths.clear();
}

QStringList tst_Installed::startService(bool activated)
{
    // A fresh cache, beside the staged files: every row fetches its tiles.
    const QString cache = staging +
        (activated ? QStringLiteral("/cache-activated") : QStringLiteral("/cache-by-hand"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    // What an administrator's "systemctl edit" would set for another source,
    // with its credit: the test's street-map tiles stand for OpenStreetMap's.
    environment.insert(QStringLiteral("MERIDANE_TILES"), tileTemplate);
    environment.insert(QStringLiteral("MERIDANE_ATTRIBUTION"),
                       QStringLiteral("© OpenStreetMap contributors"));
    service.setProcessEnvironment(environment);
    service.setProcessChannelMode(QProcess::SeparateChannels);

    const QString binary = staging + QStringLiteral("/usr/bin/meridane-mapd");
    if (activated) {
        // systemd's command line and environment, with the staged binary and
        // folders of the test's in place of the system's cache and runtime
        // folders.
        const QString runtime = staging + QStringLiteral("/runtime");
        if (!QDir().mkpath(runtime) ||
            !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return {};
        const auto specifiers = [&](QStringList words) {
            return words.replaceInStrings(QStringLiteral("%C"), cache)
                .replaceInStrings(QStringLiteral("%t"), runtime);
        };
        for (const QString &line : values(serviceUnit, QStringLiteral("Environment"))) {
            for (const QString &setting : specifiers(line.split(u' ', Qt::SkipEmptyParts))) {
                const qsizetype equals = setting.indexOf(u'=');
                environment.insert(setting.left(equals), setting.mid(equals + 1));
            }
        }
        service.setProcessEnvironment(environment);
        const QStringList execStart = values(serviceUnit, QStringLiteral("ExecStart"));
        if (execStart.size() != 1)
            return {};
        QStringList command = specifiers(execStart.first().split(u' ', Qt::SkipEmptyParts));
        if (command.takeFirst() != u"/usr/bin/meridane-mapd")
            return {};
        service.start(QStringLiteral(SOCKETLAUNCHER_BINARY),
                      socketAddresses + QStringList{"--", binary} + command);
    } else {
        service.start(binary, QStringList());
    }

    QStringList listening;
    while (listening.size() < socketAddresses.size() && service.waitForReadyRead(20000)) {
        while (service.canReadLine()) {
            const QString line = QString::fromLatin1(service.readLine()).trimmed();
            if (line.startsWith(u"listening on "))
                listening.append(line.mid(13));
        }
    }
    if (listening.isEmpty())
        qWarning("meridane-mapd: %s", service.readAllStandardError().constData());
    return listening;
}

bool tst_Installed::launchProgram()
{
    // As the desktop entry says, through PATH as a launcher runs it.
    const QString desktop = staging + QStringLiteral("/usr/share/applications/meridane.desktop");
    const QStringList exec = values(desktop, QStringLiteral("Exec"));
    if (exec.size() != 1)
        return false;
    QStringList command = exec.first().split(u' ', Qt::SkipEmptyParts);
    command.removeIf([](const QString &word) { return word.startsWith(u'%'); });
    const QString bin = staging + QStringLiteral("/usr/bin");
    const QString binary = QStandardPaths::findExecutable(command.takeFirst(), {bin});
    if (binary != bin + QStringLiteral("/meridane"))
        return false;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), bin + u':' + environment.value("PATH"));
    environment.remove(QStringLiteral("MERIDANE_MAP_HOST"));
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(TEST_PLUGIN_PATH));
    environment.insert(QStringLiteral("MERIDANE_TEST_FIX"), QString::fromLatin1(fix));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(binary, command);
    if (!program.waitForStarted())
        return false;
    return run(QStringLiteral("xdotool"),
               {"search", "--sync", "--onlyvisible", "--pid", QString::number(program.processId()),
                "--name", "^Meridane$"},
               &window) &&
        !window.isEmpty() && !window.contains(u'\n');
}

QImage tst_Installed::screenshot() const
{
    return QGuiApplication::primaryScreen()->grabWindow(window.toULongLong()).toImage();
}

void tst_Installed::mapOnScreen_data()
{
    QTest::addColumn<bool>("activated");

    QTest::newRow("started by socket activation, as its systemd units say") << true;
    QTest::newRow("started by hand, as on a system without systemd") << false;
}

void tst_Installed::mapOnScreen()
{
    QFETCH(bool, activated);

    // The service's own default address is the socket unit's, and the one
    // the installed program asks.
    QCOMPARE(startService(activated), socketAddresses);
    QVERIFY(launchProgram());
    QVERIFY(run(QStringLiteral("xdotool"),
                {"windowsize", window, QString::number(windowSize.width()),
                 QString::number(windowSize.height())}));
    QTRY_COMPARE(screenshot().size(), windowSize);
    const QImage before = screenshot();

    QVERIFY(run(QStringLiteral("xdotool"),
                {"mousemove", "--window", window, "90", "101", "click", "1"}));
    QVERIFY(run(QStringLiteral("xdotool"), {"mousemove", "700", "500"}));
    QTRY_VERIFY_WITH_TIMEOUT(!tilePaths.isEmpty(), 30000);
    QVERIFY(tilePaths.first().startsWith(u"/tiles/12/"));

    // The map as the service draws it for the program's query.
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(
        QUrl(QStringLiteral("http://%1%2").arg(socketAddresses.first(), QLatin1String(mapQuery)))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    const QImage map = QImage::fromData(reply->readAll()).convertToFormat(QImage::Format_RGB32);
    delete reply;
    QCOMPARE(map.size(), windowSize);

    QTRY_VERIFY_WITH_TIMEOUT(screenshot().pixel(2, 2) == map.pixel(2, 2), 30000);
    const QImage after = screenshot();
    QVERIFY(after.pixel(2, 2) != before.pixel(2, 2));
    if (activated) {
        const QString saved = QStringLiteral(SCREENSHOT_DIR "/installed.png");
        QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
        QVERIFY(after.save(saved));
        qInfo("screenshot: %s", qPrintable(saved));
    }

    // The service's map everywhere the controls leave it free, unscaled.
    for (int y = 0; y < windowSize.height(); y += 7) {
        for (int x = 0; x < windowSize.width(); x += 7) {
            if (!controls.adjusted(-2, -2, 2, 2).contains(x, y))
                QVERIFY2(after.pixel(x, y) == map.pixel(x, y),
                         qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
        }
    }
    // The red pin with its tip at the centre and its white "Y" in its head.
    const QPoint tip(windowSize.width() / 2, windowSize.height() / 2);
    const QPoint head = tip - QPoint(0, 24);
    QVERIFY(isPinRed(after.pixel(head + QPoint(-7, 0))));
    QVERIFY(isPinRed(after.pixel(tip - QPoint(0, 10))));
    int white = 0;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            white += qGray(after.pixel(head + QPoint(dx, dy))) > 200;
    QVERIFY(white > 0);
    // The attribution's dark letters at the bottom right, where the tiles
    // have nothing dark.
    int letters = 0;
    for (int y = windowSize.height() - 12; y < windowSize.height(); ++y)
        for (int x = windowSize.width() - 140; x < windowSize.width(); ++x)
            letters += qGray(after.pixel(x, y)) < 110;
    QVERIFY2(letters > 40, qPrintable(QString::number(letters)));

    QVERIFY(run(QStringLiteral(CLOSEWINDOW_BINARY), {window}));
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    service.terminate();
    QVERIFY(service.waitForFinished(20000));
}

QTEST_MAIN(tst_Installed)
#include "tst_installed.moc"
