// meridane-mapd as a program: its options, its messages, its exit status,
// and a map through the process.
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

namespace {

// Where a unit sends the service's standard output and standard error, as
// systemd.exec(5) resolves the [Service] section's settings: standard input
// is null unless set, standard output goes to the journal (systemd's
// DefaultStandardOutput) unless set, and standard error, unless set,
// inherits standard output, which "inherit" there takes from standard input.
// The last setting of a key counts, as in systemd.
std::pair<QString, QString> unitOutputs(const QByteArray &unit)
{
    QHash<QString, QString> settings;
    bool inService = false;
    for (const QByteArray &raw : unit.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            inService = line == QLatin1String("[Service]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inService || line.startsWith(u'#') || line.startsWith(u';') || equals < 0)
            continue;
        settings.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    const QString input = settings.value(QStringLiteral("StandardInput"), QStringLiteral("null"));
    QString output = settings.value(QStringLiteral("StandardOutput"), QStringLiteral("journal"));
    if (output == QLatin1String("inherit"))
        output = input;
    QString error = settings.value(QStringLiteral("StandardError"), QStringLiteral("inherit"));
    if (error == QLatin1String("inherit"))
        error = output;
    return {output, error};
}

bool reachesTheJournal(const QString &target)
{
    return target == QLatin1String("journal") || target == QLatin1String("journal+console") ||
        target == QLatin1String("kmsg") || target == QLatin1String("kmsg+console");
}

} // namespace

class tst_MapdProgram : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void refused_data();
    void refused();
    void portInUse();
    void helpAndVersion();
    void manPageHasEveryOption_data();
    void manPageHasEveryOption();
    void listensAndAnswers_data();
    void listensAndAnswers();
    void defaultAddresses();
    void attributionOption_data();
    void attributionOption();
    void mapTypesFromTheirOwnTiles_data();
    void mapTypesFromTheirOwnTiles();
    void unitOutput_data();
    void unitOutput();
    void unitSendsItsLinesToTheJournal();

private:
    [[nodiscard]] bool start(const QStringList &arguments, const QString &tilesVariable = {});
    QStringList listeningLines();

    QTemporaryDir dir;
    QString tiles;
    QProcess service;
};

void tst_MapdProgram::initTestCase()
{
    QVERIFY(dir.isValid());
    tiles = dir.filePath(QStringLiteral("brisbane.mbtiles"));
    QVERIFY(writeMBTiles(tiles, tilesAround(-27.5724, 153.091, 12, 1),
                         QStringLiteral("© OpenStreetMap contributors")));
}

void tst_MapdProgram::cleanup()
{
    if (service.state() != QProcess::NotRunning) {
        service.terminate();
        if (!service.waitForFinished(10000)) {
            service.kill();
            service.waitForFinished();
        }
    }
}

bool tst_MapdProgram::start(const QStringList &arguments, const QString &tilesVariable)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MERIDANE_TILES"));
    if (!tilesVariable.isNull())
        environment.insert(QStringLiteral("MERIDANE_TILES"), tilesVariable);
    service.setProcessEnvironment(environment);
    service.start(QStringLiteral(MAPD_BINARY), arguments);
    return service.waitForStarted();
}

QStringList tst_MapdProgram::listeningLines()
{
    QStringList lines;
    QByteArray output;
    (void)QTest::qWaitFor(
        [&] {
            output += service.readAllStandardOutput();
            return output.endsWith('\n') || service.state() == QProcess::NotRunning;
        },
        20000);
    // Both lines come in one write, flushed together.
    for (const QByteArray &line : output.split('\n')) {
        if (!line.isEmpty())
            lines.append(QString::fromUtf8(line));
    }
    return lines;
}

void tst_MapdProgram::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("tilesVariable"); // null: not set
    QTest::addColumn<QString>("message");

    const QString file = QStringLiteral("@TILES@");
    const QStringList local{"--listen", "127.0.0.1:0"};
    QTest::newRow("a tiles file that is not there")
        << (local + QStringList{"--tiles", "/nonexistent/tiles.mbtiles"}) << QString()
        << "not a readable file";
    QTest::newRow("MERIDANE_TILES naming no file")
        << local << QString("/nonexistent/tiles.mbtiles") << "not a readable file";
    QTest::newRow("a tile URL template without {y}")
        << (local + QStringList{"--tiles", "https://tile.example.org/{z}/{x}.png"}) << QString()
        << "not a tile URL template";
    QTest::newRow("MERIDANE_TILES naming another scheme")
        << local << QString("ftp://tile.example.org/{z}/{x}/{y}.png")
        << "MERIDANE_TILES ftp://tile.example.org/{z}/{x}/{y}.png: a tile server's URL template "
           "starts with http:// or https://";
    QTest::newRow("--tiles with a misspelt map type")
        << (local + QStringList{"--tiles", "satelite=/nonexistent/tiles.mbtiles"}) << QString()
        << "satelite is not a map type; NAME= is one of roadmap, terrain, satellite, hybrid, "
           "mobile";
    QTest::newRow("--listen with a host name")
        << (local + QStringList{"--listen", "localhost:9999"}) << QString()
        << "host names are not taken";
    QTest::newRow("--tiles without its value")
        << QStringList{"--tiles"} << QString() << "Missing value after '--tiles'";
    QTest::newRow("an unknown option") << QStringList{"--tiles", file, "--frobnicate"} << QString()
                                       << "Unknown option 'frobnicate'";
    QTest::newRow("an argument") << QStringList{"--tiles", file, "extra"} << QString()
                                 << "unexpected argument extra";
    for (const char *address :
         {"localhost:7273", "127.0.0.1", "[::1]", "::1:7273", "127.0.0.1:65536", "1.2.3.4.5:80",
          "[127.0.0.1]:80", ":80", "127.0.0.1:-1"})
        QTest::addRow("--listen %s", address)
            << QStringList{"--tiles", file, "--listen", address} << QString() << "not ADDRESS:PORT";
    QTest::newRow("an address of another machine")
        << QStringList{"--tiles", file, "--listen", "192.0.2.1:0"} << QString()
        << "cannot listen on 192.0.2.1:0";
}

void tst_MapdProgram::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, tilesVariable);
    QFETCH(QString, message);

    arguments.replaceInStrings(QStringLiteral("@TILES@"), tiles);
    QVERIFY(start(arguments, tilesVariable));
    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QVERIFY(service.exitCode() != 0);
    const QString error = QString::fromUtf8(service.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(service.readAllStandardOutput().isEmpty());
}

void tst_MapdProgram::portInUse()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    QVERIFY(start({"--tiles", tiles, "--listen", address}));
    QVERIFY(service.waitForFinished(20000));
    QVERIFY(service.exitCode() != 0);
    const QString error = QString::fromUtf8(service.readAllStandardError());
    QVERIFY2(error.contains(QStringLiteral("cannot listen on ") + address), qPrintable(error));
}

void tst_MapdProgram::helpAndVersion()
{
    QVERIFY(start({"--help"}));
    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitCode(), 0);
    const QString help = QString::fromUtf8(service.readAllStandardOutput());
    for (const char *option : {"--listen", "--tiles", "--attribution", "--cache", "--version"})
        QVERIFY2(help.contains(QLatin1String(option)), option);

    QVERIFY(start({"--version"}));
    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitCode(), 0);
    QCOMPARE(service.readAllStandardOutput().trimmed(), QByteArray("meridane-mapd " MERIDANE_VERSION));
}

namespace {

// A section of the man page's source, from its .SH line to the next, with
// roff's escaped hyphens as plain ones.
QString manSection(const QString &page, const QString &name)
{
    const qsizetype start = page.indexOf(QStringLiteral("\n.SH ") + name + u'\n');
    if (start < 0)
        return {};
    const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    return page.mid(start, end < 0 ? -1 : end - start)
        .replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

} // namespace

void tst_MapdProgram::manPageHasEveryOption_data()
{
    QTest::addColumn<QString>("section");

    QTest::newRow("SYNOPSIS") << "SYNOPSIS";
    QTest::newRow("OPTIONS") << "OPTIONS";
}

// Every option that --help lists, in the man page's synopsis and among its
// options.
void tst_MapdProgram::manPageHasEveryOption()
{
    QFETCH(QString, section);

    QVERIFY(start({"--help"}));
    QVERIFY(service.waitForFinished(20000));
    const QString help = QString::fromUtf8(service.readAllStandardOutput());
    QStringList options;
    static const QRegularExpression optionLine(QStringLiteral("^\\s+(?:-\\w, )?(--[\\w-]+)"),
                                               QRegularExpression::MultilineOption);
    for (auto it = optionLine.globalMatch(help); it.hasNext();)
        options.append(it.next().captured(1));
    QVERIFY2(options.size() >= 10, qPrintable(help));

    QFile file(QStringLiteral(MAPD_MAN_PAGE));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString text = manSection(QString::fromUtf8(file.readAll()), section);
    QVERIFY2(!text.isEmpty(), qPrintable(section));
    for (const QString &option : std::as_const(options)) {
        // Whole: --help does not stand for --help-all.
        const QRegularExpression named(QRegularExpression::escape(option) +
                                       QStringLiteral("(?![\\w-])"));
        QVERIFY2(text.contains(named),
                 qPrintable(option + QStringLiteral(" is not in ") + section));
    }
}

void tst_MapdProgram::listensAndAnswers_data()
{
    QTest::addColumn<bool>("byVariable");
    QTest::addColumn<bool>("bothLoopbacks");

    QTest::newRow("--tiles, 127.0.0.1") << false << false;
    QTest::newRow("MERIDANE_TILES, 127.0.0.1 and ::1") << true << true;
}

void tst_MapdProgram::listensAndAnswers()
{
    QFETCH(bool, byVariable);
    QFETCH(bool, bothLoopbacks);

    const bool ipv6 = bothLoopbacks && [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHostIPv6, 0);
    }();
    QStringList arguments{"--listen", "127.0.0.1:0"};
    if (ipv6)
        arguments += {"--listen", "[::1]:0"};
    if (byVariable)
        QVERIFY(start(arguments, tiles));
    else
        QVERIFY(start(arguments + QStringList{"--tiles", tiles},
                      QStringLiteral("/nonexistent/the-option-wins.mbtiles")));

    const QStringList lines = listeningLines();
    QCOMPARE(lines.size(), ipv6 ? 2 : 1);
    QVERIFY2(lines.first().startsWith(QLatin1String("listening on 127.0.0.1:")),
             qPrintable(lines.first()));
    if (ipv6)
        QVERIFY2(lines.last().startsWith(QLatin1String("listening on [::1]:")),
                 qPrintable(lines.last()));

    QNetworkAccessManager manager;
    for (const QString &line : lines) {
        const QString hostAndPort = line.section(u' ', 2);
        QVERIFY(!hostAndPort.endsWith(QLatin1String(":0")));
        const QUrl url(QStringLiteral("http://") + hostAndPort +
                       QStringLiteral("/maps/api/staticmap?center=-27.5724,153.091&zoom=12&"
                                      "size=171x165&maptype=mobile&markers=color:red%7Clabel:Y"
                                      "%7C-27.5724,153.091&sensor=false"));
        QNetworkReply *reply = manager.get(QNetworkRequest(url));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QImage map = QImage::fromData(reply->readAll()).convertToFormat(QImage::Format_RGB32);
        reply->deleteLater();
        QCOMPARE(map.size(), QSize(171, 165));
        QCOMPARE(map.pixel(85, 86), tileColour(tileAt(-27.5724, 153.091, 12)));
    }
    QCOMPARE(service.state(), QProcess::Running);
}

void tst_MapdProgram::defaultAddresses()
{
    QVERIFY(start({"--tiles", tiles}));
    const QStringList lines = listeningLines();
    if (service.state() == QProcess::NotRunning &&
        service.readAllStandardError().contains("cannot listen"))
        QSKIP("port 7273 is taken on this machine");
    QCOMPARE(lines, QStringList({"listening on 127.0.0.1:7273", "listening on [::1]:7273"}));
}

namespace {

QImage oneColourTile(QRgb colour)
{
    QImage tile(256, 256, QImage::Format_RGB32);
    tile.fill(colour);
    return tile;
}

QImage satelliteTile(const TileId &)
{
    return oneColourTile(qRgb(20, 120, 40));
}

QImage terrainTile(const TileId &)
{
    return oneColourTile(qRgb(30, 60, 200));
}

} // namespace

void tst_MapdProgram::attributionOption_data()
{
    QTest::addColumn<QStringList>("options"); // --attribution's values
    QTest::addColumn<QString>("mapType");
    QTest::addColumn<QString>("credit"); // the one the map shows
    QTest::addColumn<QString>("notShown"); // its tiles' own, in their place

    const QString text = QStringLiteral("Tiles: the test's own");
    QTest::newRow("the default tiles' credit replaced")
        << QStringList{text} << "roadmap" << text << "© OpenStreetMap contributors";
    QTest::newRow("a map type's credit replaced by its own")
        << QStringList{"satellite=" + text} << "satellite" << text << "Satellite test";
    QTest::newRow("a map type's credit, the default's given too")
        << QStringList{"Roads by the test", "satellite=" + text} << "satellite" << text
        << "Roads by the test";
    QTest::newRow("another map type's credit leaves the default's")
        << QStringList{"satellite=" + text} << "roadmap"
        << "© OpenStreetMap contributors" << text;
}

void tst_MapdProgram::attributionOption()
{
    // The tiles carry their own credit; --attribution names another, for
    // all map types or for one, and the map's corner shows that one, as
    // drawn here with the same text.
    QFETCH(QStringList, options);
    QFETCH(QString, mapType);
    QFETCH(QString, credit);
    QFETCH(QString, notShown);
    const QString satellite = dir.filePath(QStringLiteral("satellite-credit.mbtiles"));
    if (!QFileInfo::exists(satellite)) {
        QVERIFY(writeMBTiles(satellite, tilesAround(-27.5724, 153.091, 12, 1),
                             QStringLiteral("Satellite test"), QStringLiteral("png"),
                             satelliteTile));
    }
    QStringList arguments{"--tiles",  tiles,        "--tiles", "satellite=" + satellite,
                          "--listen", "127.0.0.1:0"};
    for (const QString &option : options)
        arguments << "--attribution" << option;
    QVERIFY(start(arguments));
    const QStringList lines = listeningLines();
    QCOMPARE(lines.size(), 1);
    const QByteArray query =
        "center=-27.5724,153.091&zoom=12&size=171x165&format=png32&maptype=" + mapType.toLatin1();
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://") + lines.first().section(u' ', 2) +
                             QStringLiteral("/maps/api/staticmap?") + QString::fromLatin1(query))));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    const QImage served = QImage::fromData(reply->readAll()).convertToFormat(QImage::Format_RGB32);
    reply->deleteLater();
    QCOMPARE(served.size(), QSize(171, 165));

    const std::variant<MapQuery, QString> parsed =
        parseMapQuery(QUrlQuery(QString::fromLatin1(query)));
    QVERIFY(std::holds_alternative<MapQuery>(parsed));
    const MapQuery map = std::get<MapQuery>(parsed);
    const MapView view = viewFor(map);
    QHash<TileId, QImage> tileImages;
    for (const TileId &tile : tilesFor(view)) {
        tileImages.insert(
            tile, mapType == QLatin1String("satellite") ? satelliteTile(tile) : tileImage(tile));
    }
    const QImage expected = drawMap(map, view, tileImages, credit);
    const QImage tilesOwn = drawMap(map, view, tileImages, notShown);
    // The bottom rows, where the credit stands: the same as drawn with the
    // credit expected, and not as drawn with the other.
    const QRect corner(0, 150, 171, 15);
    QCOMPARE(served.copy(corner), expected.copy(corner));
    QVERIFY(served.copy(corner) != tilesOwn.copy(corner));
}

void tst_MapdProgram::mapTypesFromTheirOwnTiles_data()
{
    QTest::addColumn<QString>("mapType");
    QTest::addColumn<QString>("source"); // "default", "satellite" or "terrain"
    QTest::addColumn<bool>("warned");

    QTest::newRow("roadmap: the default tiles") << "roadmap"
                                                << "default" << false;
    QTest::newRow("mobile, the window's name for roadmap") << "mobile"
                                                           << "default" << false;
    QTest::newRow("satellite: its own tiles") << "satellite"
                                              << "satellite" << false;
    QTest::newRow("terrain: its own tiles") << "terrain"
                                            << "terrain" << false;
    QTest::newRow("hybrid without tiles of its own: the default, with a warning")
        << "hybrid"
        << "default" << true;
}

void tst_MapdProgram::mapTypesFromTheirOwnTiles()
{
    QFETCH(QString, mapType);
    QFETCH(QString, source);
    QFETCH(bool, warned);

    const QString satellite = dir.filePath(QStringLiteral("satellite.mbtiles"));
    const QString terrain = dir.filePath(QStringLiteral("terrain.mbtiles"));
    const QList<TileId> covered = tilesAround(-27.5724, 153.091, 12, 1);
    if (!QFileInfo::exists(satellite)) {
        QVERIFY(writeMBTiles(satellite, covered, QStringLiteral("Satellite test"),
                             QStringLiteral("png"), satelliteTile));
        QVERIFY(writeMBTiles(terrain, covered, QStringLiteral("Terrain test"),
                             QStringLiteral("png"), terrainTile));
    }
    QVERIFY(start({"--tiles", tiles, "--tiles", "satellite=" + satellite, "--tiles",
                   "terrain=" + terrain, "--listen", "127.0.0.1:0"}));
    const QStringList lines = listeningLines();
    QCOMPARE(lines.size(), 1);
    const QString query =
        QStringLiteral("center=-27.5724,153.091&zoom=12&size=171x165&format=png32&maptype=") +
        mapType;
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://") + lines.first().section(u' ', 2) +
                             QStringLiteral("/maps/api/staticmap?") + query)));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    const QByteArray warning = reply->rawHeader("X-Staticmap-API-Warning");
    const QImage served = QImage::fromData(reply->readAll()).convertToFormat(QImage::Format_RGB32);
    reply->deleteLater();
    QCOMPARE(served.size(), QSize(171, 165));
    QCOMPARE(!warning.isEmpty(), warned);
    if (warned)
        QVERIFY2(warning.contains("maptype"), warning.constData());

    // A pixel between the pin and the credit, drawn from the type's tiles.
    const QRgb pixel = served.pixel(20, 20);
    if (source == QLatin1String("satellite")) {
        QCOMPARE(pixel, qRgb(20, 120, 40));
    } else if (source == QLatin1String("terrain")) {
        QCOMPARE(pixel, qRgb(30, 60, 200));
    } else {
        const std::variant<MapQuery, QString> parsed = parseMapQuery(QUrlQuery(query));
        QVERIFY(std::holds_alternative<MapQuery>(parsed));
        const MapView view = viewFor(std::get<MapQuery>(parsed));
        QHash<TileId, QImage> tileImages;
        for (const TileId &tile : tilesFor(view))
            tileImages.insert(tile, tileImage(tile));
        const QImage expected =
            drawMap(std::get<MapQuery>(parsed), view, tileImages, QStringLiteral("x"));
        QCOMPARE(pixel, expected.pixel(20, 20));
    }
}

void tst_MapdProgram::unitOutput_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");

    QTest::newRow("nothing set: both to the journal")
        << QByteArray("[Service]\nExecStart=/bin/true\n") << "journal"
        << "journal";
    QTest::newRow("standard output to null: standard error follows it")
        << QByteArray("[Service]\nStandardOutput=null\n") << "null"
        << "null";
    QTest::newRow("standard output to null, standard error to the journal")
        << QByteArray("[Service]\nStandardOutput=null\nStandardError=journal\n") << "null"
        << "journal";
    QTest::newRow("inherit all the way down to standard input")
        << QByteArray("[Service]\nStandardOutput=inherit\n") << "null"
        << "null";
    QTest::newRow("the last setting counts; other sections and comments do not")
        << QByteArray("[Unit]\nStandardError=null\n[Service]\n# StandardError=null\n"
                      "StandardError=null\nStandardError=journal\n")
        << "journal"
        << "journal";
}

void tst_MapdProgram::unitOutput()
{
    QFETCH(QByteArray, unit);
    QFETCH(QString, output);
    QFETCH(QString, error);

    const auto [resolvedOutput, resolvedError] = unitOutputs(unit);
    QCOMPARE(resolvedOutput, output);
    QCOMPARE(resolvedError, error);
}

// The packaged unit sends what the service says on standard error (its start
// and stop, a wrong setting, trouble with tiles) to the journal, where the
// README and the 503 send the administrator; and the service, run with its
// descriptors as that unit sets them, says its start there.
void tst_MapdProgram::unitSendsItsLinesToTheJournal()
{
    QFile file(QStringLiteral(MAPD_UNIT));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const auto [output, error] = unitOutputs(file.readAll());
    QVERIFY2(reachesTheJournal(error),
             qPrintable(QStringLiteral("the unit sends standard error to %1").arg(error)));

    // The journal's stream is a socket systemd reads: here a pipe the test
    // reads. Standard input is /dev/null, as systemd's default.
    QProcess unitService;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MERIDANE_TILES"));
    unitService.setProcessEnvironment(environment);
    unitService.setStandardInputFile(QProcess::nullDevice());
    if (!reachesTheJournal(output))
        unitService.setStandardOutputFile(QProcess::nullDevice());
    unitService.start(QStringLiteral(MAPD_BINARY), {"--tiles", tiles, "--listen", "127.0.0.1:0"});
    QVERIFY(unitService.waitForStarted());
    QByteArray journal;
    const bool started = QTest::qWaitFor(
        [&] {
            journal += unitService.readAllStandardError();
            return journal.contains("meridane-mapd " MERIDANE_VERSION " started") ||
                unitService.state() == QProcess::NotRunning;
        },
        20000);
    unitService.terminate();
    QVERIFY(unitService.waitForFinished(20000));
    journal += unitService.readAllStandardError();
    QVERIFY2(started && journal.contains("meridane-mapd " MERIDANE_VERSION " started"), journal.constData());
    QVERIFY2(journal.contains("meridane-mapd stopped"), journal.constData());
}

QTEST_MAIN(tst_MapdProgram)
#include "tst_mapdprogram.moc"
