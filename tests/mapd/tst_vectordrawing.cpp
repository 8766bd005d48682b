// Vector maps drawn from real tilemaker tiles of the fixture town, Testham
// (tests/vector/town.osm, whose header says where each feature lies): each
// test reads the pixel at a known feature's projected position.
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "render/vectordrawing.h"
#include "render/vectorstyle.h"
#include "statedlimits.h"
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"
#include "tiles/vectortile.h"

#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <optional>
#include <utility>

// The bounds the tests probe at their value and one past are the README's.
static_assert(maxMapFeatures == StatedLimits::vectorMapFeatures);
static_assert(maxMapVertices == StatedLimits::vectorMapVertices);
static_assert(maxVectorDrawTime == std::chrono::milliseconds(StatedLimits::vectorMapDrawMs));

namespace {

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 12);
}

// The default style without its labels: these tests probe the geometry at
// the features' own places, where their names would stand.
const VectorStyle &geometryStyle()
{
    static const VectorStyle style = [] {
        VectorStyle copy = VectorStyle::defaultStyle();
        copy.labels.clear();
        return copy;
    }();
    return style;
}

bool near(QRgb a, QRgb b, int tolerance = 4)
{
    return nearColour(a, b, tolerance);
}

using Drawn = DrawnVectorMap;

} // namespace

class tst_VectorDrawing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void featureColours_data();
    void featureColours();
    void buildingsFromZoom14();
    void scale2Sharp();
    void noSeamAcrossFourTiles();
    void nothingDrawnTwiceWhereTilesOverlap();
    void overlaysAsOverRaster();
    void mapFeatureBound_data();
    void mapFeatureBound();
    void mapVertexBound_data();
    void mapVertexBound();
    void drawTimeBound_data();
    void drawTimeBound();
    void throughTheRenderer();
    void costs_data();
    void costs();
    void drawCost_data();
    void drawCost();
    void countedByTheirTiles_data();
    void countedByTheirTiles();
    void dearerThanAdmittedWaitsForRoom();

private:
    Drawn draw(const QByteArray &query, QDeadlineTimer deadline = QDeadlineTimer::Forever,
               const VectorStyle &style = geometryStyle());

    std::unique_ptr<MBTilesSource> source;
};

void tst_VectorDrawing::initTestCase()
{
    QString error;
    source = openVectorFixture(QStringLiteral("town"), &error);
    QVERIFY2(source, qPrintable(error));
    QVERIFY(source->holdsVectorTiles());
}

// The map of the query drawn from the fixture's tiles, without the renderer.
Drawn tst_VectorDrawing::draw(const QByteArray &query, QDeadlineTimer deadline,
                              const VectorStyle &style)
{
    return drawVectorQuery(*source, query, style, QStringLiteral("© OpenStreetMap contributors"),
                           deadline);
}

void tst_VectorDrawing::featureColours_data()
{
    QTest::addColumn<int>("zoom");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<QByteArray>("rule");

    QTest::newRow("the lake, water-coloured") << 15 << 50.00515 << 9.9970 << QByteArray("water");
    QTest::newRow("the park, park-coloured")
        << 15 << 49.99975 << 10.00625 << QByteArray("landcover-park");
    QTest::newRow("the motorway's centre")
        << 15 << 50.0040 << 9.9900 << QByteArray("road-motorway-fill");
    QTest::newRow("the trunk road's centre")
        << 15 << 50.0065 << 10.0110 << QByteArray("road-trunk-fill");
    QTest::newRow("the primary road's centre")
        << 15 << 49.9980 << 9.9960 << QByteArray("road-primary-fill");
    QTest::newRow("the secondary road's centre")
        << 15 << 50.0020 << 9.9920 << QByteArray("road-secondary-fill");
    QTest::newRow("the residential street's centre")
        << 15 << 50.0020 << 10.0000 << QByteArray("road-minor-fill");
    QTest::newRow("the motorway over the residential street it crosses")
        << 15 << 50.0040 << 10.0000 << QByteArray("road-motorway-fill");
    QTest::newRow("the bridge over the river")
        << 16 << 49.9980 << 10.0040 << QByteArray("road-primary-bridge");
    QTest::newRow("the river beside the bridge")
        << 16 << 49.9990 << 10.0040 << QByteArray("waterway-river");
    QTest::newRow("the tunnel, faded")
        << 16 << 50.0025 << 9.9960 << QByteArray("road-minor-tunnel");
    QTest::newRow("the railway") << 15 << 50.0010 << 9.9960 << QByteArray("railway");
    QTest::newRow("zoom 18, deeper than the file: the residential street")
        << 18 << 50.0020 << 10.0000 << QByteArray("road-minor-fill");
    QTest::newRow("zoom 18: the lake") << 18 << 50.00515 << 9.9970 << QByteArray("water");
    QTest::newRow("zoom 21, the deepest: the residential street")
        << 21 << 50.0020 << 10.0000 << QByteArray("road-minor-fill");
    QTest::newRow("zoom 21: the town hall") << 21 << 49.9987 << 9.9960 << QByteArray("building");
    QTest::newRow("open land") << 15 << 50.0030 << 10.0060 << QByteArray("background");
}

void tst_VectorDrawing::featureColours()
{
    QFETCH(int, zoom);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(QByteArray, rule);
    const Drawn drawn = draw("center=" + number(latitude) + ',' + number(longitude) +
                             "&zoom=" + QByteArray::number(zoom) + "&size=320x320");
    QVERIFY(drawn.complete);
    const QRgb found = drawn.at(latitude, longitude);
    QVERIFY2(near(found, styleColour(rule.constData())),
             qPrintable(rgbText(found) + QStringLiteral(" is not ") +
                        rgbText(styleColour(rule.constData()))));
}

void tst_VectorDrawing::buildingsFromZoom14()
{
    // The town hall's middle.
    const double latitude = 49.9987, longitude = 9.9960;
    for (const int zoom : {12, 15}) {
        const Drawn drawn = draw("center=" + number(latitude) + ',' + number(longitude) +
                                 "&zoom=" + QByteArray::number(zoom) + "&size=200x200");
        QCOMPARE(near(drawn.at(latitude, longitude), styleColour("building")), zoom == 15);
    }
}

// Twice the pixels, drawn, not enlarged: a road twice as wide in pixels, and
// the lake's edge as sharp as at scale 1 (one antialiased pixel, not two).
void tst_VectorDrawing::scale2Sharp()
{
    const QByteArray where = "center=50.00515,9.9950&zoom=16";
    const Drawn one = draw(where + "&size=300x200");
    const Drawn two = draw(where + "&size=300x200&scale=2");
    QCOMPARE(two.image.size(), one.image.size() * 2);
    QCOMPARE(two.view.tileZoom, one.view.tileZoom);

    // Across the lake's west edge at 9.9950 along its middle.
    auto blurred = [](const Drawn &drawn) {
        const QPoint edge = drawn.pixel(50.00515, 9.9950);
        int between = 0;
        for (int x = edge.x() - 8; x <= edge.x() + 8; ++x) {
            const QRgb pixel = drawn.image.pixel(x, edge.y());
            if (!near(pixel, styleColour("water")) && !near(pixel, styleColour("background")))
                ++between;
        }
        return between;
    };
    QVERIFY(blurred(one) <= 1);
    QVERIFY2(blurred(two) <= 1, qPrintable(QString::number(blurred(two))));

    // West Avenue's width along a row, at each scale.
    auto roadWidth = [](const Drawn &drawn) {
        const QPoint centre = drawn.pixel(50.0050, 9.9920);
        int width = 0;
        for (int x = centre.x() - 40; x <= centre.x() + 40; ++x)
            width += near(drawn.image.pixel(x, centre.y()), styleColour("road-secondary-fill"));
        return width;
    };
    const Drawn roadOne = draw("center=50.0050,9.9920&zoom=16&size=200x200");
    const Drawn roadTwo = draw("center=50.0050,9.9920&zoom=16&size=200x200&scale=2");
    QVERIFY(roadOne.image.size() * 2 == roadTwo.image.size());
    QVERIFY2(
        std::abs(roadWidth(roadTwo) - 2 * roadWidth(roadOne)) <= 2,
        qPrintable(QStringLiteral("%1 and %2").arg(roadWidth(roadOne)).arg(roadWidth(roadTwo))));
}

// The map centred where four zoom-14 tiles meet (9.99755 east, 49.9936
// north): the lake across the tiles' east-west edge is water in every pixel
// of its middle row, the river across their north-south edge in every pixel
// of its centre column, and the motorway's centre row is unbroken.
void tst_VectorDrawing::noSeamAcrossFourTiles()
{
    const Drawn drawn = draw("center=49.9990,9.99755&zoom=15&size=512x512");
    QCOMPARE(tilesFor(drawn.view).size(), 4);
    const QImage &image = drawn.image;
    const QPoint west = drawn.pixel(50.00515, 9.9950);
    const QPoint east = drawn.pixel(50.00515, 9.9990);
    for (int x = west.x() + 2; x <= east.x() - 2; ++x)
        QVERIFY2(near(image.pixel(x, west.y()), styleColour("water")),
                 qPrintable(QString::number(x)));
    const QPoint north = drawn.pixel(49.9960, 10.0040);
    const QPoint south = drawn.pixel(49.9932, 10.0040);
    QVERIFY(south.y() < image.height());
    for (int y = north.y(); y <= south.y(); ++y) {
        QVERIFY2(near(image.pixel(north.x(), y), styleColour("waterway-river")),
                 qPrintable(QString::number(y)));
    }
    const QPoint motorway = drawn.pixel(50.0040, 9.9900);
    for (int x = 0; x < image.width(); ++x) {
        // Mill Lane's casing shows through where the streets join.
        QVERIFY2(near(image.pixel(x, motorway.y()), styleColour("road-motorway-fill")),
                 qPrintable(QString::number(x)));
    }
}

// Tiles overlap by tilemaker's buffer (the fixture's lake lies whole in both
// tiles of its row); each tile's features are clipped to its own square, so
// that a translucent lake is laid once: the colour of one layer of it over
// the land, in every pixel of its middle row.
void tst_VectorDrawing::nothingDrawnTwiceWhereTilesOverlap()
{
    VectorStyle style = geometryStyle();
    for (StyleRule &rule : style.rules) {
        if (rule.id == QLatin1String("water"))
            rule.colour = QColor(0, 0, 255, 128);
    }
    const Drawn drawn =
        draw("center=50.00515,9.99755&zoom=16&size=400x200", QDeadlineTimer::Forever, style);
    const QImage &image = drawn.image;
    const QPoint west = drawn.pixel(50.00515, 9.9950);
    const QPoint east = drawn.pixel(50.00515, 9.9990);
    // The lake's colour laid once over the land.
    QImage once(1, 1, QImage::Format_RGB32);
    once.fill(styleColour("background"));
    {
        QPainter painter(&once);
        painter.fillRect(once.rect(), QColor(0, 0, 255, 128));
    }
    const QRgb inside = once.pixel(0, 0);
    for (int x = west.x() + 3; x <= east.x() - 3; ++x)
        QVERIFY2(
            image.pixel(x, west.y()) == inside,
            qPrintable(QString::number(x) + QLatin1Char(' ') + rgbText(image.pixel(x, west.y()))));
}

// A marker and a path change the same pixels, to the same colours, over a
// vector map as over a raster one.
void tst_VectorDrawing::overlaysAsOverRaster()
{
    const QByteArray where = "center=50.0000,10.0000&zoom=15&size=300x300";
    const QByteArray overlays = "&markers=color:blue|label:V|50.0010,9.9990"
                                "&path=weight:6|color:0xff0000ff|49.9990,9.9980|50.0015,10.0020";
    const Drawn plain = draw(where);
    const Drawn marked = draw(where + overlays);
    const MapQuery rasterPlain = parse(where);
    const MapQuery rasterMarked = parse(where + overlays);
    const QImage rasterBefore = drawMap(rasterPlain, viewFor(rasterPlain), {},
                                        QStringLiteral("© OpenStreetMap contributors"));
    const QImage rasterAfter = drawMap(rasterMarked, viewFor(rasterMarked), {},
                                       QStringLiteral("© OpenStreetMap contributors"));
    int opaque = 0;
    for (int y = 0; y < rasterAfter.height(); ++y) {
        for (int x = 0; x < rasterAfter.width(); ++x) {
            const bool rasterChanged = rasterBefore.pixel(x, y) != rasterAfter.pixel(x, y);
            const bool vectorChanged = plain.image.pixel(x, y) != marked.image.pixel(x, y);
            // The solid inside of the pin and of the line is the same
            // whatever lies under it; only their antialiased edges differ.
            if (rasterChanged && vectorChanged &&
                rasterAfter.pixel(x, y) == marked.image.pixel(x, y))
                ++opaque;
        }
    }
    QVERIFY2(opaque > 300, qPrintable(QString::number(opaque)));
    const QPoint pathMiddle = marked.pixel(50.00025, 10.0000);
    QCOMPARE(marked.image.pixel(pathMiddle), qRgb(0xff, 0, 0));
    QCOMPARE(rasterAfter.pixel(pathMiddle), qRgb(0xff, 0, 0));
}

namespace {

// A tile whose counts say it holds so many features and vertices: the map's
// bounds read a tile's counts, which the decoder keeps true to what it holds.
std::shared_ptr<const VectorTile> countedTile(qsizetype features, qsizetype vertices)
{
    auto tile = std::make_shared<VectorTile>();
    VectorLayer water;
    water.name = QStringLiteral("water");
    VectorFeature square;
    square.kind = VectorFeature::Kind::Polygon;
    square.parts = {QPolygon({QPoint(0, 0), QPoint(4096, 0), QPoint(4096, 4096), QPoint(0, 4096)})};
    water.features = {square};
    tile->layers = {water};
    tile->featureCount = features;
    tile->vertexCount = vertices;
    return tile;
}

// Four tiles around (0, 0) at zoom 1, the last one (the farthest from the
// centre, which is a little north-west) with `last` of the counted kind.
VectorMap fourTiles(qsizetype eachFeatures, qsizetype lastFeatures, qsizetype eachVertices,
                    qsizetype lastVertices)
{
    const MapQuery query = parse("center=1,-1&zoom=1&size=256x256");
    const MapView view = vectorView(viewFor(query, 14), 14);
    VectorTiles tiles;
    const QList<TileId> ids = tilesFor(view);
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const bool last = ids.at(i) == TileId{1, 1, 1};
        tiles.insert(
            ids.at(i),
            countedTile(last ? lastFeatures : eachFeatures, last ? lastVertices : eachVertices));
    }
    return drawVectorMap(query, view, tiles, geometryStyle(), QString());
}

} // namespace

void tst_VectorDrawing::mapFeatureBound_data()
{
    QTest::addColumn<qsizetype>("last");
    QTest::addColumn<bool>("complete");
    const qsizetype quarter = maxMapFeatures / 4;
    QTest::newRow("at the bound") << maxMapFeatures - 3 * quarter << true;
    QTest::newRow("one past the bound: the farthest tile left out")
        << maxMapFeatures - 3 * quarter + 1 << false;
}

void tst_VectorDrawing::mapFeatureBound()
{
    QFETCH(qsizetype, last);
    QFETCH(bool, complete);
    const qsizetype quarter = maxMapFeatures / 4;
    const VectorMap map = fourTiles(quarter, last, 4, 4);
    QCOMPARE(map.complete, complete);
    QCOMPARE(map.features, complete ? maxMapFeatures : 3 * quarter);
    // The tile left out is not drawn: its quarter is grey, as where a
    // raster map has no tile.
    QCOMPARE(near(map.image.pixel(250, 250), styleColour("water")), complete);
    QCOMPARE(map.image.pixel(250, 250) == backgroundColour(), !complete);
    QVERIFY(near(map.image.pixel(5, 5), styleColour("water")));
}

void tst_VectorDrawing::mapVertexBound_data()
{
    QTest::addColumn<qsizetype>("last");
    QTest::addColumn<bool>("complete");
    const qsizetype quarter = maxMapVertices / 4;
    QTest::newRow("at the bound") << maxMapVertices - 3 * quarter << true;
    QTest::newRow("one past the bound: the farthest tile left out")
        << maxMapVertices - 3 * quarter + 1 << false;
}

void tst_VectorDrawing::mapVertexBound()
{
    QFETCH(qsizetype, last);
    QFETCH(bool, complete);
    const qsizetype quarter = maxMapVertices / 4;
    const VectorMap map = fourTiles(1, 1, quarter, last);
    QCOMPARE(map.complete, complete);
    QCOMPARE(map.vertices, complete ? maxMapVertices : 3 * quarter);
    QCOMPARE(near(map.image.pixel(250, 250), styleColour("water")), complete);
}

void tst_VectorDrawing::drawTimeBound_data()
{
    // When the drawing's deadline falls, from the moment it starts.
    QTest::addColumn<qint64>("deadline");
    QTest::addColumn<bool>("complete");
    const qint64 bound = maxVectorDrawTime.count();
    QTest::newRow("the whole bound ahead, as the renderer gives it") << bound << true;
    QTest::newRow("the bound begun its own length ago: used up") << qint64(0) << false;
    QTest::newRow("one millisecond past the bound") << qint64(-1) << false;
    QTest::newRow("the bound passed its length ago") << -bound << false;
}

// Past its time the drawing stops before the next rule: the land is there,
// the lake is not, and the map says it is incomplete. Within it the whole
// map is drawn (this one takes a few milliseconds of the two seconds).
void tst_VectorDrawing::drawTimeBound()
{
    QFETCH(qint64, deadline);
    QFETCH(bool, complete);
    QDeadlineTimer when = QDeadlineTimer::current();
    when += deadline;
    const Drawn drawn = draw("center=50.00515,9.9970&zoom=15&size=200x200", when);
    QCOMPARE(drawn.complete, complete);
    QCOMPARE(near(drawn.at(50.00515, 9.9970), styleColour("water")), complete);
    QCOMPARE(near(drawn.at(50.00515, 9.9970), styleColour("background")), !complete);
}

// The service's own path: the file through the cache and the renderer's
// pool, the map encoded, every tile had.
void tst_VectorDrawing::throughTheRenderer()
{
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    std::optional<MapRenderer::Result> result;
    // Within the file's four tiles: a map reaching past them is incomplete.
    renderer.render(parse("center=50.0052,9.9970&zoom=15&size=200x100&format=png32"), &renderer,
                    [&result](const MapRenderer::Result &r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
    QVERIFY(result->complete);
    QVERIFY(result->tilesDrawn > 0);
    const QImage image = QImage::fromData(result->image);
    QCOMPARE(image.size(), QSize(200, 100));
    // The lake, above its name at the map's centre.
    QVERIFY(near(image.pixel(100, 30), styleColour("water")));
    QVERIFY(cache.bytesHeld() > 0);
}

void tst_VectorDrawing::costs_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("small");
    QTest::newRow("640x640: small, as a raster map of its size")
        << QByteArray("center=50.0,10.0&zoom=15&size=640x640") << true;
    QTest::newRow("320x240 at scale 2: small")
        << QByteArray("center=50.0,10.0&zoom=15&size=320x240&scale=2") << true;
    QTest::newRow("1920x1080: large, dearer than its pixels")
        << QByteArray("center=50.0,10.0&zoom=14&size=1920x1080") << false;
}

// A vector map is costed by its pixels and its tiles' features: never less
// than a raster map of its size, more for a large one, and a map small by
// its pixels keeps the small lane.
void tst_VectorDrawing::costs()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, small);
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    const MapQuery parsed = parse(query);
    const MapRenderer::Plan plan = renderer.plan(parsed);
    QVERIFY(plan.vector);
    const qint64 pixels = renderCost(plan.query, plan.view);
    QVERIFY(plan.pixels >= pixels);
    QCOMPARE(plan.pixels <= MapRenderer::smallMapPixels, small);
    if (!small)
        QVERIFY(plan.pixels > pixels);
}

namespace {

// Tiles of the same counts everywhere, had at once or, while held, only
// when released: the renderer's share of the budget is checked against
// what the counts cost, whatever the tiles draw.
class CountedSource : public TileSource {
public:
    CountedSource(qsizetype features, qsizetype vertices)
        : tile(countedTile(features, vertices))
    {
    }

    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override
    {
        QTimer::singleShot(0, context,
                           [done, count = tiles.size()] { done(QList<QImage>(count)); });
    }
    void fetchTiles(const QList<TileId> &tiles, QObject *context, TilesDone done) override
    {
        auto deliver = [this, count = tiles.size(), done] { done(QList<Tile>(count, Tile(tile))); };
        if (holding)
            held.append({QPointer<QObject>(context), deliver});
        else
            QTimer::singleShot(0, context, deliver);
    }
    bool holdsVectorTiles() const override { return true; }
    QString attribution() const override { return QStringLiteral("test"); }
    int maxZoom() const override { return 14; }

    VectorTiles tilesOf(const MapView &view) const
    {
        VectorTiles tiles;
        for (const TileId &id : tilesFor(view))
            tiles.insert(id, tile);
        return tiles;
    }
    void release()
    {
        holding = false;
        for (const auto &[context, deliver] : std::exchange(held, {})) {
            if (context)
                deliver();
        }
    }

    std::shared_ptr<const VectorTile> tile;
    bool holding = false;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> held;
};

} // namespace

void tst_VectorDrawing::drawCost_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<qsizetype>("vertices");
    QTest::addColumn<qint64>("least");
    QTest::addColumn<qint64>("most");
    // Tiles of 300,000 vertices, a dense city's at zoom 14.
    QTest::newRow("1920x1080 of dense tiles: dearer than its pixels by millions")
        << QByteArray("center=50,10&zoom=14&size=1920x1080") << qsizetype(300000)
        << qint64(1920 * 1080 + 3000000) << qint64(1920 * 1080 + 8000000);
    QTest::newRow("200x200 at zoom 21 of the same: about its pixels, not its tiles'")
        << QByteArray("center=50,10&zoom=21&size=200x200") << qsizetype(300000) << qint64(200 * 200)
        << qint64(200 * 200 + 2 * 300000 / 16 + 1000);
    QTest::newRow("1920x1080 of empty tiles: its pixels")
        << QByteArray("center=50,10&zoom=14&size=1920x1080") << qsizetype(0) << qint64(1920 * 1080)
        << qint64(1920 * 1080);
}

// A vector map costs its pixels, and of each tile the share of its features
// and vertices that the map shows.
void tst_VectorDrawing::drawCost()
{
    QFETCH(QByteArray, query);
    QFETCH(qsizetype, vertices);
    QFETCH(qint64, least);
    QFETCH(qint64, most);
    const MapQuery parsed = parse(query);
    const MapView view = vectorView(viewFor(parsed, 14), 14);
    const CountedSource tiles(0, vertices);
    const qint64 cost = vectorDrawCost(parsed, view, tiles.tilesOf(view));
    QVERIFY2(cost >= least && cost <= most, qPrintable(QString::number(cost)));
}

void tst_VectorDrawing::countedByTheirTiles_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<qsizetype>("features");
    QTest::addColumn<qsizetype>("vertices");
    QTest::addColumn<bool>("small");
    QTest::newRow("1920x1080 of dense tiles: counted by their vertices, above its allowance")
        << QByteArray("center=50,10&zoom=14&size=1920x1080") << qsizetype(10000)
        << qsizetype(100000) << false;
    QTest::newRow("1920x1080 of sparse tiles: counted below its allowance")
        << QByteArray("center=50,10&zoom=14&size=1920x1080") << qsizetype(10) << qsizetype(100)
        << false;
    QTest::newRow("640x640 of dense tiles: in the small lane still")
        << QByteArray("center=50,10&zoom=15&size=640x640") << qsizetype(20000) << qsizetype(300000)
        << true;
    QTest::newRow("320x240 of sparse tiles: small, counted by what it draws")
        << QByteArray("center=50,10&zoom=15&size=320x240") << qsizetype(10) << qsizetype(100)
        << true;
}

// Once its tiles are in, a vector map is counted by what they cost to draw:
// more than was reckoned where they are dense, less where they are sparse,
// within its lane's bound.
void tst_VectorDrawing::countedByTheirTiles()
{
    QFETCH(QByteArray, query);
    QFETCH(qsizetype, features);
    QFETCH(qsizetype, vertices);
    QFETCH(bool, small);
    CountedSource tiles(features, vertices);
    TileCache cache(&tiles);
    MapRenderer renderer(&cache, tiles.attribution());
    const MapRenderer::Plan plan = renderer.plan(parse(query));
    QCOMPARE(plan.pixels <= MapRenderer::smallMapPixels, small);
    const qint64 cost = vectorDrawCost(plan.query, plan.view, tiles.tilesOf(plan.view));
    const qint64 expected =
        small ? qMin(cost, MapRenderer::smallMapPixels) : qMin(cost, renderer.largeShare());
    std::optional<MapRenderer::Result> result;
    renderer.render(plan, &renderer, [&result](const MapRenderer::Result &r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
    QVERIFY(result->complete);
    QCOMPARE(result->counted, expected);
    QCOMPARE(renderer.mostPixelsInFlight(), qMax(plan.pixels, expected));
    QCOMPARE(renderer.pixelsInFlight(), 0);
}

// A map found dearer than it was admitted at, whose cost does not fit
// beside the maps being drawn, gives its share back and waits at the head
// of its lane: the large share is never passed, and it is drawn once the
// room is there, counted at its cost.
void tst_VectorDrawing::dearerThanAdmittedWaitsForRoom()
{
    const qint64 budget = qint64(12) * 1024 * 1024;
    CountedSource sparse(10, 100);
    CountedSource dense(20000, 250000);
    TileCache sparseCache(&sparse);
    TileCache denseCache(&dense);
    MapRenderer renderer(&sparseCache, sparse.attribution(), budget);
    renderer.setMapType(QStringLiteral("satellite"), &denseCache, dense.attribution());
    const MapRenderer::Plan first = renderer.plan(parse("center=50,10&zoom=14&size=1000x1000"));
    const MapRenderer::Plan second =
        renderer.plan(parse("center=50,10&zoom=14&size=1000x1000&maptype=satellite"));
    const qint64 secondCost =
        qMin(vectorDrawCost(second.query, second.view, dense.tilesOf(second.view)),
             renderer.largeShare());
    // Both fit as reckoned, not as the second one's tiles cost.
    QVERIFY(first.pixels + second.pixels <= renderer.largeShare());
    QVERIFY(first.pixels + secondCost > renderer.largeShare());
    QVERIFY(secondCost > second.pixels);

    sparse.holding = true;
    std::optional<MapRenderer::Result> firstResult, secondResult;
    renderer.render(first, &renderer,
                    [&firstResult](const MapRenderer::Result &r) { firstResult = r; });
    renderer.render(second, &renderer, [&](const MapRenderer::Result &r) {
        QVERIFY(firstResult.has_value());
        secondResult = r;
    });
    // The second map's tiles came and it gave back its share.
    QTRY_COMPARE(renderer.pixelsInFlight(), first.pixels);
    QCOMPARE(renderer.mapsWaiting(), 1);
    QVERIFY(!secondResult);
    sparse.release();
    QTRY_VERIFY_WITH_TIMEOUT(secondResult.has_value(), 20000);
    QVERIFY(secondResult->complete);
    QCOMPARE(secondResult->counted, secondCost);
    QVERIFY(renderer.mostPixelsInFlight() <= renderer.largeShare());
    QCOMPARE(renderer.pixelsInFlight(), 0);
}

QTEST_MAIN(tst_VectorDrawing)
#include "tst_vectordrawing.moc"
