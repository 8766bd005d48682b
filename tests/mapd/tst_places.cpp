// Place names: the index made from real tilemaker tiles (tests/vector/
// places.osm and newyork.osm), Google's form of an address looked up in it,
// and a query's names put where they were given.
#include "inprocessservice.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "statedlimits.h"

#include "places/gazetteer.h"
#include "places/geocoder.h"
#include "places/placeextract.h"
#include "places/placeindex.h"
#include "places/placeresolver.h"

#include "http/mapserver.h"
#include "http/socketactivation.h"
#include "render/maprenderer.h"
#include "tiles/tilecache.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <protozero/pbf_writer.hpp>
#include <sqlite3.h>

static_assert(maxPlaceSpellings == StatedLimits::placeSpellings);
static_assert(maxPlaceNameLength == StatedLimits::placeNameCharacters);

namespace {

// How near a place must be found to where the XML puts it: a few metres
// of tile coordinates and the middle of a line.
constexpr double nearDegrees = 0.0006;

// The index of a tile file, made in folder and opened; null, with a
// warning that says why, where it cannot be.
std::unique_ptr<PlaceIndex> indexOfFile(const QString &tiles, const QString &folder)
{
    QString error;
    const QString path = Gazetteer::indexPath(folder, tiles);
    if (!Gazetteer::make(
            tiles, path, [](const QString &) {}, &error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    return PlaceIndex::open(path, &error);
}

std::unique_ptr<PlaceIndex> indexOf(const QString &fixture, const QString &folder)
{
    QString error;
    const QString tiles = vectorFixture(fixture, &error);
    if (tiles.isEmpty()) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    return indexOfFile(tiles, folder);
}

bool setMetadata(const QString &tiles, const QByteArray &name, const QByteArray &value)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(tiles).constData(), &db) == SQLITE_OK;
    sqlite3_stmt *statement = nullptr;
    ok = ok &&
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO metadata(name, value) VALUES (?1, ?2)", -1,
                           &statement, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(statement, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(statement) == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

// One feature of a vector tile written field by field: its geometry's
// integers as the Mapbox Vector Tile format words them, its tags in the order
// written.
struct TileFeature {
    int type = 1; // 1 a point, 2 a line
    std::vector<std::uint32_t> geometry;
    QList<std::pair<QByteArray, QString>> tags;
};

std::uint32_t command(std::uint32_t id, std::uint32_t count)
{
    return (id & 0x7) | (count << 3);
}

std::uint32_t zigzag(std::int32_t value)
{
    return protozero::encode_zigzag32(value);
}

// A point at the middle of a tile of extent 4096; a line along its middle.
const std::vector<std::uint32_t> pointGeometry{command(1, 1), zigzag(2048), zigzag(2048)};
std::vector<std::uint32_t> lineGeometry(int fromX, int toX)
{
    return {command(1, 1), zigzag(fromX),       zigzag(2048),
            command(2, 1), zigzag(toX - fromX), zigzag(0)};
}

// A vector tile of one layer of these features, each key and value written
// once in the layer's tables.
QByteArray vectorTileOf(const std::string &layerName, const QList<TileFeature> &features)
{
    std::vector<std::string> keys;
    std::vector<std::string> values;
    QHash<QByteArray, std::uint32_t> keyAt;
    QHash<QString, std::uint32_t> valueAt;
    std::string layer;
    protozero::pbf_writer writer(layer);
    writer.add_uint32(15, 2);
    writer.add_string(1, layerName);
    for (const TileFeature &feature : features) {
        std::vector<std::uint32_t> tags;
        for (const auto &[key, value] : feature.tags) {
            if (!keyAt.contains(key)) {
                keyAt.insert(key, std::uint32_t(keys.size()));
                keys.push_back(key.toStdString());
            }
            if (!valueAt.contains(value)) {
                valueAt.insert(value, std::uint32_t(values.size()));
                values.push_back(value.toStdString());
            }
            tags.push_back(keyAt.value(key));
            tags.push_back(valueAt.value(value));
        }
        std::string bytes;
        protozero::pbf_writer featureWriter(bytes);
        featureWriter.add_packed_uint32(2, tags.begin(), tags.end());
        featureWriter.add_enum(3, feature.type);
        featureWriter.add_packed_uint32(4, feature.geometry.begin(), feature.geometry.end());
        writer.add_message(2, bytes);
    }
    for (const std::string &key : keys)
        writer.add_string(3, key);
    for (const std::string &text : values) {
        std::string value;
        protozero::pbf_writer(value).add_string(1, text);
        writer.add_message(4, value);
    }
    writer.add_uint32(5, 4096);
    std::string tile;
    protozero::pbf_writer(tile).add_message(3, layer);
    return QByteArray::fromStdString(tile);
}

// An MBTiles file of that one vector tile, gzipped as tilemaker stores it,
// at zoom 14.
bool writeVectorTiles(const QString &path, const QByteArray &tile)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
        sqlite3_exec(db,
                     "CREATE TABLE metadata(name TEXT, value TEXT); "
                     "INSERT INTO metadata VALUES ('format', 'pbf'), ('maxzoom', '14'); "
                     "CREATE TABLE tiles(zoom_level INTEGER, tile_column INTEGER, "
                     "tile_row INTEGER, tile_data BLOB)",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *statement = nullptr;
    ok = ok &&
        sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (14, 8647, 10783, ?1)", -1, &statement,
                           nullptr) == SQLITE_OK;
    if (ok) {
        const QByteArray stored = gzipped(tile);
        sqlite3_bind_blob(statement, 1, stored.constData(), int(stored.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(statement) == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

// The index of a tile file made of that one tile, in folder.
std::unique_ptr<PlaceIndex> indexOfTile(const QByteArray &tile, const QString &folder)
{
    const QString tiles = QDir(folder).filePath(QStringLiteral("made.mbtiles"));
    if (!writeVectorTiles(tiles, tile)) {
        qWarning("cannot write %s", qPrintable(tiles));
        return nullptr;
    }
    return indexOfFile(tiles, folder);
}

QString located(const GeoPoint &point)
{
    return QStringLiteral("%1,%2").arg(point.latitude, 0, 'f', 4).arg(point.longitude, 0, 'f', 4);
}

// The names of the vector fixture, their index made in folder and ready;
// null, and why, where the fixture or its index cannot be made.
std::unique_ptr<Gazetteer> madeGazetteer(const char *fixture, const QString &folder, QString *error)
{
    const QString tiles = vectorFixture(QString::fromLatin1(fixture), error);
    if (tiles.isEmpty())
        return nullptr;
    auto names = std::make_unique<Gazetteer>(tiles, folder);
    QSignalSpy ready(names.get(), &Gazetteer::ready);
    names->start();
    if (!ready.wait(30000)) {
        *error = QStringLiteral("the index of %1 was not made in 30 s").arg(tiles);
        return nullptr;
    }
    return names;
}

// The service in this process, its names from the gazetteer given:
// colour-coded raster tiles, since a marker is drawn the same on any map.
using Service = InProcessService;

QByteArray coordinates(const Place &place)
{
    return QByteArray::number(place.latitude, 'g', 17) + ',' +
        QByteArray::number(place.longitude, 'g', 17);
}

} // namespace

class tst_Places : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void folding_data();
    void folding();
    void lookup_data();
    void lookup();
    void variantLength_data();
    void variantLength();
    void variantCount_data();
    void variantCount();
    void googleExample();
    void resolve_data();
    void resolve();
    void centreZoom_data();
    void centreZoom();
    void whileMaking();
    void rasterSource();
    void lookupTimeLimit();
    void commonWords_data();
    void commonWords();
    void twoMakersAtOnce();
    void indexBound_data();
    void indexBound();
    void remadeWhenTheFileChanges();
    void replacedWhileOpen();
    void served_data();
    void served();
    void servedWhileMaking();
    void eachSourceIndexed_data();
    void eachSourceIndexed();
    void namesOfTheMapType_data();
    void namesOfTheMapType();
    void gazetteersOfFiles();
    void noIdleExitWhileAnyIsMade_data();
    void noIdleExitWhileAnyIsMade();
    void noIdleExitWhileMaking();
    void geocoder();

private:
    QTemporaryDir folder;
    std::unique_ptr<PlaceIndex> places;
    // The service of eachSourceIndexed(), started by its first row.
    QTemporaryDir twoSourcesFolder;
    std::unique_ptr<MapdProcess> twoSources;
    QNetworkAccessManager twoSourcesClient;
};

void tst_Places::initTestCase()
{
    QVERIFY(folder.isValid());
    places = indexOf(QStringLiteral("places"), folder.path());
    QVERIFY(places);
}

void tst_Places::cleanupTestCase()
{
    if (twoSources)
        QVERIFY2(twoSources->stop(), qPrintable(twoSources->failure()));
}

void tst_Places::folding_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");

    QTest::newRow("accents") << "Zürich"
                             << "zurich";
    QTest::newRow("capitals") << "ZURICH"
                              << "zurich";
    QTest::newRow("a sharp s") << "Straße"
                               << "strasse";
    QTest::newRow("punctuation and runs of spaces") << " St. Mary's   Road, "
                                                    << "st mary s road";
    QTest::newRow("a ligature and a composed accent") << "Œuvre Cafe\u0301"
                                                      << "œuvre cafe";
    QTest::newRow("FTS5 syntax is text") << "NEAR(\"a\" b)*"
                                         << "near a b";
    QTest::newRow("nothing but punctuation") << "-- !"
                                             << "";
}

void tst_Places::folding()
{
    QFETCH(QString, text);
    QFETCH(QString, folded);
    QCOMPARE(foldPlaceName(text), folded);
}

void tst_Places::lookup_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("layer");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");

    const QString place = QStringLiteral("place");
    const QString street = QStringLiteral("transportation_name");
    QTest::newRow("a town") << "Testham" << true << place << 50.010 << 10.010;
    QTest::newRow("upper case") << "TESTHAM" << true << place << 50.010 << 10.010;
    QTest::newRow("lower case") << "testham" << true << place << 50.010 << 10.010;
    QTest::newRow("two streets of one name: the one in Testham")
        << "High Street, Testham" << true << street << 50.0100 << 10.0100;
    QTest::newRow("two streets of one name: the one in Otherton")
        << "high street,otherton" << true << street << 50.0300 << 10.0500;
    QTest::newRow("a street named like a village: the village first")
        << "Littleby" << true << place << 50.030 << 10.010;
    QTest::newRow("a street named like a village, narrowed to the town")
        << "Littleby, Testham" << true << street << 50.0120 << 10.0100;
    QTest::newRow("accents as written") << "Zürich" << true << place << 50.020 << 10.030;
    QTest::newRow("accents left out") << "Zurich" << true << place << 50.020 << 10.030;
    QTest::newRow("a name only in French") << "Villeneuve" << true << place << 50.000 << 10.050;
    QTest::newRow("a later part that names nothing is passed over")
        << "Testham, NY, 12345" << true << place << 50.010 << 10.010;
    QTest::newRow("a road across tile edges, at its middle")
        << "Long Road" << true << street << 50.0225 << 10.0300;
    QTest::newRow("a lake, at its centre")
        << "Testmere" << true << QStringLiteral("water_name") << 50.0055 << 10.0230;
    QTest::newRow("a peak") << "Test Hill" << true << QStringLiteral("mountain_peak") << 50.035
                            << 10.030;
    QTest::newRow("a name that is not there") << "Atlantis" << false << QString() << 0.0 << 0.0;
    QTest::newRow("only part of a name's words") << "High Road" << false << QString() << 0.0 << 0.0;
    QTest::newRow("an FTS5 operator is a word")
        << "Testham OR Otherton" << false << QString() << 0.0 << 0.0;
    QTest::newRow("an FTS5 column filter is a word")
        << "folded:Testham" << false << QString() << 0.0 << 0.0;
    QTest::newRow("a name longer than a query may ask for is not in the index")
        << "Overlong" << false << QString() << 0.0 << 0.0;
    QTest::newRow("a quote and a star") << "\"Testham\"*" << true << place << 50.010 << 10.010;
}

void tst_Places::lookup()
{
    QFETCH(QString, address);
    QFETCH(bool, found);
    QFETCH(QString, layer);
    QFETCH(double, latitude);
    QFETCH(double, longitude);

    const PlaceIndex::Lookup result = places->lookup(address);
    QCOMPARE(result.outcome, found ? PlaceIndex::Outcome::Found : PlaceIndex::Outcome::NotFound);
    if (!found)
        return;
    QCOMPARE(result.place.layer, layer);
    QVERIFY2(std::abs(result.place.latitude - latitude) < nearDegrees &&
                 std::abs(result.place.longitude - longitude) < nearDegrees,
             qPrintable(located({result.place.latitude, result.place.longitude})));
}

// Every other name of a feature is held to the length a name is held to: a
// tile's megabyte of one would only bloat the index, and no query may ask
// for it.
void tst_Places::variantLength_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("found");

    const int longest = StatedLimits::placeNameCharacters;
    QTest::newRow("a name:xx of the longest length a name may have")
        << QByteArray("name:de") << longest << true;
    QTest::newRow("a name:xx one character longer")
        << QByteArray("name:de") << longest + 1 << false;
    QTest::newRow("a name_int of the longest length") << QByteArray("name_int") << longest << true;
    QTest::newRow("a name_int one character longer")
        << QByteArray("name_int") << longest + 1 << false;
}

void tst_Places::variantLength()
{
    QFETCH(QByteArray, key);
    QFETCH(int, length);
    QFETCH(bool, found);
    const QString variant = QStringLiteral("Weit ") + QString(length - 5, u'x');
    QCOMPARE(variant.size(), length);
    TileFeature town{1, pointGeometry, {}};
    town.tags = {{"class", QStringLiteral("town")},
                 {"name", QStringLiteral("Boundham")},
                 {"name:latin", QStringLiteral("Boundham")},
                 {key, variant}};
    QTemporaryDir own;
    const std::unique_ptr<PlaceIndex> index =
        indexOfTile(vectorTileOf("place", {town}), own.path());
    QVERIFY(index);
    QCOMPARE(index->lookup(QStringLiteral("Boundham")).outcome, PlaceIndex::Outcome::Found);
    QCOMPARE(index->lookup(variant).outcome,
             found ? PlaceIndex::Outcome::Found : PlaceIndex::Outcome::NotFound);
}

// The names kept of one feature: its name, its name:latin, then its other
// names in the order of their keys, whatever the order the tile writes them
// in, up to the bound; and for a street of many pieces, of all its pieces
// together. "Manyham 0000" is the name:a0000 of the feature, and so on: all
// their keys sort before name:latin.
void tst_Places::variantCount_data()
{
    QTest::addColumn<bool>("street");
    QTest::addColumn<int>("variants");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QStringList>("notFound");

    const int others = StatedLimits::placeSpellings - 2;
    const QString last = QStringLiteral("Manyham %1").arg(others - 1, 4, 10, QLatin1Char('0'));
    const QString past = QStringLiteral("Manyham %1").arg(others, 4, 10, QLatin1Char('0'));
    const QStringList kept{"Manyham", "Manyham Latin", "Manyham 0000", last};
    QTest::newRow("a place of as many names as are kept")
        << false << others << kept << QStringList();
    QTest::newRow("a place of one name more: the last by its key left out")
        << false << others + 1 << kept << QStringList{past};
    QTest::newRow("a place of 5000 name:xx: the first by their keys kept")
        << false << 5000 << kept << QStringList{past, "Manyham 4999"};
    QTest::newRow("a street of two pieces, as many names as are kept between them")
        << true << others << kept << QStringList();
    QTest::newRow("a street of two pieces, one name more between them")
        << true << others + 1 << kept << QStringList{past};
}

void tst_Places::variantCount()
{
    QFETCH(bool, street);
    QFETCH(int, variants);
    QFETCH(QStringList, found);
    QFETCH(QStringList, notFound);

    // The name:xx written last key first; a street's first piece with the
    // later half of them.
    const auto tagsOf = [](int from, int to) {
        QList<std::pair<QByteArray, QString>> tags{{"class", QStringLiteral("minor")},
                                                   {"name", QStringLiteral("Manyham")}};
        for (int i = to - 1; i >= from; --i) {
            const QString number = QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0'));
            tags.append({"name:a" + number.toLatin1(), "Manyham " + number});
        }
        tags.append({"name:latin", QStringLiteral("Manyham Latin")});
        return tags;
    };
    QByteArray tile;
    if (street) {
        tile = vectorTileOf("transportation_name",
                            {{2, lineGeometry(100, 2000), tagsOf(variants / 2, variants)},
                             {2, lineGeometry(2000, 3900), tagsOf(0, variants / 2)}});
    } else {
        TileFeature town{1, pointGeometry, tagsOf(0, variants)};
        town.tags.first().second = QStringLiteral("town");
        tile = vectorTileOf("place", {town});
    }
    QTemporaryDir own;
    const std::unique_ptr<PlaceIndex> index = indexOfTile(tile, own.path());
    QVERIFY(index);
    for (const QString &name : std::as_const(found)) {
        const PlaceIndex::Lookup lookup = index->lookup(name);
        QVERIFY2(lookup.outcome == PlaceIndex::Outcome::Found, qPrintable(name));
        QCOMPARE(lookup.place.name, QStringLiteral("Manyham"));
    }
    for (const QString &name : std::as_const(notFound))
        QVERIFY2(index->lookup(name).outcome == PlaceIndex::Outcome::NotFound, qPrintable(name));
}

// Google's own example, its URL unchanged, against tiles that hold those
// names: the centre is the bridge (New York and NY narrow it, NY passed
// over), and the markers stay where their coordinates put them.
void tst_Places::googleExample()
{
    QTemporaryDir own;
    const std::unique_ptr<PlaceIndex> newYork = indexOf(QStringLiteral("newyork"), own.path());
    QVERIFY(newYork);
    MapQuery query = parse("center=Brooklyn+Bridge,New+York,NY&zoom=13&size=600x300&maptype="
                           "roadmap&markers=color:blue%7Clabel:S%7C40.702147,-74.015794&markers="
                           "color:green%7Clabel:G%7C40.711614,-74.012318&markers=color:red%"
                           "7Clabel:C%7C40.718217,-73.998284");
    const PlaceResolution resolution = resolvePlaces(&query, newYork.get(), PlaceNames::Ready);
    QVERIFY(resolution.badQuery.isEmpty());
    QVERIFY(!resolution.provisional);
    QVERIFY(query.centre);
    QVERIFY2(std::abs(query.centre->latitude - 40.70685) < nearDegrees &&
                 std::abs(query.centre->longitude + 73.9970) < nearDegrees,
             qPrintable(located(*query.centre)));
    QCOMPARE(query.zoom.value_or(-1), 13);
    QCOMPARE(query.markers.size(), 3);
    QCOMPARE(located(query.markers.at(0).locations.at(0)), QStringLiteral("40.7021,-74.0158"));
    QVERIFY(query.warnings.isEmpty());

    // The same place as a marker: drawn where the bridge is.
    query = parse("size=600x300&markers=color:red%7CBrooklyn+Bridge,New+York,NY");
    resolvePlaces(&query, newYork.get(), PlaceNames::Ready);
    QCOMPARE(query.markers.size(), 1);
    QCOMPARE(located(query.markers.at(0).locations.at(0)), QStringLiteral("40.7069,-73.9970"));
}

void tst_Places::resolve_data()
{
    QTest::addColumn<QByteArray>("query");
    // Every location after the lookups, in order: "c" the centre, "m0" the
    // first markers group's, "p0" the first path's, "v" the visible ones.
    QTest::addColumn<QStringList>("locations");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QString>("badQuery");

    const QByteArray size = "&size=100x100";
    const QString testham = QStringLiteral("50.0100,10.0100");
    const QString otherton = QStringLiteral("50.0300,10.0500");
    QTest::newRow("a marker by name between coordinates keeps its place")
        << "markers=1,2%7CTestham%7C3,4" + size
        << QStringList{"m0 1.0000,2.0000", "m0 " + testham, "m0 3.0000,4.0000"} << QStringList()
        << QString();
    QTest::newRow("a path point not found is left out, the others in order")
        << "path=Testham%7CAtlantis%7C1,2%7COtherton" + size
        << QStringList{"p0 " + testham, "p0 1.0000,2.0000", "p0 " + otherton}
        << QStringList{"path: place \"Atlantis\" left out: not found"} << QString();
    QTest::newRow("a markers group of names only, none found, is not drawn")
        << "markers=Atlantis%7CLemuria&markers=Otherton" + size << QStringList{"m0 " + otherton}
        << QStringList{"markers: place \"Atlantis\" left out: not found",
                       "markers: place \"Lemuria\" left out: not found"}
        << QString();
    QTest::newRow("visible by name, around coordinates")
        << "visible=1,2%7CTestham" + size << QStringList{"v 1.0000,2.0000", "v " + testham}
        << QStringList() << QString();
    QTest::newRow("a centre not found, a marker to fit around")
        << "center=Atlantis&zoom=12&markers=Testham" + size << QStringList{"m0 " + testham}
        << QStringList{"center: place \"Atlantis\" left out: not found"} << QString();
    QTest::newRow("a centre not found with nothing else to fit: a 400 naming it")
        << "center=Atlantis&zoom=12" + size << QStringList() << QStringList{"-"}
        << "center: place \"Atlantis\" left out: not found, and nothing else to fit the map "
           "around";
    QTest::newRow("a name in every parameter")
        << "center=Testham&zoom=14&markers=icon:https://example.org/x.png%7COtherton&path="
           "Littleby%7CZurich&visible=Villeneuve" +
            size
        << QStringList{"c " + testham, "m0 " + otherton, "p0 50.0300,10.0100", "p0 50.0200,10.0300",
                       "v 50.0000,10.0500"}
        << QStringList() << QString();
    QTest::newRow("a warning's name in ASCII only")
        << "markers=Testham%7CZ%C3%BCrichsee" + size << QStringList{"m0 " + testham}
        << QStringList{"markers: place \"Z?richsee\" left out: not found"} << QString();
    QByteArray sixteen;
    QStringList found;
    for (int i = 0; i < maxPlaceNames; ++i) {
        sixteen += "%7CTestham";
        found.append("m0 " + testham);
    }
    QTest::newRow("as many names as a query may have, each found")
        << "markers=color:red" + sixteen + size << found << QStringList() << QString();
}

void tst_Places::resolve()
{
    QFETCH(QByteArray, query);
    QFETCH(QStringList, locations);
    QFETCH(QStringList, warnings);
    QFETCH(QString, badQuery);

    MapQuery map = parse(query);
    const PlaceResolution resolution = resolvePlaces(&map, places.get(), PlaceNames::Ready);
    QCOMPARE(resolution.badQuery, badQuery);
    QVERIFY(!resolution.provisional);
    QVERIFY(map.places.isEmpty());
    if (!badQuery.isEmpty())
        return;
    QStringList seen;
    if (map.centre)
        seen.append("c " + located(*map.centre));
    for (qsizetype i = 0; i < map.markers.size(); ++i) {
        for (const GeoPoint &point : map.markers.at(i).locations)
            seen.append(QStringLiteral("m%1 ").arg(i) + located(point));
    }
    for (qsizetype i = 0; i < map.paths.size(); ++i) {
        for (const GeoPoint &point : map.paths.at(i).points)
            seen.append(QStringLiteral("p%1 ").arg(i) + located(point));
    }
    for (const GeoPoint &point : map.visible)
        seen.append("v " + located(point));
    QCOMPARE(seen, locations);
    QCOMPARE(map.warnings, warnings);
}

// A centre by name without a zoom gets the zoom that shows what was found;
// a zoom given stays.
void tst_Places::centreZoom_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("zoom");
    QTest::newRow("a city") << QByteArray("center=Zurich&size=100x100") << 11;
    QTest::newRow("a town") << QByteArray("center=Testham&size=100x100") << 13;
    QTest::newRow("a village") << QByteArray("center=Littleby&size=100x100") << 14;
    QTest::newRow("a street") << QByteArray("center=High+Street,Otherton&size=100x100") << 16;
    QTest::newRow("a peak") << QByteArray("center=Test+Hill&size=100x100") << 17;
    QTest::newRow("a zoom given stays") << QByteArray("center=Testham&zoom=9&size=100x100") << 9;
}

void tst_Places::centreZoom()
{
    QFETCH(QByteArray, query);
    QFETCH(int, zoom);
    MapQuery map = parse(query);
    QVERIFY(resolvePlaces(&map, places.get(), PlaceNames::Ready).badQuery.isEmpty());
    QVERIFY(map.centre);
    QCOMPARE(map.zoom.value_or(-1), zoom);
}

// Until the index is ready, a name is drawn without, said so, and the map
// is kept nowhere; a centre alone is a 503 to retry, not a 400.
void tst_Places::whileMaking()
{
    MapQuery map = parse("markers=Testham%7C1,2&size=100x100");
    PlaceResolution resolution = resolvePlaces(&map, nullptr, PlaceNames::Making);
    QVERIFY(resolution.provisional);
    QVERIFY(resolution.badQuery.isEmpty());
    QCOMPARE(map.markers.at(0).locations.size(), 1);
    QCOMPARE(
        map.warnings,
        QStringList{"markers: place \"Testham\" left out: the place index is still being made"});

    map = parse("center=Testham&size=100x100");
    resolution = resolvePlaces(&map, nullptr, PlaceNames::Making);
    QVERIFY(resolution.provisional);
    QVERIFY(resolution.badQuery.startsWith(QLatin1String("center: ")));
}

void tst_Places::rasterSource()
{
    MapQuery map = parse("markers=Testham%7C1,2&size=100x100");
    const PlaceResolution resolution = resolvePlaces(&map, nullptr, PlaceNames::NoVectorSource);
    QVERIFY(!resolution.provisional);
    QCOMPARE(map.warnings,
             QStringList{"markers: place \"Testham\" left out: place names need a "
                         "vector tile source"});
}

// A lookup past its time is given up and said so; within it, the same
// lookup finds its place. Thousands of one street name make it real work.
void tst_Places::lookupTimeLimit()
{
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("many.sqlite"));
    QString error;
    {
        std::unique_ptr<PlaceIndexWriter> writer = PlaceIndexWriter::create(path, &error);
        QVERIFY2(writer, qPrintable(error));
        for (int i = 0; i < 5000; ++i) {
            QVERIFY(writer->add({QStringLiteral("Church Street"),
                                 {},
                                 "transportation_name",
                                 "minor",
                                 0,
                                 50 + i * 1e-4,
                                 10}));
        }
        QVERIFY(writer->add({QStringLiteral("Churchtown"), {}, "place", "town", 0, 51, 10}));
        QVERIFY2(writer->finish({1, 2, "m"}, &error), qPrintable(error));
    }
    std::unique_ptr<PlaceIndex> index = PlaceIndex::open(path, &error);
    QVERIFY2(index, qPrintable(error));
    QCOMPARE(index->lookup(QStringLiteral("Church Street, Churchtown")).outcome,
             PlaceIndex::Outcome::Found);
    index->setLookupLimit(std::chrono::milliseconds(0));
    QCOMPARE(index->lookup(QStringLiteral("Church Street, Churchtown")).outcome,
             PlaceIndex::Outcome::TooSlow);

    MapQuery map = parse("markers=Church+Street%7C1,2&size=100x100");
    const PlaceResolution resolution = resolvePlaces(&map, index.get(), PlaceNames::Ready);
    QVERIFY(resolution.provisional); // another try may be in time
    QCOMPARE(map.warnings,
             QStringList{"markers: place \"Church Street\" left out: its lookup "
                         "took longer than its limit"});
}

// Names that very many features share, as a hostile client picks them: the
// most common word of a country, or every later part naming a place that
// has hundreds of that name. The most important match is found within the
// default lookup limit, however many share the words, rather than the
// lookup weighing every match and giving up.
void tst_Places::commonWords_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("layer");
    QTest::addColumn<double>("latitude");

    QTest::newRow("one word of 60,000 cafes: the town of that word first") << "Cafe"
                                                                           << "place" << 51.0;
    QTest::newRow("two words of 60,000 cafes each, in another order: the town") << "Corner Cafe"
                                                                                << "place" << 51.0;
    QTest::newRow("a whole name of 60,000 places: the most important")
        << "Cafe Corner Road"
        << "transportation_name" << 52.0;
    QString parts = QStringLiteral("Cafe Corner Road");
    while (parts.size() + 8 <= maxPlaceNameLength)
        parts += QStringLiteral(", Elmtown");
    QTest::newRow("as many later parts as a name holds, each of 300 places: the nearest")
        << parts << "transportation_name" << 40.1;
}

void tst_Places::commonWords()
{
    static std::unique_ptr<PlaceIndex> index;
    static QTemporaryDir own;
    if (!index) {
        const QString path = own.filePath(QStringLiteral("common.sqlite"));
        QString error;
        std::unique_ptr<PlaceIndexWriter> writer = PlaceIndexWriter::create(path, &error);
        QVERIFY2(writer, qPrintable(error));
        for (int i = 0; i < 60000; ++i) {
            QVERIFY(writer->add({QStringLiteral("Cafe Corner %1").arg(i),
                                 {},
                                 "poi",
                                 "cafe",
                                 0,
                                 40 + (i % 300) * 1e-3,
                                 10 + (i / 300) * 1e-3}));
            QVERIFY(writer->add({QStringLiteral("Cafe Corner Road"),
                                 {},
                                 "transportation_name",
                                 i == 30000 ? "primary" : "minor",
                                 0,
                                 i == 30000 ? 52 : 40 + (i % 300) * 1e-3,
                                 10 + (i / 300) * 1e-3}));
        }
        // One of them beside the 101st road of the name, the others far.
        for (int i = 0; i < 300; ++i)
            QVERIFY(writer->add({QStringLiteral("Elmtown"),
                                 {},
                                 "place",
                                 "village",
                                 0,
                                 i == 0 ? 40.1004 : 60 + i * 1e-3,
                                 i == 0 ? 10.0 : 30.0}));
        QVERIFY(writer->add({QStringLiteral("Cafe Corner"), {}, "place", "town", 0, 51, 10}));
        QVERIFY2(writer->finish({1, 2, "m"}, &error), qPrintable(error));
        index = PlaceIndex::open(path, &error);
        QVERIFY2(index, qPrintable(error));
    }
    QFETCH(QString, address);
    QFETCH(QString, layer);
    QFETCH(double, latitude);
    const PlaceIndex::Lookup found = index->lookup(address);
    QCOMPARE(int(found.outcome), int(PlaceIndex::Outcome::Found));
    QCOMPARE(found.place.layer, layer);
    QCOMPARE(found.place.latitude, latitude);
}

// The service making its index while an operator runs --make-index for
// the same file: each maker writes a file of its own, and the index put in
// place is a whole one, whichever finishes last.
void tst_Places::twoMakersAtOnce()
{
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("twice.sqlite"));
    QString error;
    std::unique_ptr<PlaceIndexWriter> first = PlaceIndexWriter::create(path, &error);
    QVERIFY2(first, qPrintable(error));
    QVERIFY(first->add({QStringLiteral("Firstham"), {}, "place", "town", 0, 50, 10}));
    std::unique_ptr<PlaceIndexWriter> second = PlaceIndexWriter::create(path, &error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(second->add({QStringLiteral("Secondby"), {}, "place", "village", 0, 51, 11}));
    QVERIFY2(first->finish({1, 2, "m"}, &error), qPrintable(error));
    QVERIFY2(second->finish({1, 2, "m"}, &error), qPrintable(error));
    std::unique_ptr<PlaceIndex> index = PlaceIndex::open(path, &error);
    QVERIFY2(index, qPrintable(error));
    QCOMPARE(index->names(), qint64(1));
    QCOMPARE(int(index->lookup(QStringLiteral("Secondby")).outcome),
             int(PlaceIndex::Outcome::Found));
    QCOMPARE(QDir(own.path()).entryList(QDir::Files), QStringList{"twice.sqlite"});
}

// The index's bound, with a small number in place of maxIndexedNames: at
// the bound every name is in and found, one past it is refused.
void tst_Places::indexBound_data()
{
    QTest::addColumn<int>("names");
    QTest::addColumn<bool>("lastAdded");
    QTest::newRow("at the bound") << 8 << true;
    QTest::newRow("one past the bound") << 9 << false;
}

void tst_Places::indexBound()
{
    QFETCH(int, names);
    QFETCH(bool, lastAdded);
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("bound.sqlite"));
    QString error;
    std::unique_ptr<PlaceIndexWriter> writer = PlaceIndexWriter::create(path, &error, 8);
    QVERIFY(writer);
    for (int i = 0; i < names - 1; ++i)
        QVERIFY(
            writer->add({QStringLiteral("Town %1").arg(i), {}, "place", "town", 0, 50, double(i)}));
    QCOMPARE(writer->add({QStringLiteral("Last Town"), {}, "place", "town", 0, 50, 9}), lastAdded);
    QCOMPARE(writer->names(), qint64(qMin(names, 8)));
    QVERIFY(writer->finish({1, 2, "m"}, &error));
    writer.reset();
    const std::unique_ptr<PlaceIndex> index = PlaceIndex::open(path, &error);
    QVERIFY(index);
    QCOMPARE(index->names(), qint64(qMin(names, 8)));
    QCOMPARE(index->lookup(QStringLiteral("Last Town")).outcome == PlaceIndex::Outcome::Found,
             lastAdded);
}

// The index is opened where it fits its file, and made again, in the
// background, once the file's metadata (or its size or time) changes.
void tst_Places::remadeWhenTheFileChanges()
{
    QString error;
    const QString fixture = vectorFixture(QStringLiteral("places"), &error);
    QVERIFY2(!fixture.isEmpty(), qPrintable(error));
    QTemporaryDir own;
    const QString tiles = own.filePath(QStringLiteral("region.mbtiles"));
    QVERIFY(QFile::copy(fixture, tiles));
    const QString indexes = own.filePath(QStringLiteral("places"));
    {
        Gazetteer first(tiles, indexes);
        QSignalSpy ready(&first, &Gazetteer::ready);
        QCOMPARE(first.snapshot().state, PlaceNames::Making);
        first.start();
        QVERIFY(first.making());
        QVERIFY(ready.wait(30000));
        QCOMPARE(first.snapshot().state, PlaceNames::Ready);
        QCOMPARE(first.snapshot().index->lookup(QStringLiteral("Otherton")).outcome,
                 PlaceIndex::Outcome::Found);
    }
    {
        Gazetteer again(tiles, indexes);
        QSignalSpy ready(&again, &Gazetteer::ready);
        again.start();
        QVERIFY(!again.making()); // it fits: ready at once
        QCOMPARE(ready.size(), 1);
    }
    QVERIFY(setMetadata(tiles, "description", "a newer region"));
    {
        Gazetteer changed(tiles, indexes);
        QSignalSpy ready(&changed, &Gazetteer::ready);
        changed.start();
        QVERIFY(changed.making());
        QVERIFY(ready.wait(30000));
        QCOMPARE(changed.snapshot().index->signature(), *tilesSignature(tiles, &error));
    }
}

// Another index put in place of the open one, as a maker puts its whole
// file in place (--make-index, or a service started again on a changed tile
// file): a connection opened later would read an index that was never
// checked against the tiles the service draws from (it keeps reading the
// tile file it opened). The index opened is the one read.
void tst_Places::replacedWhileOpen()
{
    QString error;
    const QString tiles = vectorFixture(QStringLiteral("places"), &error);
    QVERIFY2(!tiles.isEmpty(), qPrintable(error));
    const QString newYork = vectorFixture(QStringLiteral("newyork"), &error);
    QVERIFY2(!newYork.isEmpty(), qPrintable(error));
    QTemporaryDir own;
    const QString path = own.filePath(QStringLiteral("region.places.sqlite"));
    const auto quiet = [](const QString &) {};
    QVERIFY2(Gazetteer::make(tiles, path, quiet, &error), qPrintable(error));
    const std::unique_ptr<PlaceIndex> index = PlaceIndex::open(path, &error);
    QVERIFY2(index, qPrintable(error));

    // A lookup in progress on another thread holds the one connection open,
    // so that the next one needs a connection of its own.
    std::optional<PlaceIndex::Reader> held(index->reader());
    QCOMPARE(held->lookup(QStringLiteral("Testham")).outcome, PlaceIndex::Outcome::Found);
    QVERIFY2(Gazetteer::make(newYork, path, quiet, &error), qPrintable(error));
    {
        const PlaceIndex::Reader second = index->reader();
        const PlaceIndex::Lookup bridge = second.lookup(QStringLiteral("Brooklyn Bridge"));
        QVERIFY2(bridge.outcome != PlaceIndex::Outcome::Found,
                 "a name of the index put in place was found");
        // It waits for the connection of the index opened, which the other
        // thread holds past the lookup's time.
        QCOMPARE(bridge.outcome, PlaceIndex::Outcome::TooSlow);
        QCOMPARE(second.lookup(QStringLiteral("Testham")).outcome, PlaceIndex::Outcome::TooSlow);
    }
    QCOMPARE(held->lookup(QStringLiteral("Brooklyn Bridge")).outcome,
             PlaceIndex::Outcome::NotFound);
    held.reset();

    // Once it is given back, every lookup has it, one after another and
    // many at once.
    const PlaceIndex::Lookup testham = index->lookup(QStringLiteral("Testham"));
    QCOMPARE(testham.outcome, PlaceIndex::Outcome::Found);
    QCOMPARE(located({testham.place.latitude, testham.place.longitude}),
             QStringLiteral("50.0100,10.0100"));
    QCOMPARE(index->lookup(QStringLiteral("Brooklyn Bridge")).outcome,
             PlaceIndex::Outcome::NotFound);
    std::vector<std::future<QList<PlaceIndex::Outcome>>> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.push_back(std::async(std::launch::async, [&index] {
            QList<PlaceIndex::Outcome> outcomes;
            for (int i = 0; i < 50; ++i) {
                outcomes.append(index->lookup(QStringLiteral("Testham")).outcome);
                outcomes.append(index->lookup(QStringLiteral("Brooklyn Bridge")).outcome);
            }
            return outcomes;
        }));
    }
    for (std::future<QList<PlaceIndex::Outcome>> &thread : threads) {
        const QList<PlaceIndex::Outcome> outcomes = thread.get();
        for (qsizetype i = 0; i < outcomes.size(); i += 2) {
            // Under load a lookup may wait past its time; it is never read
            // in the other index.
            QVERIFY(outcomes.at(i) == PlaceIndex::Outcome::Found ||
                    outcomes.at(i) == PlaceIndex::Outcome::TooSlow);
            QVERIFY(outcomes.at(i + 1) == PlaceIndex::Outcome::NotFound ||
                    outcomes.at(i + 1) == PlaceIndex::Outcome::TooSlow);
        }
    }
}

// Through the service: a name found is drawn exactly as its coordinates
// would be; one not found is drawn without, and named in a warning; a
// centre alone not found is a 400 that names it.
void tst_Places::served_data()
{
    QTest::addColumn<QByteArray>("query");
    // The same map by coordinates ("{bridge}" where the bridge was found);
    // empty where the answer is no map.
    QTest::addColumn<QByteArray>("sameAs");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("warning"); // the one warning, or the 400's text's start

    const QByteArray example = "&zoom=13&size=600x300&maptype=roadmap&markers=color:blue%7Clabel:"
                               "S%7C40.702147,-74.015794&markers=color:green%7Clabel:G%7C40."
                               "711614,-74.012318&markers=color:red%7Clabel:C%7C40.718217,-73."
                               "998284";
    QTest::newRow("Google's example, its centre by name") << "center=Brooklyn+Bridge,New+York,NY" +
            example << "center={bridge}" + example << 200 << QByteArray();
    QTest::newRow("a marker by name, percent-encoded")
        << QByteArray("size=300x200&markers=color:red%7CBrooklyn%20Bridge%2C%20New%20York")
        << QByteArray("size=300x200&markers=color:red%7C{bridge}") << 200 << QByteArray();
    QTest::newRow("a marker not found: drawn without it")
        << QByteArray("size=300x200&markers=color:red%7C40.70,-74.0%7CAtlantis")
        << QByteArray("size=300x200&markers=color:red%7C40.70,-74.0") << 200
        << QByteArray("markers: place \"Atlantis\" left out: not found");
    QTest::newRow("a path through named places")
        << QByteArray("size=300x200&path=New+York%7CBrooklyn+Bridge")
        << QByteArray("size=300x200&path={new york}%7C{bridge}") << 200 << QByteArray();
    QTest::newRow("a centre not found with nothing to fit: a 400 naming it")
        << QByteArray("center=Atlantis&zoom=12&size=300x200") << QByteArray() << 400
        << QByteArray("center: place \"Atlantis\" left out");

    // The README's bounds, at their value and one past.
    const QByteArray many = QByteArray("%7CBrooklyn+Bridge").repeated(StatedLimits::placeNames);
    QTest::newRow("as many names as a query may have") << "size=300x200&markers=color:red" + many
                                                       << "size=300x200&markers=color:red" +
            QByteArray("%7C{bridge}").repeated(StatedLimits::placeNames)
                                                       << 200 << QByteArray();
    QTest::newRow("one name too many")
        << "size=300x200&markers=color:red" + many + "&path=1,2%7CNew+York" << QByteArray() << 400
        << QByteArray("path: more than 16");
    const QByteArray longest(StatedLimits::placeNameCharacters - 16, 'x');
    QTest::newRow("a name of the longest length, not found")
        << "size=300x200&markers=40.70,-74.0%7CBrooklyn+Bridge+" + longest
        << QByteArray("size=300x200&markers=40.70,-74.0") << 200
        << "markers: place \"Brooklyn Bridge " + longest.left(100 - 16) + "\" left out: not found";
    QTest::newRow("a name one character too long")
        << "size=300x200&markers=40.70,-74.0%7CBrooklyn+Bridge+x" + longest << QByteArray() << 400
        << QByteArray("markers: place name");
}

void tst_Places::served()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, sameAs);
    QFETCH(int, status);
    QFETCH(QByteArray, warning);

    QString error;
    QTemporaryDir own;
    const std::unique_ptr<Gazetteer> made = madeGazetteer("newyork", own.path(), &error);
    QVERIFY2(made, qPrintable(error));
    const Gazetteer &names = *made;
    const std::shared_ptr<const PlaceIndex> index = names.snapshot().index;
    sameAs.replace("{bridge}", coordinates(index->lookup(QStringLiteral("Brooklyn Bridge")).place));
    sameAs.replace("{new york}", coordinates(index->lookup(QStringLiteral("New York")).place));

    Service service(&names);
    const Service::Answer answer = service.get(query);
    QCOMPARE(answer.status, status);
    if (status == 400) {
        QVERIFY2(answer.body.startsWith(warning), answer.body);
        return;
    }
    QCOMPARE(answer.warnings, warning);
    QVERIFY(answer.cacheControl.startsWith("public"));
    const Service::Answer expected = service.get(sameAs);
    QCOMPARE(expected.status, 200);
    QVERIFY(answer.body == expected.body);
}

// Until the index is made: a name is drawn without, said so, and the map
// is sent no-store; a raster service says names need a vector source.
void tst_Places::servedWhileMaking()
{
    QString error;
    const QString tiles = vectorFixture(QStringLiteral("newyork"), &error);
    QVERIFY2(!tiles.isEmpty(), qPrintable(error));
    QTemporaryDir own;
    Gazetteer making(tiles, own.path()); // not started: being made
    Service service(&making);
    Service::Answer answer = service.get("size=300x200&markers=40.70,-74.0%7CNew+York");
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.cacheControl, QByteArray("no-store"));
    QCOMPARE(
        answer.warnings,
        QByteArray("markers: place \"New York\" left out: the place index is still being made"));
    answer = service.get("center=New+York&size=300x200");
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.cacheControl, QByteArray("no-store"));

    Gazetteer raster;
    Service rasterService(&raster);
    answer = rasterService.get("size=300x200&markers=40.70,-74.0%7CNew+York");
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.warnings,
             QByteArray("markers: place \"New York\" left out: place "
                        "names need a vector tile source"));
}

// The service as it is started: each vector tile file it draws from has an
// index of its own, and a query's names are looked up in the file its map
// type is drawn from (the default tiles' where that type's tiles are not
// vector tiles, or where it has none of its own).
void tst_Places::eachSourceIndexed_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("warnings");

    QTest::newRow("terrain's own tiles: a name only they have")
        << QByteArray("maptype=terrain&size=300x200&markers=Brooklyn+Bridge") << QByteArray();
    QTest::newRow("terrain's own tiles lack the default tiles' names")
        << QByteArray("maptype=terrain&size=300x200&markers=40.7,-74.0%7CTestham")
        << QByteArray("markers: place \"Testham\" left out: not found");
    QTest::newRow("the default tiles: their own names")
        << QByteArray("maptype=roadmap&size=300x200&markers=Testham") << QByteArray();
    QTest::newRow("the default tiles lack terrain's names")
        << QByteArray("maptype=roadmap&size=300x200&markers=50.01,10.01%7CBrooklyn+Bridge")
        << QByteArray("markers: place \"Brooklyn Bridge\" left out: not found");
    QTest::newRow("a type without tiles of its own: the default tiles' names")
        << QByteArray("maptype=hybrid&size=300x200&markers=Testham")
        << QByteArray("maptype=hybrid has no tiles of its own here; drawn from the default tiles");
    QTest::newRow("a type of raster tiles: the default tiles' names")
        << QByteArray("maptype=satellite&size=300x200&markers=Testham") << QByteArray();
}

void tst_Places::eachSourceIndexed()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, warnings);

    QTemporaryDir &own = twoSourcesFolder;
    std::unique_ptr<MapdProcess> &mapd = twoSources;
    if (!mapd) {
        QString error;
        const QString places = vectorFixture(QStringLiteral("places"), &error);
        QVERIFY2(!places.isEmpty(), qPrintable(error));
        const QString newYork = vectorFixture(QStringLiteral("newyork"), &error);
        QVERIFY2(!newYork.isEmpty(), qPrintable(error));
        const QString satellite = own.filePath(QStringLiteral("satellite.mbtiles"));
        QVERIFY(writeMBTiles(satellite, tilesAround(50.01, 10.01, 12, 1)));
        mapd = std::make_unique<MapdProcess>();
        QVERIFY2(mapd->start(places,
                             {"--tiles", "terrain=" + newYork, "--tiles", "satellite=" + satellite,
                              "--places", own.filePath(QStringLiteral("places")), "--cache",
                              own.filePath(QStringLiteral("cache"))}),
                 qPrintable(mapd->failure()));
        // Each index is made, and says so.
        for (const QString &tiles : {places, newYork}) {
            const QRegularExpression made("place index of " + QRegularExpression::escape(tiles) +
                                          ": \\d+ names");
            QTRY_VERIFY2_WITH_TIMEOUT(made.match(QString::fromUtf8(mapd->errorOutput())).hasMatch(),
                                      mapd->errorOutput().constData(), 30000);
        }
    }
    QVERIFY(mapd->isRunning());
    const Service::Answer answer = Service::get(&twoSourcesClient, mapd->port(), query);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.warnings, warnings);
}

// Which index a map type's names are looked up in, whatever state it is in:
// its own tiles' where they have names, even while that index is being
// made; the default tiles' otherwise.
void tst_Places::namesOfTheMapType_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<bool>("provisional");

    QTest::newRow("terrain's own index, being made")
        << QByteArray("maptype=terrain&markers=1,2%7CTestham&size=100x100")
        << QStringList{"markers: place \"Testham\" left out: the place index is still being made"}
        << true;
    QTest::newRow("satellite's raster tiles: the default tiles' index")
        << QByteArray("maptype=satellite&markers=Testham&size=100x100") << QStringList() << false;
    QTest::newRow("hybrid without tiles of its own: the default tiles' index")
        << QByteArray("maptype=hybrid&markers=Testham&size=100x100") << QStringList() << false;
    QTest::newRow("mobile, with no roadmap tiles of its own: the default tiles' index")
        << QByteArray("maptype=mobile&markers=Testham&size=100x100") << QStringList() << false;
}

void tst_Places::namesOfTheMapType()
{
    QFETCH(QByteArray, query);
    QFETCH(QStringList, warnings);
    QFETCH(bool, provisional);

    QString error;
    QTemporaryDir own;
    const std::unique_ptr<Gazetteer> ready = madeGazetteer("places", own.path(), &error);
    QVERIFY2(ready, qPrintable(error));
    const QString newYork = vectorFixture(QStringLiteral("newyork"), &error);
    QVERIFY2(!newYork.isEmpty(), qPrintable(error));
    Gazetteer making(newYork, own.path()); // not started: being made
    Gazetteer raster;
    Service service(ready.get());
    service.renderer.setMapType(QStringLiteral("terrain"), &service.cache, QString(), &making);
    service.renderer.setMapType(QStringLiteral("satellite"), &service.cache, QString(), &raster);

    MapQuery map = parse(query);
    const PlaceResolution resolution = service.renderer.resolvePlaces(&map);
    QCOMPARE(map.warnings, warnings);
    QCOMPARE(resolution.provisional, provisional);
}

// One gazetteer for each vector tile file, however the file is named, and
// the one without names for every other source.
void tst_Places::gazetteersOfFiles()
{
    QString error;
    const QString tiles = vectorFixture(QStringLiteral("places"), &error);
    QVERIFY2(!tiles.isEmpty(), qPrintable(error));
    QTemporaryDir own;
    const QString raster = own.filePath(QStringLiteral("raster.mbtiles"));
    QVERIFY(writeMBTiles(raster, tilesAround(50.01, 10.01, 12, 1)));
    Gazetteers gazetteers(own.filePath(QStringLiteral("places")));
    const Gazetteer *names = gazetteers.of(tiles);
    QCOMPARE(names->snapshot().state, PlaceNames::Making);
    QCOMPARE(gazetteers.of(QFileInfo(tiles).dir().filePath(QStringLiteral("../") +
                                                           QFileInfo(tiles).dir().dirName() + u'/' +
                                                           QFileInfo(tiles).fileName())),
             names);
    QCOMPARE(gazetteers.of(raster)->snapshot().state, PlaceNames::NoVectorSource);
    QCOMPARE(
        gazetteers.of(QStringLiteral("https://tile.example.org/{z}/{x}/{y}.png"))->snapshot().state,
        PlaceNames::NoVectorSource);
    QCOMPARE(Gazetteers(QString()).of(tiles)->snapshot().state, PlaceNames::NoVectorSource);
}

// The service takes no idle exit while any of its indexes is being made,
// the first file's or the second's.
void tst_Places::noIdleExitWhileAnyIsMade_data()
{
    QTest::addColumn<int>("madeAhead");
    QTest::newRow("the first file's index made ahead, the second's being made") << 0;
    QTest::newRow("the second file's index made ahead, the first's being made") << 1;
}

void tst_Places::noIdleExitWhileAnyIsMade()
{
    QFETCH(int, madeAhead);
    QString error;
    const QString fixture = vectorFixture(QStringLiteral("places"), &error);
    QVERIFY2(!fixture.isEmpty(), qPrintable(error));
    QTemporaryDir own;
    const QStringList files{own.filePath(QStringLiteral("a.mbtiles")),
                            own.filePath(QStringLiteral("b.mbtiles"))};
    for (const QString &file : files)
        QVERIFY(QFile::copy(fixture, file));
    const QString folder = own.filePath(QStringLiteral("places"));
    QVERIFY2(Gazetteer::make(
                 files.at(madeAhead), Gazetteer::indexPath(folder, files.at(madeAhead)),
                 [](const QString &) {}, &error),
             qPrintable(error));
    Gazetteers gazetteers(folder);
    const Gazetteer *ahead = gazetteers.of(files.at(madeAhead));
    const Gazetteer *made = gazetteers.of(files.at(1 - madeAhead));
    QSignalSpy ready(made, &Gazetteer::ready);
    gazetteers.start();
    QCOMPARE(ahead->snapshot().state, PlaceNames::Ready);
    QVERIFY(made->making());
    QVERIFY(gazetteers.making());
    QVERIFY(ready.wait(30000));
    QVERIFY(!gazetteers.making());
}

// The packaged service ends after ten idle minutes: not while its index is
// being made, which would be lost and begun again at the next start.
void tst_Places::noIdleExitWhileMaking()
{
    Gazetteer raster;
    Service service(&raster);
    IdleExit idle(&service.server, std::chrono::milliseconds(20));
    QSignalSpy exited(&idle, &IdleExit::idle);
    int asked = 0;
    bool making = true;
    idle.setBusy([&] {
        ++asked;
        return making;
    });
    // Each time the idle time is up it asks; three times, and no exit.
    QTRY_VERIFY(asked >= 3);
    QCOMPARE(exited.size(), 0);
    making = false;
    QVERIFY(exited.wait(5000));
}

// A stand-in for a Nominatim search API on loopback: what it was asked,
// and a canned answer ("[]" for a name with "Nowhere" in it).
class SearchStandIn : public QObject {
public:
    SearchStandIn()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                buffer[socket] += socket->readAll();
                if (!buffer[socket].contains("\r\n\r\n"))
                    return;
                const QByteArray head = buffer.take(socket);
                requests.append(head);
                const QByteArray body = head.contains("Nowhere")
                    ? QByteArray("[]")
                    : QByteArray(R"([{"place_id":1,"lat":"10.5","lon":"20.25"}])");
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/search").arg(server.serverPort()));
    }

    QTcpServer server;
    QHash<QTcpSocket *, QByteArray> buffer;
    QByteArrayList requests;
};

// Names the index lacks go to the operator's geocoder (a stand-in here):
// with the service's User-Agent, the name encoded whole, once a second at
// most, the answer kept; names the index has are never sent.
void tst_Places::geocoder()
{
    SearchStandIn standIn;
    Geocoder upstream(standIn.url(), "meridane-mapd/test");
    const auto resolve = [&](const QByteArray &query, MapQuery *map) {
        *map = parse(query);
        // The lookup blocks its thread; the stand-in answers on this one.
        std::future<PlaceResolution> done = std::async(std::launch::async, [&] {
            return resolvePlaces(map, places.get(), PlaceNames::Ready, &upstream);
        });
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done.get();
    };

    MapQuery map;
    PlaceResolution resolution =
        resolve("size=100x100&markers=Testham%7CAtlantis+%26+Ocean%3D1", &map);
    QVERIFY(resolution.badQuery.isEmpty());
    QCOMPARE(standIn.requests.size(), 1);
    const QByteArray &asked = standIn.requests.first();
    QVERIFY2(asked.startsWith("GET /search?q=Atlantis%20%26%20Ocean%3D1&format=jsonv2&limit=1 "),
             asked.constData());
    QVERIFY2(asked.contains("User-Agent: meridane-mapd/test\r\n"), asked.constData());
    QCOMPARE(map.markers.at(0).locations.size(), 2);
    QCOMPARE(located(map.markers.at(0).locations.at(0)), QStringLiteral("50.0100,10.0100"));
    QCOMPARE(located(map.markers.at(0).locations.at(1)), QStringLiteral("10.5000,20.2500"));
    QVERIFY(map.warnings.isEmpty());

    // Within the second: asked again, from what was kept; a new name waits
    // for its turn, and is left out meanwhile.
    resolve("size=100x100&markers=atlantis+%26+OCEAN%3D1%7CNowhere+Land", &map);
    QCOMPARE(standIn.requests.size(), 1);
    QCOMPARE(located(map.markers.at(0).locations.at(0)), QStringLiteral("10.5000,20.2500"));
    QCOMPARE(map.warnings,
             QStringList{"markers: place \"Nowhere Land\" left out: the geocoder "
                         "is asked once a second at most"});

    // Its turn comes: the geocoder does not have it either.
    QTRY_VERIFY_WITH_TIMEOUT(
        (resolve("size=100x100&markers=1,2%7CNowhere+Land", &map), standIn.requests.size() == 2),
        5000);
    QCOMPARE(map.warnings,
             QStringList{"markers: place \"Nowhere Land\" left out: not found here "
                         "or by the geocoder"});
}

QTEST_MAIN(tst_Places)
#include "tst_places.moc"
