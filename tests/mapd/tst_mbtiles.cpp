// Tiles from an MBTiles file that the test writes, rows counted from the
// south as the format has them.
#include "mapdtestsupport.h"
#include "mbtiles.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

class tst_MBTiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void tilesInTheirRows();
    void fetchAnswersLaterAndInOrder();
    void fetchDropsAnswerForAGoneContext();
    void attribution_data();
    void attribution();
    void unusableFiles_data();
    void unusableFiles();
    void pathNamingNoFileCreatesNone();

private:
    QTemporaryDir dir;
    QString path;
};

void tst_MBTiles::init()
{
    QVERIFY(dir.isValid());
    static int files = 0;
    path = dir.filePath(QStringLiteral("tiles-%1.mbtiles").arg(++files));
}

void tst_MBTiles::tilesInTheirRows()
{
    // All of zoom 1 and 2: the northern row of each is the last in the file.
    QList<TileId> tiles;
    for (int z = 1; z <= 2; ++z) {
        for (int x = 0; x < (1 << z); ++x) {
            for (int y = 0; y < (1 << z); ++y)
                tiles.append({z, x, y});
        }
    }
    QVERIFY(writeMBTiles(path, tiles));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    for (const TileId &tile : tiles) {
        const QImage image = QImage::fromData(source->tileData(tile));
        QCOMPARE(image.size(), QSize(256, 256));
        QCOMPARE(image.pixel(128, 128), tileColour(tile));
    }
    for (const TileId &absent : {TileId{3, 0, 0}, TileId{0, 0, 0}, TileId{1, 2, 0},
                                 TileId{1, 0, -1}, TileId{40, 0, 0}, TileId{-1, 0, 0}})
        QVERIFY(source->tileData(absent).isNull());
}

void tst_MBTiles::fetchAnswersLaterAndInOrder()
{
    QVERIFY(writeMBTiles(path, {{5, 10, 12}, {5, 11, 12}}));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    QList<QImage> images;
    int calls = 0;
    QObject context;
    source->fetch({{5, 11, 12}, {5, 3, 3}, {5, 10, 12}}, &context, [&](const QList<QImage> &tiles) {
        images = tiles;
        ++calls;
    });
    QCOMPARE(calls, 0); // never before fetch() has returned
    QTRY_COMPARE(calls, 1);
    QCOMPARE(images.size(), 3);
    QCOMPARE(images.at(0).pixel(0, 0), tileColour({5, 11, 12}));
    QVERIFY(images.at(1).isNull());
    QCOMPARE(images.at(2).pixel(0, 0), tileColour({5, 10, 12}));
    // Once only: a second fetch's answer comes after any repeat of the first.
    source->fetch({{5, 10, 12}}, &context, [&](const QList<QImage> &) { calls += 10; });
    QTRY_COMPARE(calls, 11);
}

void tst_MBTiles::fetchDropsAnswerForAGoneContext()
{
    QVERIFY(writeMBTiles(path, {{5, 10, 12}}));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    int calls = 0;
    auto *context = new QObject;
    source->fetch({{5, 10, 12}}, context, [&](const QList<QImage> &) { ++calls; });
    delete context;
    QObject other;
    source->fetch({{5, 10, 12}}, &other, [&](const QList<QImage> &) { calls += 10; });
    QTRY_COMPARE(calls, 10);
}

void tst_MBTiles::attribution_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain text") << QStringLiteral("© OpenStreetMap contributors")
                                << QStringLiteral("© OpenStreetMap contributors");
    QTest::newRow("HTML, as MBTiles allows")
        << QStringLiteral("<a href=\"https://www.openstreetmap.org/copyright\">&copy; "
                          "OpenStreetMap</a>\n contributors")
        << QStringLiteral("© OpenStreetMap contributors");
    QTest::newRow("none") << QString() << QString();
}

void tst_MBTiles::attribution()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);

    QVERIFY(writeMBTiles(path, {{0, 0, 0}}, stored));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    QCOMPARE(source->attribution(), shown);
}

void tst_MBTiles::unusableFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no such file") << "missing"
                                  << "not a readable file";
    QTest::newRow("a folder") << "folder"
                              << "not a readable file";
    QTest::newRow("a text file") << "text"
                                 << "not an MBTiles file";
    QTest::newRow("SQLite without a tiles table") << "empty database"
                                                  << "not an MBTiles file";
    QTest::newRow("vector tiles") << "pbf"
                                  << "vector tiles";
}

void tst_MBTiles::unusableFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("text")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    } else if (kind == QLatin1String("empty database")) {
        {
            QSqlDatabase database =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("empty"));
            database.setDatabaseName(path);
            QVERIFY(database.open());
            QVERIFY(QSqlQuery(database).exec(QStringLiteral("CREATE TABLE other (a)")));
            database.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("empty"));
    } else if (kind == QLatin1String("pbf")) {
        QVERIFY(writeMBTiles(path, {{0, 0, 0}}, QString(), QStringLiteral("pbf")));
    }
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY(!source);
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(error.contains(path));
}

void tst_MBTiles::pathNamingNoFileCreatesNone()
{
    QString error;
    QVERIFY(!MBTilesSource::open(path, &error));
    QVERIFY(!QFile::exists(path));
}

QTEST_MAIN(tst_MBTiles)
#include "tst_mbtiles.moc"
