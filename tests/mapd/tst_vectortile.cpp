/*
 * Builds map tiles byte by byte in memory, decodes them with decodeVectorTile and compares the
 * layers, features, tags and coordinates that come back. The builders nest: lineOf makes a
 * geometry, layerBytes wraps features and their tag tables in a layer, tileBytes wraps layers in a
 * tile, and paddedTo stretches the result to an exact size. The expectations tell apart a tile
 * refused whole (no result), one cut at a bound (complete is false) and one that merely lost
 * broken features. The last test decodes tiles read from an SQLite fixture instead.
 */
#include "mapdtestsupport.h"
#include "statedlimits.h"
#include "tiles/vectortile.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <memory>

#include <protozero/pbf_writer.hpp>

#include <zlib.h>

#include <string>
#include <vector>

// The bounds the tests probe at their value and one past are the README's.
static_assert(maxVectorTileBytes == StatedLimits::vectorTileBytes);
static_assert(maxVectorTileInflatedBytes == StatedLimits::vectorTileInflatedBytes);
static_assert(maxVectorTileFeatures == StatedLimits::vectorTileFeatures);
static_assert(maxVectorTileVertices == StatedLimits::vectorTileVertices);
static_assert(vectorTileCoordinateReach == StatedLimits::vectorTileReach);

namespace {

// Tiles written field by field with protozero's writer, so that each row
// holds exactly the bytes it probes (the real tiles of tilemaker are probed
// by the drawing's tests).
std::uint32_t command(std::uint32_t id, std::uint32_t count)
{
    // The low three bits hold the command and the rest the repeat count: command(2, 3) is 2 | 24 =
    // 26, and command(7, 1) is 7 | 8 = 15. A count of 2^29 or more would lose its top bits in the
    // shift.
    return (id & 0x7) | (count << 3);
}

std::uint32_t zigzag(std::int32_t value)
{
    // Signed steps become unsigned so that small ones stay short as varints: 0 gives 0, -1 gives
    // 1, 1 gives 2 and -200 gives 399.
    return protozero::encode_zigzag32(value);
}

// The raw content of one feature, written out unchecked so that a row can hold malformed data. The
// tags alternate between an index into the layer's keys and an index into its values; the geometry
// mixes command integers with zigzag steps.
struct FeatureBytes {
    int type = 2;
    std::vector<std::uint32_t> tags;
    std::vector<std::uint32_t> geometry;
    // When false, the type field is left out altogether, which is a different input from a type of
    // 0.
    bool writeType = true;
};

// Features refer to keys and values by position, so the order of the tables matters. The strings
// go into the value table before the numbers, which puts number i at index strings.size() + i:
// with two strings, the first number is value 2.
std::string layerBytes(const std::string &name, const std::vector<FeatureBytes> &features,
                       const std::vector<std::string> &keys,
                       const std::vector<std::string> &strings,
                       const std::vector<std::int64_t> &numbers = {}, std::uint32_t extent = 4096)
{
    std::string layer;
    protozero::pbf_writer writer(layer);
    writer.add_uint32(15, 2);
    writer.add_string(1, name);
    for (const FeatureBytes &feature : features) {
        std::string bytes;
        protozero::pbf_writer featureWriter(bytes);
        if (!feature.tags.empty())
            featureWriter.add_packed_uint32(2, feature.tags.begin(), feature.tags.end());
        if (feature.writeType)
            featureWriter.add_enum(3, feature.type);
        featureWriter.add_packed_uint32(4, feature.geometry.begin(), feature.geometry.end());
        writer.add_message(2, bytes);
    }
    for (const std::string &key : keys)
        writer.add_string(3, key);
    for (const std::string &text : strings) {
        std::string value;
        protozero::pbf_writer(value).add_string(1, text);
        writer.add_message(4, value);
    }
    for (const std::int64_t number : numbers) {
        std::string value;
        // Field 4 appears at two levels here: inside the value message it is the integer, while in
        // the layer it is an entry of the value table.
        protozero::pbf_writer(value).add_int64(4, number);
        writer.add_message(4, value);
    }
    // The extent follows the features, so a reader that walks the layer in order meets the
    // geometries before it knows their scale.
    writer.add_uint32(5, extent);
    return layer;
}

QByteArray tileBytes(const std::vector<std::string> &layers)
{
    std::string tile;
    protozero::pbf_writer writer(tile);
    for (const std::string &layer : layers)
        writer.add_message(3, layer);
    return QByteArray::fromStdString(tile);
}

// A line of n vertices, one unit apart along x.
std::vector<std::uint32_t> lineOf(qsizetype n)
{
    // For n = 3 the integers are 9, 20, 20, 18, 2, 0, 2, 0: a move to (10, 10), then one command
    // for two steps, giving (10, 10), (11, 10) and (12, 10). The n - 1 needs n to be at least 1,
    // and n = 1 leaves a line command with a count of 0.
    std::vector<std::uint32_t> geometry{command(1, 1), zigzag(10), zigzag(10)};
    geometry.push_back(command(2, std::uint32_t(n - 1)));
    for (qsizetype i = 1; i < n; ++i) {
        geometry.push_back(zigzag(1));
        geometry.push_back(zigzag(0));
    }
    return geometry;
}

// A tile of the given features, each a line of verticesEach vertices.
QByteArray linesTile(qsizetype features, qsizetype verticesEach)
{
    std::vector<FeatureBytes> lines(static_cast<std::size_t>(features));
    const std::vector<std::uint32_t> geometry = lineOf(verticesEach);
    for (FeatureBytes &line : lines)
        line.geometry = geometry;
    return tileBytes({layerBytes("transportation", lines, {}, {})});
}

// The tile with an unknown field of zeros after its layers, which readers
// skip, so that it is exactly total bytes long.
QByteArray paddedTo(const QByteArray &tile, qsizetype total)
{
    // The padding field takes one byte for its key, then its length as a varint, then the content,
    // so the content shrinks until the sum fits. With a tile of 100 bytes and a total of 300 it
    // starts at 199, which makes 302 bytes, and ends at 197: 1 + 2 + 197 = 200.
    for (qsizetype content = total - tile.size() - 1; content > 0; --content) {
        std::string field;
        protozero::pbf_writer(field).add_string(9, std::string(std::size_t(content), '\0'));
        if (tile.size() + qsizetype(field.size()) == total)
            return tile + QByteArray::fromStdString(field);
    }
    // Some gaps can't be filled: fewer than three bytes, or 130 bytes, since 127 zeros make a
    // field of 129 and 128 zeros one of 131. The empty result is caught in refusedWhole().
    return {};
}

// Steps from corner to corner: (100, 100), (300, 100), (300, 300), (100, 300), then the close. The
// close has no parameters and is the last integer, so dropping one element leaves the same ring
// unclosed.
const std::vector<std::uint32_t> square{command(1, 1), zigzag(100), zigzag(100),  command(2, 3),
                                        zigzag(200),   zigzag(0),   zigzag(0),    zigzag(200),
                                        zigzag(-200),  zigzag(0),   command(7, 1)};

} // namespace

// Qt Test runs the private slots and pairs a test with its rows by name, so a slot and its _data
// partner must be renamed together.
class tst_VectorTile : public QObject {
    Q_OBJECT

private slots:
    void layersFeaturesAndTags();
    void geometryKinds_data();
    void geometryKinds();
    void gzipAsStored();
    void refusedWhole_data();
    void refusedWhole();
    void featureBound_data();
    void featureBound();
    void vertexBound_data();
    void vertexBound();
    void brokenParts_data();
    void brokenParts();
    void valueCutAfterItsKey();
    void hugeCoordinatesPulledIn();
    void coordinateReach_data();
    void coordinateReach();
    void tilemakerTown();
};

void tst_VectorTile::layersFeaturesAndTags()
{
    FeatureBytes road;
    road.type = 2;
    // Read in pairs of key and value index: class is "primary", name:latin is "Rue de l'Église",
    // and rank is value 2, the number 7 that follows the two strings.
    road.tags = {0, 0, 1, 1, 2, 2};
    road.geometry = {command(1, 1), zigzag(0),    zigzag(0),
                     command(2, 1), zigzag(4096), zigzag(4096)};
    const QByteArray bytes =
        tileBytes({layerBytes("transportation", {road}, {"class", "name:latin", "rank"},
                              {"primary", "Rue de l'Église"}, {7}, 4096),
                   layerBytes("water", {}, {}, {}, {}, 512)});

    const auto tile = decodeVectorTile(bytes);
    QVERIFY(tile);
    QVERIFY(tile->complete);
    QCOMPARE(tile->layers.size(), 2);
    QVERIFY(!tile->layer(u"building"));
    const VectorLayer *roads = tile->layer(u"transportation");
    QVERIFY(roads);
    QCOMPARE(roads->extent, 4096);
    QCOMPARE(tile->layer(u"water")->extent, 512);
    QCOMPARE(roads->features.size(), 1);
    const VectorFeature &feature = roads->features.first();
    QCOMPARE(feature.kind, VectorFeature::Kind::Line);
    QCOMPARE(feature.string("class"), QStringLiteral("primary"));
    QCOMPARE(feature.string("name:latin"), QStringLiteral("Rue de l'Église"));
    QCOMPARE(feature.number("rank"), 7.0);
    // A tag of the wrong kind counts as missing: asking for text as a number gives the fallback,
    // and asking for a number as text gives an empty string.
    QCOMPARE(feature.number("class", -1), -1.0);
    QVERIFY(feature.string("rank").isEmpty());
    QVERIFY(!feature.hasTag("name:fr"));
    QCOMPARE(feature.parts, QList<QPolygon>{QPolygon({QPoint(0, 0), QPoint(4096, 4096)})});
    QCOMPARE(tile->featureCount, 1);
    QCOMPARE(tile->vertexCount, 2);
    QVERIFY(tile->costBytes() > 0);
}

void tst_VectorTile::geometryKinds_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<quint32>>("geometry");
    QTest::addColumn<QList<QPolygon>>("parts");

    QTest::newRow("two points in one part")
        << 1 << QList<quint32>{command(1, 2), zigzag(5), zigzag(6), zigzag(2), zigzag(-1)}
        << QList<QPolygon>{QPolygon({QPoint(5, 6), QPoint(7, 5)})};
    // The cursor carries over between parts. The first line ends at (1, 1) + (2, 0) = (3, 1), so
    // the second move of (0, 5) starts at (3, 6), not at (0, 5).
    QTest::newRow("two lines, the second from the first's end")
        << 2
        << QList<quint32>{command(1, 1), zigzag(1), zigzag(1), command(2, 1), zigzag(2),  zigzag(0),
                          command(1, 1), zigzag(0), zigzag(5), command(2, 1), zigzag(-3), zigzag(0)}
        << QList<QPolygon>{QPolygon({QPoint(1, 1), QPoint(3, 1)}),
                           QPolygon({QPoint(3, 6), QPoint(0, 6)})};
    QTest::newRow("a closed ring, its closing vertex not repeated")
        << 3 << QList<quint32>(square.begin(), square.end())
        << QList<QPolygon>{
               QPolygon({QPoint(100, 100), QPoint(300, 100), QPoint(300, 300), QPoint(100, 300)})};
    QList<quint32> unclosed(square.begin(), square.end() - 1);
    QTest::newRow("a ring never closed taken as closed")
        << 3 << unclosed
        << QList<QPolygon>{
               QPolygon({QPoint(100, 100), QPoint(300, 100), QPoint(300, 300), QPoint(100, 300)})};
    QTest::newRow("a line of one vertex dropped")
        << 2 << QList<quint32>{command(1, 1), zigzag(1), zigzag(1)} << QList<QPolygon>{};
}

void tst_VectorTile::geometryKinds()
{
    QFETCH(int, type);
    QFETCH(QList<quint32>, geometry);
    QFETCH(QList<QPolygon>, parts);

    FeatureBytes feature;
    feature.type = type;
    feature.geometry.assign(geometry.begin(), geometry.end());
    const auto tile = decodeVectorTile(tileBytes({layerBytes("poi", {feature}, {}, {})}));
    QVERIFY(tile);
    const VectorLayer *layer = tile->layer(u"poi");
    QVERIFY(layer);
    // A feature left without parts must vanish from its layer, while the layer itself stays.
    QCOMPARE(layer->features.size(), parts.isEmpty() ? 0 : 1);
    if (!parts.isEmpty()) {
        // The comparison relies on the values of Kind being the type numbers used in the tile: 1,
        // 2 and 3.
        QCOMPARE(int(layer->features.first().kind), type);
        QCOMPARE(layer->features.first().parts, parts);
    }
}

void tst_VectorTile::gzipAsStored()
{
    const QByteArray plain = linesTile(3, 5);
    const QByteArray packed = gzipped(plain);
    QVERIFY(isGzip(packed));
    // A plain tile begins with the key of its first layer, 0x1a, and a gzip stream with 0x1f, so
    // the two can be told apart from the bytes alone.
    QVERIFY(!isGzip(plain));
    const auto tile = decodeVectorTile(packed);
    QVERIFY(tile);
    QCOMPARE(tile->featureCount, 3);
    QCOMPARE(tile->vertexCount, 15);
}

void tst_VectorTile::refusedWhole_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("refused");

    // A gzip bomb: zeros inflate a thousandfold.
    const QByteArray tile = linesTile(2, 3);
    QTest::newRow("gzip inflating one byte past its bound")
        << gzipped(paddedTo(tile, maxVectorTileInflatedBytes + 1)) << true;
    QTest::newRow("gzip inflating to its bound")
        << gzipped(paddedTo(tile, maxVectorTileInflatedBytes)) << false;
    // Half the stream is gone but its header remains, so the bytes still look like gzip and the
    // failure has to come from inflating them.
    QByteArray cut = gzipped(linesTile(50, 50));
    cut.chop(cut.size() / 2);
    QTest::newRow("gzip stream cut short") << cut << true;
    QTest::newRow("stored bytes one past their bound")
        << paddedTo(tile, maxVectorTileBytes + 1) << true;
    QTest::newRow("stored bytes at their bound") << paddedTo(tile, maxVectorTileBytes) << false;
    // All of these bytes have the continuation bit set, so the first key is a varint that runs
    // past the ten bytes a 64-bit one may take.
    QTest::newRow("garbage") << QByteArray("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)
                             << true;
    QTest::newRow("empty tile") << QByteArray() << false;
}

void tst_VectorTile::refusedWhole()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, refused);
    // An empty array decodes as a valid empty tile. Without this check, a row whose padding failed
    // would pass as accepted without having probed its bound.
    QVERIFY(!bytes.isEmpty() || QByteArrayView(QTest::currentDataTag()) == "empty tile");
    const auto decoded = decodeVectorTile(bytes);
    QCOMPARE(!decoded, refused);
    // The padding lies outside the layers, so an accepted tile must still show the two lines of
    // linesTile(2, 3).
    if (decoded && !bytes.isEmpty())
        QCOMPARE(decoded->featureCount, 2);
}

void tst_VectorTile::featureBound_data()
{
    QTest::addColumn<qsizetype>("features");
    QTest::addColumn<qsizetype>("kept");
    QTest::addColumn<bool>("complete");
    QTest::newRow("at the bound") << qsizetype(maxVectorTileFeatures)
                                  << qsizetype(maxVectorTileFeatures) << true;
    QTest::newRow("one past the bound")
        << qsizetype(maxVectorTileFeatures + 1) << qsizetype(maxVectorTileFeatures) << false;
}

void tst_VectorTile::featureBound()
{
    QFETCH(qsizetype, features);
    QFETCH(qsizetype, kept);
    QFETCH(bool, complete);
    // Two vertices make the shortest line that is kept, so the feature bound is reached with as
    // few vertices as possible and the vertex bound stays out of the way.
    const auto tile = decodeVectorTile(linesTile(features, 2));
    QVERIFY(tile);
    QCOMPARE(tile->featureCount, kept);
    QCOMPARE(tile->layer(u"transportation")->features.size(), kept);
    QCOMPARE(tile->complete, complete);
}

void tst_VectorTile::vertexBound_data()
{
    QTest::addColumn<qsizetype>("lastLine");
    QTest::addColumn<qsizetype>("features");
    QTest::addColumn<bool>("complete");
    // Four lines: three of a quarter of the bound, the last one making up
    // the bound or one past it.
    const qsizetype quarter = maxVectorTileVertices / 4;
    QTest::newRow("at the bound") << maxVectorTileVertices - 3 * quarter << qsizetype(4) << true;
    QTest::newRow("one past the bound, the last line dropped")
        << maxVectorTileVertices - 3 * quarter + 1 << qsizetype(3) << false;
}

void tst_VectorTile::vertexBound()
{
    QFETCH(qsizetype, lastLine);
    QFETCH(qsizetype, features);
    QFETCH(bool, complete);
    const qsizetype quarter = maxVectorTileVertices / 4;
    std::vector<FeatureBytes> lines(4);
    for (int i = 0; i < 3; ++i)
        lines[std::size_t(i)].geometry = lineOf(quarter);
    lines[3].geometry = lineOf(lastLine);
    // A vertex takes two bytes here before packing. Repeated steps compress well, which keeps the
    // stored size small while the vertex count runs up to its bound.
    const auto tile = decodeVectorTile(gzipped(tileBytes({layerBytes("waterway", lines, {}, {})})));
    QVERIFY(tile);
    QCOMPARE(tile->featureCount, features);
    // The line that would cross the bound is dropped whole, not shortened, so the count falls back
    // to the three quarters before it.
    QCOMPARE(tile->vertexCount, features == 4 ? maxVectorTileVertices : 3 * quarter);
    QCOMPARE(tile->complete, complete);
}

void tst_VectorTile::brokenParts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("features");

    FeatureBytes good;
    good.type = 3;
    good.geometry = square;
    FeatureBytes overrun = good;
    // A LineTo of 1000 vertices with only three given.
    overrun.geometry = {command(1, 1), zigzag(1), zigzag(1), command(2, 1000), 2, 2, 4, 4, 6, 6};
    // The good feature after the broken one shows that decoding goes on past it: stopping there
    // would give 1, not 2.
    QTest::newRow("a command run past its end: that feature dropped")
        << tileBytes({layerBytes("building", {good, overrun, good}, {}, {})}) << 2;
    FeatureBytes unknownCommand = good;
    unknownCommand.geometry = {command(5, 1), 1, 1};
    QTest::newRow("an unknown command")
        << tileBytes({layerBytes("building", {good, unknownCommand}, {}, {})}) << 1;
    FeatureBytes typeless = good;
    typeless.writeType = false;
    QTest::newRow("a feature without a type")
        << tileBytes({layerBytes("building", {typeless, good}, {}, {})}) << 1;
    FeatureBytes badTags = good;
    // The pair (0, 99) has no such value, (42, 0) has no such key, and the 7 has no partner. The
    // feature must still count, because its geometry is sound.
    badTags.tags = {0, 99, 42, 0, 7};
    QTest::newRow("tags outside the tables")
        << tileBytes({layerBytes("building", {badTags}, {"class"}, {"house"})}) << 1;
    QByteArray truncated = tileBytes(
        {layerBytes("building", {good}, {}, {}), layerBytes("water", {good, good}, {}, {})});
    // The second layer's length now promises five bytes more than there are. The cut takes the
    // extent's three bytes and two of the last feature, yet the expected count of 1 leaves out the
    // layer's first feature too, which is intact.
    truncated.chop(5);
    QTest::newRow("a second layer cut short: the first kept") << truncated << 1;
}

void tst_VectorTile::brokenParts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, features);
    const auto tile = decodeVectorTile(bytes);
    QVERIFY(tile);
    QCOMPARE(tile->featureCount, features);
    for (const VectorLayer &layer : tile->layers) {
        for (const VectorFeature &feature : layer.features) {
            QVERIFY(!feature.parts.isEmpty());
            // Tags that survive decoding must point into their tables, as the lookups by name
            // depend on it.
            for (qsizetype i = 0; i + 1 < feature.tags.size(); i += 2) {
                QVERIFY(feature.tags.at(i) < quint32(feature.tagTable->keys.size()));
                QVERIFY(feature.tags.at(i + 1) < quint32(feature.tagTable->values.size()));
            }
        }
    }
}

// A layer's last value ends with a boolean's key and no varint after it. The
// tile is read from a buffer that ends exactly there, so that a read of the
// missing byte is one past the allocation, which the sanitizer build reports.
void tst_VectorTile::valueCutAfterItsKey()
{
    // Layer: name "w" (field 1), then a value (field 4) holding only the key
    // of its bool field (7, varint).
    const char layer[] = {0x0a, 0x01, 'w', 0x22, 0x01, 0x38};
    // The key of a layer (field 3, length-delimited) and the layer's length, 6.
    std::vector<char> bytes{0x1a, char(sizeof layer)};
    bytes.insert(bytes.end(), std::begin(layer), std::end(layer));
    // A vector may have spare capacity and a QByteArray keeps a terminating zero, and either could
    // hide a read one byte past the end.
    const auto exact = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const auto tile = decodeVectorTile(QByteArrayView(exact.get(), qsizetype(bytes.size())));
    // Both refusing the tile and keeping it are accepted; what matters is that the missing byte is
    // not read.
    if (tile)
        QCOMPARE(tile->featureCount, 0);
}

void tst_VectorTile::hugeCoordinatesPulledIn()
{
    FeatureBytes far;
    far.type = 2;
    // The sums leave the 32-bit range: x runs 2147483647, 4294967294, 2147483646, and y runs
    // -2147483648, -4294967296, -2147483649.
    far.geometry = {command(1, 1),
                    zigzag(std::numeric_limits<std::int32_t>::max()),
                    zigzag(std::numeric_limits<std::int32_t>::min()),
                    command(2, 2),
                    zigzag(std::numeric_limits<std::int32_t>::max()),
                    zigzag(std::numeric_limits<std::int32_t>::min()),
                    zigzag(std::numeric_limits<std::int32_t>::min()),
                    zigzag(std::numeric_limits<std::int32_t>::max())};
    const auto tile = decodeVectorTile(tileBytes({layerBytes("boundary", {far}, {}, {})}));
    QVERIFY(tile);
    const QPolygon part = tile->layer(u"boundary")->features.first().parts.first();
    // The reach counts whole tiles beyond each edge, and the tile itself spans 0 to 4096, hence
    // the extra 4096 on the upper side. A reach of 2 would allow -8192 to 12288.
    const int bound = 4096 * vectorTileCoordinateReach;
    QCOMPARE(part.size(), 3);
    for (const QPoint &point : part) {
        QVERIFY(point.x() >= -bound && point.x() <= bound + 4096);
        QVERIFY(point.y() >= -bound && point.y() <= bound + 4096);
    }
    // The cursor stays exact: back where the first vertex was, pulled in.
    QCOMPARE(part.at(0).x(), bound + 4096);
    // This tells a clamped result from a clamped cursor. Had the cursor itself been pulled in at
    // each step, the last step of -2147483648 would have thrown x to the western limit.
    QCOMPARE(part.at(2).x(), bound + 4096);
}

void tst_VectorTile::coordinateReach_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("kept");
    const int bound = 4096 * vectorTileCoordinateReach;
    QTest::newRow("east at the reach") << bound + 4096 << bound + 4096;
    QTest::newRow("east one past the reach") << bound + 4097 << bound + 4096;
    QTest::newRow("west at the reach") << -bound << -bound;
    QTest::newRow("west one past the reach") << -bound - 1 << -bound;
}

void tst_VectorTile::coordinateReach()
{
    QFETCH(int, x);
    QFETCH(int, kept);
    FeatureBytes point;
    point.type = 1;
    // The y of 7 lies inside the tile and must come through unchanged when x is pulled in.
    point.geometry = {command(1, 1), zigzag(x), zigzag(7)};
    const auto tile = decodeVectorTile(tileBytes({layerBytes("poi", {point}, {}, {})}));
    QVERIFY(tile);
    QCOMPARE(tile->layer(u"poi")->features.first().parts.first().first(), QPoint(kept, 7));
}

// The fixture town as tilemaker cuts it: the layers and tags the drawing
// reads, in the zoom-14 tile under the High Street's bridge.
void tst_VectorTile::tilemakerTown()
{
    QString error;
    const QString path = vectorFixture(QStringLiteral("town"), &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    // A named connection leaves the default one alone.
    QSqlDatabase database =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("town"));
    database.setDatabaseName(path);
    QVERIFY(database.open());
    auto tileBytesAt = [&database](double latitude, double longitude) {
        const TileId tile = tileAt(latitude, longitude, 14);
        QSqlQuery query(database);
        query.prepare(QStringLiteral("SELECT tile_data FROM tiles WHERE zoom_level = 14 AND "
                                     "tile_column = ? AND tile_row = ?"));
        query.addBindValue(tile.x);
        // The table counts rows from the south and TileId from the north, so the row is flipped:
        // of the 16384 rows at zoom 14, y = 0 is row 16383.
        query.addBindValue((1 << 14) - 1 - tile.y);
        // A failed query or a missing tile gives empty bytes. These decode without error, so the
        // gzip check catches the first tile and the building layer check the second.
        return query.exec() && query.next() ? query.value(0).toByteArray() : QByteArray();
    };
    // Under the High Street's bridge, and under the lake's west half.
    const QByteArray bytes = tileBytesAt(49.9980, 10.0040);
    const QByteArray lakeBytes = tileBytesAt(50.0050, 9.9960);
    database.close();
    QVERIFY(isGzip(bytes));
    const auto tile = decodeVectorTile(bytes);
    QVERIFY(tile);
    QVERIFY(tile->complete);
    for (const char *name :
         {"transportation", "transportation_name", "waterway", "landcover", "boundary", "place"}) {
        QVERIFY2(tile->layer(QString::fromLatin1(name)), name);
    }
    // Starting from false, this fails both when no primary road is tagged as a bridge and when the
    // bridge is not a line.
    bool bridge = false;
    for (const VectorFeature &road : tile->layer(u"transportation")->features) {
        if (road.string("class") == QLatin1String("primary") &&
            road.string("brunnel") == QLatin1String("bridge"))
            bridge = road.kind == VectorFeature::Kind::Line;
    }
    QVERIFY(bridge);
    bool french = false;
    for (const VectorFeature &name : tile->layer(u"transportation_name")->features) {
        // Both names are read from the same feature, so a French name on some other road does not
        // count.
        if (name.string("name:latin") == QLatin1String("High Street"))
            french = name.string("name:fr") == QLatin1String("Grande Rue");
    }
    QVERIFY(french);
    const auto lakeTile = decodeVectorTile(lakeBytes);
    QVERIFY(lakeTile);
    QVERIFY(lakeTile->layer(u"building"));
    const VectorLayer *water = lakeTile->layer(u"water");
    QVERIFY(water);
    QVERIFY(std::any_of(water->features.begin(), water->features.end(), [](const auto &f) {
        return f.kind == VectorFeature::Kind::Polygon && f.string("class") == QLatin1String("lake");
    }));
}

// The tests need no display: this main makes a QCoreApplication, and QPolygon and QPoint are plain
// values. The .moc file has to be included because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_VectorTile)
#include "tst_vectortile.moc"
