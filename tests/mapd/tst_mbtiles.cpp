// Tiles from an MBTiles file that the test writes, rows counted from the
// south as the format has them.
#include "base/metrics.h"
#include "mapdtestsupport.h"
#include "tiles/mbtiles.h"
#include "tiles/vectortile.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// The buffer writes straight into bytes, so the caller gets a whole PNG without a temporary file,
// ready to be bound as a blob in runSql().
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Runs statements on the file, made if need be, as a tool would.
bool runSql(const QString &path, const QStringList &statements,
            const QList<std::pair<QString, QVariantList>> &bound = {})
{
    // Each call gets a connection name of its own, runSql-1, runSql-2 and so on, because
    // addDatabase() replaces a connection already registered under the same name.
    static int runs = 0;
    const QString name = QStringLiteral("runSql-%1").arg(++runs);
    bool ok = true;
    {
        // database and query live in this inner block so that both are gone before
        // removeDatabase() is called; Qt warns about a connection that is removed while still in
        // use.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        ok = database.open();
        QSqlQuery query(database);
        // Once ok is false the && skips each later exec(), so the first failure stops the work and
        // is what the caller hears of.
        for (const QString &statement : statements)
            ok = ok && query.exec(statement);
        // These run after the plain statements, so they can use tables made there. Values are
        // bound by position, one for each question mark in the statement.
        for (const auto &[statement, values] : bound) {
            ok = ok && query.prepare(statement);
            for (const QVariant &value : values)
                query.addBindValue(value);
            ok = ok && query.exec();
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Turns the asynchronous fetch into a blocking call: qWaitFor() runs the event loop until the
// callback has set result. nullopt means that no answer came within 15 s; a tile that could not be
// had is a null image inside the list.
std::optional<QList<QImage>> fetchTiles(MBTilesSource &source, const QList<TileId> &tiles)
{
    std::optional<QList<QImage>> result;
    // Declared after result and so destroyed before it: an answer still pending after a time-out
    // has lost its context before the variable it would write to is gone.
    QObject context;
    source.fetch(tiles, &context, [&result](const QList<QImage> &images) { result = images; });
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 15000))
        return std::nullopt;
    return result;
}

} // namespace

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
    void vectorTiles_data();
    void vectorTiles();
    void tileSize_data();
    void tileSize();
    void slowLookupFailsTheTile_data();
    void slowLookupFailsTheTile();
    void maxZoom_data();
    void maxZoom();

private:
    // Lives as long as the test object, so the files of all the tests gather here and are removed
    // together at the end.
    QTemporaryDir dir;
    // Set by init(). It names no file until the test itself makes one.
    QString path;
};

// Qt Test calls this before each test function and again for each data row, so the counter gives
// every row a fresh file name and none meets what another row wrote.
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
    // Zoom z is 2^z tiles wide and high, so this lists 4 + 16 = 20 tiles.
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
    // The colour belongs to the tile's own id, so a wrong row shows: at zoom 1, y 0 is stored as
    // row 2 - 1 - 0 = 1, and reading row 0 would bring back the tile of y 1.
    for (const TileId &tile : tiles) {
        const QImage image = QImage::fromData(source->tileData(tile));
        QCOMPARE(image.size(), QSize(256, 256));
        QCOMPARE(image.pixel(128, 128), tileColour(tile));
    }
    // Zooms 3 and 0 were not written; at zoom 1, x runs from 0 to 1 and y cannot be -1; and a zoom
    // of 40 or -1 is no valid shift for a 32-bit int. Each must give a null byte array, which is
    // stricter than an empty one.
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
    // The metrics are shared by the whole process, so tiles counted in other tests would spoil the
    // exact figures below without this reset.
    Metrics::instance().reset();
    QList<QImage> images;
    int calls = 0;
    QObject context;
    // Asked in another order than written, with a tile between them that is not in the file: the
    // answer must follow the request and keep a place for the missing one.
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
    // Two tiles were found and 5/3/3 was not, hence disk 2 and failed 1. The line end in each
    // pattern keeps 2 from also matching a count such as 20.
    const QByteArray counted = Metrics::instance().exposition();
    QVERIFY2(counted.contains("meridane_mapd_tiles_total{result=\"disk\"} 2\n"), counted);
    QVERIFY2(counted.contains("meridane_mapd_tiles_total{result=\"failed\"} 1\n"), counted);
    // Once only: a second fetch's answer comes after any repeat of the first.
    source->fetch({{5, 10, 12}}, &context, [&](const QList<QImage> &) { calls += 10; });
    // The count goes from 1 to 11. A repeat of the first answer would take it to 12, and the
    // comparison would time out.
    QTRY_COMPARE(calls, 11);
}

void tst_MBTiles::fetchDropsAnswerForAGoneContext()
{
    QVERIFY(writeMBTiles(path, {{5, 10, 12}}));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    int calls = 0;
    // On the heap so that it can be deleted between the fetch and its answer. No event loop runs
    // in between, so an answer queued for it cannot have been delivered yet.
    auto *context = new QObject;
    source->fetch({{5, 10, 12}}, context, [&](const QList<QImage> &) { ++calls; });
    delete context;
    QObject other;
    // The second fetch is the end mark: its answer brings the count to 10, and a first answer that
    // had not been dropped would have made it 11.
    source->fetch({{5, 10, 12}}, &other, [&](const QList<QImage> &) { calls += 10; });
    QTRY_COMPARE(calls, 10);
}

void tst_MBTiles::attribution_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain text") << QStringLiteral("© OpenStreetMap contributors")
                                << QStringLiteral("© OpenStreetMap contributors");
    // The link's tags go, the entity becomes the sign itself, and the line break with the space
    // after it comes out as one space.
    QTest::newRow("HTML, as MBTiles allows")
        << QStringLiteral("<a href=\"https://www.openstreetmap.org/copyright\">&copy; "
                          "OpenStreetMap</a>\n contributors")
        << QStringLiteral("© OpenStreetMap contributors");
    // Without an attribution this file reports an empty one, unlike the vector file in
    // vectorTiles_data(), for which OpenStreetMap's is expected.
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

    // The kind picks the branch of unusableFiles() that prepares the path. "missing" matches none
    // of them, so nothing is made there.
    QTest::newRow("no such file") << "missing"
                                  << "not a readable file";
    QTest::newRow("a folder") << "folder"
                              << "not a readable file";
    QTest::newRow("a text file") << "text"
                                 << "not an MBTiles file";
    QTest::newRow("SQLite without a tiles table") << "empty database"
                                                  << "not an MBTiles file";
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
        // An SQLite file begins with a fixed header, which a run of x cannot match. The file is
        // closed, and so flushed, at the end of this branch, before open() looks at it.
        file.write(QByteArray(4096, 'x'));
    } else if (kind == QLatin1String("empty database")) {
        {
            QSqlDatabase database =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("empty"));
            database.setDatabaseName(path);
            QVERIFY(database.open());
            // Creating a table makes this a real SQLite file with a schema, so that the missing
            // tiles table is the one thing wrong with it.
            QVERIFY(QSqlQuery(database).exec(QStringLiteral("CREATE TABLE other (a)")));
            database.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("empty"));
    }
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY(!source);
    // The message is searched rather than compared whole: it must hold the reason and the path,
    // and the rest of its wording is free.
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(error.contains(path));
}

void tst_MBTiles::pathNamingNoFileCreatesNone()
{
    QString error;
    // SQLite by default creates a missing database file when it opens one, so open() must turn the
    // path away without letting that happen.
    QVERIFY(!MBTilesSource::open(path, &error));
    QVERIFY(!QFile::exists(path));
}

void tst_MBTiles::tileSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("drawn");

    QTest::newRow("256 pixels") << QSize(256, 256) << true;
    QTest::newRow("512 pixels, high density") << QSize(512, 512) << true;
    QTest::newRow("1024 pixels, the largest taken") << QSize(1024, 1024) << true;
    // One pixel over the cap, which together with the row before pins the limit exactly.
    QTest::newRow("1025 pixels: refused") << QSize(1025, 1025) << false;
    QTest::newRow("4096 pixels: refused") << QSize(4096, 4096) << false;
    // Each side on its own: a tile within the cap across but not down.
    QTest::newRow("256 across, 2048 down: refused") << QSize(256, 2048) << false;
    QTest::newRow("2048 across, 256 down: refused") << QSize(2048, 256) << false;
    QTest::newRow("256 across, 1024 down: taken") << QSize(256, 1024) << true;
}

// The same cap as tiles over HTTP, checked before the image is decoded.
void tst_MBTiles::tileSize()
{
    QFETCH(QSize, size);
    QFETCH(bool, drawn);
    QVERIFY(writeMBTiles(path, {{5, 10, 12}}));
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // The values are zoom, column, row and data. For y 30 at zoom 6 the row from the south is 64 -
    // 1 - 30 = 33.
    QVERIFY(runSql(path, {},
                   {{QStringLiteral("INSERT INTO tiles VALUES (?, ?, ?, ?)"),
                     {6, 20, (1 << 6) - 1 - 30, pngOf(image)}}}));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    // The tile under test shares its fetch with an ordinary one, so that refusing the first is
    // seen to leave the second unharmed.
    const auto images = fetchTiles(*source, {{6, 20, 30}, {5, 10, 12}});
    QVERIFY(images);
    // A refused tile is a null image in its own place, so the next tile stays at index 1.
    QCOMPARE(images->at(0).isNull(), !drawn);
    if (drawn)
        QCOMPARE(images->at(0).size(), size);
    QCOMPARE(images->at(1).pixel(0, 0), tileColour({5, 10, 12}));
}

void tst_MBTiles::slowLookupFailsTheTile_data()
{
    QTest::addColumn<int>("tiles");

    QTest::newRow("one tile: cut at the lookup's bound") << 1;
    // 64 lookups of a quarter of a second each would hold the map for 16 s:
    // the map's own bound ends them all together after 2 s.
    QTest::newRow("64 tiles: the map cut at its own bound") << 64;
}

// A file whose tiles table is a view that scans millions of rows for each
// tile: the lookup is cut at its time bound and fails that tile, the map's
// lookups together at theirs, and the caller's thread never waits for them.
void tst_MBTiles::slowLookupFailsTheTile()
{
    QFETCH(int, tiles);
    QVERIFY(writeMBTiles(path, {{5, 10, 12}}));
    // The real table moves aside so that lookups by the name tiles run the view. Its rows are
    // numbered about 100000000, while zoom 5 has only rows 0 to 31, so no lookup can match.
    // Stating maxzoom spares a search of this slow view for the deepest tile, which maxZoom()
    // shows is the fallback.
    QVERIFY(runSql(path,
                   {QStringLiteral("ALTER TABLE tiles RENAME TO stored"),
                    // Its first row comes at once, as the check at start asks; a
                    // tile is found in none.
                    // random() keeps SQLite from narrowing the scan by the
                    // tile asked.
                    QStringLiteral("CREATE VIEW tiles AS WITH RECURSIVE n(i) AS (SELECT 0 UNION "
                                   "ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT i % 20 AS "
                                   "zoom_level, i % 1000 AS tile_column, 100000000 + random() % 2 "
                                   "AS tile_row, x'00' AS tile_data FROM n"),
                    QStringLiteral("INSERT INTO metadata VALUES ('maxzoom', '5')")}));
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));

    QList<TileId> asked;
    // Zoom 5 is 32 tiles wide, so 64 tiles fill two rows: i 0 to 31 gives y 12, i 32 to 63 gives y
    // 13. All are distinct and within the world, so each calls for a lookup of its own.
    for (int i = 0; i < tiles; ++i)
        asked.append({5, i % 32, 12 + i / 32});
    // Both bounds come from MBTilesSource itself, so the limits checked below move with them.
    const qint64 lookupMs = std::chrono::milliseconds(MBTilesSource::lookupTimeBound).count();
    const qint64 mapMs = std::chrono::milliseconds(MBTilesSource::fetchTimeBound).count();
    std::optional<QList<QImage>> result;
    QObject context;
    QElapsedTimer call;
    call.start();
    source->fetch(asked, &context, [&result](const QList<QImage> &images) { result = images; });
    const qint64 callMs = call.elapsed();
    // This times the call alone: shorter than one lookup's bound means that fetch() did not wait
    // for even one lookup to be cut.
    QVERIFY2(callMs < lookupMs, QByteArray::number(callMs));
    // Four times the sum of the lookups' bounds: at a quarter of a second each, 1 s for one tile
    // and 64 s for 64.
    QVERIFY(QTest::qWaitFor([&result] { return result.has_value(); }, 4 * tiles * lookupMs));
    const qint64 answeredMs = call.elapsed();
    QCOMPARE(result->size(), tiles);
    for (const QImage &image : std::as_const(*result))
        QVERIFY(image.isNull());
    qInfo("%d lookups over their bound given up after %lld ms", tiles, answeredMs);
    // At least min(250, 2000) = 250 ms for one tile and min(16000, 2000) = 2000 ms for 64. A
    // sooner answer would mean that the lookups failed for some other reason than their time.
    QVERIFY(answeredMs >= std::min(tiles * lookupMs, mapMs));
    // The map's bound, the one lookup it lets start just before its end,
    // and a second for a loaded machine: far below the lookups' own sum.
    QVERIFY2(answeredMs < mapMs + 2 * lookupMs + 1000, QByteArray::number(answeredMs));
}

void tst_MBTiles::maxZoom_data()
{
    QTest::addColumn<QString>("stated");
    QTest::addColumn<int>("maxZoom");

    // 14 is deeper than any tile the test writes, so this row shows that the metadata wins over
    // the tiles.
    QTest::newRow("from the metadata") << "14" << 14;
    QTest::newRow("none stated: the deepest stored") << QString() << 7;
    QTest::newRow("nonsense stated: the deepest stored") << "deep" << 7;
}

void tst_MBTiles::maxZoom()
{
    QFETCH(QString, stated);
    QFETCH(int, maxZoom);
    // The deepest tile is written between the two others, so taking the first or the last one
    // stored would give 3 or 5 instead of 7.
    QVERIFY(writeMBTiles(path, {{3, 1, 1}, {7, 10, 10}, {5, 3, 3}}));
    // The null string stands for no maxzoom row at all; any other value is inserted as it is.
    if (!stated.isNull()) {
        QVERIFY(runSql(path, {},
                       {{QStringLiteral("INSERT INTO metadata VALUES ('maxzoom', ?)"), {stated}}}));
    }
    QString error;
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    QCOMPARE(source->maxZoom(), maxZoom);
}

void tst_MBTiles::vectorTiles_data()
{
    QTest::addColumn<QString>("attribution");
    QTest::addColumn<QString>("shown");
    QTest::newRow("tilemaker's file, no attribution: OpenStreetMap's")
        << QString() << QStringLiteral("© OpenStreetMap contributors");
    QTest::newRow("an attribution of its own")
        << QStringLiteral("Testham Survey") << QStringLiteral("Testham Survey");
}

// A vector file, as tilemaker writes it (gzip-compressed tiles, format pbf,
// maxzoom 14), is taken and its tiles come as features.
void tst_MBTiles::vectorTiles()
{
    QFETCH(QString, attribution);
    QFETCH(QString, shown);
    QString error;
    // The file is built at path from an extract in the source tree, so that tree must be present
    // when the test runs. The macro is joined to the rest of the path at compile time, which
    // QStringLiteral needs.
    QVERIFY2(makeVectorTiles(QStringLiteral(MERIDANE_SOURCE_DIR "/tests/vector/town.osm"), path,
                             &error, attribution),
             qPrintable(error));
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    QVERIFY(source->holdsVectorTiles());
    QCOMPARE(source->attribution(), shown);
    QCOMPARE(source->maxZoom(), 14);

    // The town's own tile is in the file; tile 0, 0 at the world's north-west corner is a valid id
    // without one.
    const TileId town = tileAt(50.0, 10.0, 14);
    const TileId nowhere{14, 0, 0};
    std::optional<QList<Tile>> result;
    QObject context;
    source->fetchTiles({town, nowhere}, &context,
                       [&result](const QList<Tile> &tiles) { result = tiles; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 15000);
    QCOMPARE(result->size(), 2);
    QVERIFY(result->at(0).features);
    QVERIFY(result->at(0).image.isNull());
    // Finding a layer by its name shows that the tile was unpacked and parsed, not merely read.
    QVERIFY(result->at(0).features->layer(u"transportation"));
    QVERIFY(result->at(1).isNull());
    // Asked for images, a vector file has none.
    const auto images = fetchTiles(*source, {town});
    // An answer must still come, with a null image in the tile's place, rather than no callback at
    // all.
    QVERIFY(images);
    QVERIFY(images->first().isNull());
}

// Makes the application object whose event loop delivers the answers. The moc include below is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_MBTiles)
#include "tst_mbtiles.moc"
