// The drawing without sockets: maps from tiles whose colour says which tile
// they are, so that each pixel tells where it came from.
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "tiles/tilecache.h"

#include <QTest>
#include <QUrlQuery>

#include <cmath>

namespace {

// The map as the service renders it, through the cache and the pool.
QImage render(FakeTileSource &source, const QByteArray &query,
              const QString &attribution = QString(), MapRenderer::Result *result = nullptr)
{
    TileCache cache(&source);
    MapRenderer renderer(&cache, attribution);
    bool done = false;
    MapRenderer::Result answer;
    renderer.render(parse(query), &renderer, [&](const MapRenderer::Result &r) {
        answer = r;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        qFatal("no map within 20 s");
    if (result)
        *result = answer;
    return QImage::fromData(answer.image).convertToFormat(QImage::Format_RGB32);
}

double latitudeOf(double worldY, int zoom)
{
    const double side = 256.0 * double(1 << zoom);
    return std::atan(std::sinh(M_PI * (1 - 2 * worldY / side))) * 180 / M_PI;
}

double longitudeOf(double worldX, int zoom)
{
    return worldX / (256.0 * double(1 << zoom)) * 360 - 180;
}

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 12);
}

QByteArray centre(double latitude, double longitude)
{
    return "center=" + number(latitude) + ',' + number(longitude);
}

// Pixels near the marker's tip, in image coordinates: the tip stands on the
// pixel at `tip` (its top-left corner within it).
QPoint tipPixel(double latitude, double longitude, double centreLatitude, double centreLongitude,
                int zoom, const QSize &size)
{
    const QPointF centreWorld = worldPoint(centreLatitude, centreLongitude, zoom);
    const QPointF tip = worldPoint(latitude, longitude, zoom);
    const QPointF origin(std::floor(centreWorld.x() - size.width() / 2.0),
                         std::floor(centreWorld.y() - size.height() / 2.0));
    return QPoint(int(std::floor(tip.x() - origin.x())), int(std::floor(tip.y() - origin.y())));
}

bool near(QRgb a, QRgb b, int tolerance = 6)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
        std::abs(qGreen(a) - qGreen(b)) <= tolerance && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The map drawn straight from a hash of tiles, without the renderer.
QImage drawn(const QByteArray &query, const QHash<TileId, QImage> &tiles = {},
             int maxTileZoom = defaultMaxTileZoom)
{
    const MapQuery map = parse(query);
    return drawMap(map, viewFor(map, maxTileZoom), tiles, QString());
}

// A point's place in a map of that centre, zoom and size, in image pixels
// (not floored), worked out from the test's own projection.
QPointF imagePoint(double latitude, double longitude, double centreLatitude, double centreLongitude,
                   int zoom, const QSize &size)
{
    const QPointF centreWorld = worldPoint(centreLatitude, centreLongitude, zoom);
    const QPointF origin(std::floor(centreWorld.x() - size.width() / 2.0),
                         std::floor(centreWorld.y() - size.height() / 2.0));
    return worldPoint(latitude, longitude, zoom) - origin;
}

QRgb blended(QRgb below, const QColor &above)
{
    const double a = above.alphaF();
    return qRgb(int(std::lround(qRed(below) * (1 - a) + above.red() * a)),
                int(std::lround(qGreen(below) * (1 - a) + above.green() * a)),
                int(std::lround(qBlue(below) * (1 - a) + above.blue() * a)));
}

// A tile of four colours, one in each quarter: a tile drawn turned,
// mirrored, or cut at the wrong place shows it.
QImage quarteredTile(int side)
{
    QImage tile(side, side, QImage::Format_RGB32);
    const int half = side / 2;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x)
            tile.setPixel(x, y,
                          y < half ? (x < half ? qRgb(200, 0, 0) : qRgb(0, 200, 0))
                                   : (x < half ? qRgb(0, 0, 200) : qRgb(200, 200, 0)));
    }
    return tile;
}

const QRgb quarterColours[2][2] = {{qRgb(200, 0, 0), qRgb(0, 200, 0)},
                                   {qRgb(0, 0, 200), qRgb(200, 200, 0)}}; // [y][x]

} // namespace

class tst_MapDrawing : public QObject {
    Q_OBJECT

private slots:
    void pixelsComeFromTheirTiles_data();
    void pixelsComeFromTheirTiles();
    void seamFallsOnItsPixel();
    void originIsFloored_data();
    void originIsFloored();
    void tilesOfOtherSizes_data();
    void tilesOfOtherSizes();
    void sourceShallowerThanTheMap();
    void parentQuarterAtScaleTwo_data();
    void parentQuarterAtScaleTwo();
    void paths_data();
    void paths();
    void geodesic_data();
    void geodesic();
    void drawnThroughThePlannedCourse();
    void waitingMapsDrawnAsAtOnce_data();
    void waitingMapsDrawnAsAtOnce();
    void pathOverItself_data();
    void pathOverItself();
    void pathUnderTheMarkers();
    void pathAcrossTheAntimeridian();
    void renderCostCountsTheWork();
    void antimeridian_data();
    void antimeridian();
    void poles_data();
    void poles();
    void scaleTwo();
    void scaleTwoUpscalesWhereDeeperTilesAreMissing();
    void missingTilesLeaveTheBackground();
    void noTileAtAll();
    void tilesAskedOnceEach();
    void markerTip_data();
    void markerTip();
    void markerAcrossTheAntimeridian();
    void labels_data();
    void labels();
    void fittedView_data();
    void fittedView();
    void attribution();
    void jpeg();
    void warmMapsComeFromMemory();
    void tilesOnTheirWayAskedOnce();
};

void tst_MapDrawing::pixelsComeFromTheirTiles_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QSize>("size");

    QTest::newRow("the window's map") << -27.5724 << 153.091 << 12 << QSize(171, 165);
    QTest::newRow("London, wide") << 51.5074 << -0.127758 << 10 << QSize(640, 200);
    QTest::newRow("the equator, square") << 0.3 << 0.3 << 3 << QSize(512, 512);
    QTest::newRow("one pixel") << 10.1 << 20.1 << 5 << QSize(1, 1);
    QTest::newRow("zoom 19") << 48.8581 << 2.29469 << 19 << QSize(300, 300);
    QTest::newRow("the largest map") << 40.0 << -100.0 << 8 << QSize(2048, 2048);
}

void tst_MapDrawing::pixelsComeFromTheirTiles()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(int, zoom);
    QFETCH(QSize, size);

    FakeTileSource source;
    const QImage map = render(source,
                              centre(latitude, longitude) + "&zoom=" + QByteArray::number(zoom) +
                                  "&size=" + QByteArray::number(size.width()) + 'x' +
                                  QByteArray::number(size.height()));
    QCOMPARE(map.size(), size);

    const QPointF world = worldPoint(latitude, longitude, zoom);
    const QPointF topLeft = world - QPointF(size.width() / 2.0, size.height() / 2.0);
    const int right = size.width() - 1;
    const int bottom = size.height() - 1;
    for (const QPoint pixel : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom),
                               QPoint(right, bottom), QPoint(size.width() / 2, size.height() / 2),
                               QPoint(size.width() / 3, size.height() / 4)}) {
        const QPointF at = topLeft + QPointF(pixel) + QPointF(0.5, 0.5);
        // A pixel within one of a seam may fall on either side of it.
        const double inX = std::fmod(at.x(), 256);
        const double inY = std::fmod(at.y(), 256);
        if (inX < 1 || inX > 255 || inY < 1 || inY > 255)
            continue;
        const TileId tile{zoom, int(at.x() / 256), int(at.y() / 256)};
        QCOMPARE(map.pixel(pixel), tileColour(tile));
    }
}

void tst_MapDrawing::seamFallsOnItsPixel()
{
    // The corner of four tiles a quarter pixel left and up of the centre of
    // a 20 x 20 map: the seams run between pixels 9 and 10.
    const int zoom = 6;
    const QPointF corner(256.0 * 40, 256.0 * 25);
    const double latitude = latitudeOf(corner.y() + 0.25, zoom);
    const double longitude = longitudeOf(corner.x() + 0.25, zoom);
    FakeTileSource source;
    const QImage map = render(source, centre(latitude, longitude) + "&zoom=6&size=20x20");
    QCOMPARE(map.pixel(9, 9), tileColour({zoom, 39, 24}));
    QCOMPARE(map.pixel(10, 9), tileColour({zoom, 40, 24}));
    QCOMPARE(map.pixel(9, 10), tileColour({zoom, 39, 25}));
    QCOMPARE(map.pixel(10, 10), tileColour({zoom, 40, 25}));
    QCOMPARE(map.pixel(0, 0), tileColour({zoom, 39, 24}));
    QCOMPARE(map.pixel(19, 19), tileColour({zoom, 40, 25}));
}

void tst_MapDrawing::originIsFloored_data()
{
    QTest::addColumn<bool>("horizontal");

    QTest::newRow("a centre three quarters past a pixel, across") << true;
    QTest::newRow("a centre three quarters past a pixel, down") << false;
}

void tst_MapDrawing::originIsFloored()
{
    // The map's top-left corner three quarters into a pixel: floored, the
    // seam of two tiles stands at column (or row) 64; rounded, at 63.
    QFETCH(bool, horizontal);
    const int zoom = 16;
    const QSize size(170, 165);
    const QPointF seam(256.0 * 60000, 256.0 * 37000);
    const QPointF middle = seam - QPointF(64, 64) + QPointF(0.75, 0.75) +
        QPointF(size.width() / 2.0, size.height() / 2.0);
    const QImage map = drawn(centre(latitudeOf(middle.y(), zoom), longitudeOf(middle.x(), zoom)) +
                                 "&zoom=16&size=170x165",
                             [&] {
                                 QHash<TileId, QImage> tiles;
                                 for (int x = 59999; x <= 60000; ++x)
                                     for (int y = 36999; y <= 37000; ++y)
                                         tiles.insert({zoom, x, y}, tileImage({zoom, x, y}));
                                 return tiles;
                             }());
    // Check the fraction the row stands on, worked out apart from the code.
    const QPointF origin =
        worldPoint(latitudeOf(middle.y(), zoom), longitudeOf(middle.x(), zoom), zoom) -
        QPointF(size.width() / 2.0, size.height() / 2.0);
    QVERIFY(std::fmod(origin.x(), 1) >= 0.5 && std::fmod(origin.y(), 1) >= 0.5);
    if (horizontal) {
        QCOMPARE(map.pixel(63, 10), tileColour({zoom, 59999, 36999}));
        QCOMPARE(map.pixel(64, 10), tileColour({zoom, 60000, 36999}));
    } else {
        QCOMPARE(map.pixel(10, 63), tileColour({zoom, 59999, 36999}));
        QCOMPARE(map.pixel(10, 64), tileColour({zoom, 59999, 37000}));
    }
}

void tst_MapDrawing::tilesOfOtherSizes_data()
{
    QTest::addColumn<int>("side");

    QTest::newRow("512-pixel tiles (MBTiles of vector styles)") << 512;
    QTest::newRow("128-pixel tiles") << 128;
    QTest::newRow("256-pixel tiles") << 256;
}

void tst_MapDrawing::tilesOfOtherSizes()
{
    // The world at zoom 1 with its four tiles side by side: every tile's
    // quarters stand in the quarters of its 256 pixels, whatever its size.
    QFETCH(int, side);
    QHash<TileId, QImage> tiles;
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            tiles.insert({1, x, y}, quarteredTile(side));
    const QImage map = drawn("center=0,0&zoom=1&size=512x512", tiles);
    for (int tileY = 0; tileY < 2; ++tileY) {
        for (int tileX = 0; tileX < 2; ++tileX) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 2; ++x) {
                    const QPoint at(tileX * 256 + x * 128 + 64, tileY * 256 + y * 128 + 64);
                    QVERIFY2(near(map.pixel(at), quarterColours[y][x], 2),
                             qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
                }
            }
        }
    }
}

void tst_MapDrawing::sourceShallowerThanTheMap()
{
    // A source of zoom 2 at most, a map of zoom 3: each zoom 2 tile covers
    // 512 pixels, its quarters 256.
    QHash<TileId, QImage> tiles;
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            tiles.insert({2, x, y}, quarteredTile(256));
    const QImage map = drawn("center=0,0&zoom=3&size=1024x1024", tiles, 2);
    // The tile (1, 1) of zoom 2 spans image pixels 0 .. 511.
    QVERIFY(near(map.pixel(128, 128), quarterColours[0][0], 2));
    QVERIFY(near(map.pixel(384, 128), quarterColours[0][1], 2));
    QVERIFY(near(map.pixel(128, 384), quarterColours[1][0], 2));
    QVERIFY(near(map.pixel(384, 384), quarterColours[1][1], 2));
    QVERIFY(near(map.pixel(640, 128), quarterColours[0][0], 2));
}

void tst_MapDrawing::parentQuarterAtScaleTwo_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");

    // x and y of the deeper tile differ in their evenness, so that a
    // quarter taken with x and y swapped shows.
    QTest::newRow("the north-east quarter") << 1 << 0;
    QTest::newRow("the south-west quarter") << 0 << 1;
    QTest::newRow("the north-west quarter") << 0 << 0;
    QTest::newRow("the south-east quarter") << 1 << 1;
}

void tst_MapDrawing::parentQuarterAtScaleTwo()
{
    QFETCH(int, x);
    QFETCH(int, y);
    // A scale 2 map of zoom 4 wants tiles of zoom 5; only their parent of
    // zoom 4, (10, 6), is there. The map's centre lies in the middle of
    // the deeper tile (20 + x, 12 + y).
    const int zoom = 5;
    const QPointF middle(256.0 * (20 + x) + 128, 256.0 * (12 + y) + 128);
    QHash<TileId, QImage> tiles{{{4, 10, 6}, quarteredTile(256)}};
    const QImage map = drawn(centre(latitudeOf(middle.y(), zoom), longitudeOf(middle.x(), zoom)) +
                                 "&zoom=4&size=64x64&scale=2",
                             tiles);
    QVERIFY(near(map.pixel(64, 64), quarterColours[y][x], 2));
}

void tst_MapDrawing::paths_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QColor>("colour"); // of the line, alpha included
    QTest::addColumn<int>("width"); // in image pixels

    QTest::newRow("opaque red, weight 5")
        << QByteArray("color:0xff0000ff%7Cweight:5") << 1 << QColor(255, 0, 0) << 5;
    QTest::newRow("the default: half-opaque blue, weight 5")
        << QByteArray() << 1 << QColor(0, 0, 255, 128) << 5;
    QTest::newRow("24-bit green, weight 1")
        << QByteArray("color:0x00ff00%7Cweight:1") << 1 << QColor(0, 255, 0) << 1;
    QTest::newRow("a quarter-opaque black, weight 20")
        << QByteArray("color:0x00000040%7Cweight:20") << 1 << QColor(0, 0, 0, 0x40) << 20;
    QTest::newRow("the thickest") << QByteArray("color:purple%7Cweight:64") << 1
                                  << QColor(0x9c, 0x27, 0xb0) << 64;
    QTest::newRow("scale 2: twice the weight")
        << QByteArray("color:0xff0000ff%7Cweight:5") << 2 << QColor(255, 0, 0) << 10;
}

void tst_MapDrawing::paths()
{
    // A line east and west through the map's centre, at a latitude whose
    // world row is the middle of the map's middle pixel row; no tiles, so
    // that the background shows.
    QFETCH(QByteArray, style);
    QFETCH(int, scale);
    QFETCH(QColor, colour);
    QFETCH(int, width);

    const int zoom = 3 + scale - 1;
    const double latitude = latitudeOf(256.0 * (1 << zoom) / 2 + 0.5, zoom);
    const QByteArray line = number(latitude) + ",-5%7C" + number(latitude) + ",5";
    const QImage map = drawn("center=0,0&zoom=3&size=100x100&scale=" + QByteArray::number(scale) +
                             "&path=" + style + (style.isEmpty() ? "" : "%7C") + line);
    const int row = 50 * scale; // its middle 0.5 below its top
    QCOMPARE(imagePoint(latitude, 0, 0, 0, zoom, map.size()).y(), row + 0.5);
    const QRgb expected = blended(backgroundColour(), colour);
    const int inside = (width - 1) / 2;
    const int outside = width / 2 + 2;
    for (const int offset : {0, -inside, inside})
        QVERIFY2(near(map.pixel(50 * scale, row + offset), expected, 4),
                 qPrintable(QStringLiteral("%1 at %2")
                                .arg(map.pixel(50 * scale, row + offset), 0, 16)
                                .arg(offset)));
    QCOMPARE(map.pixel(50 * scale, row - outside), backgroundColour());
    QCOMPARE(map.pixel(50 * scale, row + outside), backgroundColour());
    // Its end, 5 degrees east, and not beyond its round cap.
    const double end = imagePoint(latitude, 5, 0, 0, zoom, map.size()).x();
    QVERIFY(near(map.pixel(int(end) - 1, row), expected, 4));
    if (int(end) + width / 2 + 2 < map.width())
        QCOMPARE(map.pixel(int(end) + width / 2 + 2, row), backgroundColour());
}

void tst_MapDrawing::geodesic_data()
{
    QTest::addColumn<bool>("geodesic");
    QTest::addColumn<QByteArray>("fill");
    QTest::addColumn<bool>("third"); // on through 40 N on the prime meridian

    QTest::newRow("straight") << false << QByteArray() << false;
    QTest::newRow("geodesic") << true << QByteArray() << false;
    QTest::newRow("straight, filled") << false << QByteArray("fillcolor:0x00ff0080%7C") << true;
    QTest::newRow("straight through three points, not filled: left open")
        << false << QByteArray() << true;
}

void tst_MapDrawing::geodesic()
{
    // From 60 N 60 W to 60 N 60 E: the great circle runs over 73.9 N at the
    // prime meridian (atan(tan 60 / cos 60)), the straight line along 60 N.
    // Closed back through 40 N, the straight one is a polygon to fill, its
    // outline drawn all round, the edge from 40 N back to the start too.
    QFETCH(bool, geodesic);
    QFETCH(QByteArray, fill);
    QFETCH(bool, third);
    const QByteArray query = "center=60,0&zoom=2&size=400x400&path=color:0xff0000ff%7Cweight:6%7C" +
        fill + (geodesic ? "geodesic:true%7C" : "") + "60,-60%7C60,60" + (third ? "%7C40,0" : "");
    const QImage map = drawn(query);
    const double top = std::atan(std::tan(M_PI / 3) / std::cos(M_PI / 3)) * 180 / M_PI;
    const QPoint overTheTop = imagePoint(top, 0, 60, 0, 2, map.size()).toPoint();
    const QPoint alongTheParallel = imagePoint(60, 0, 60, 0, 2, map.size()).toPoint();
    const QPoint inside = imagePoint(52, 0, 60, 0, 2, map.size()).toPoint();
    const QPoint closingEdge =
        ((imagePoint(40, 0, 60, 0, 2, map.size()) + imagePoint(60, -60, 60, 0, 2, map.size())) / 2)
            .toPoint();
    const QRgb red = qRgb(255, 0, 0);
    QCOMPARE(near(map.pixel(overTheTop), red, 2), geodesic);
    QCOMPARE(near(map.pixel(alongTheParallel), red, 2), !geodesic);
    QCOMPARE(map.pixel(inside),
             fill.isEmpty() ? backgroundColour()
                            : blended(backgroundColour(), QColor(0, 255, 0, 128)));
    QVERIFY2(near(map.pixel(closingEdge), red, 2) == !fill.isEmpty(),
             qPrintable(QString::number(map.pixel(closingEdge), 16)));
}

// The plan works out a geodesic path's great circle once, and the drawing
// draws through the plan's points rather than working them out again: a
// course put in the plan's place is what the map shows.
void tst_MapDrawing::drawnThroughThePlannedCourse()
{
    FakeTileSource source;
    TileCache cache(&source);
    MapRenderer renderer(&cache, QString());
    const MapQuery query = parse("center=60,0&zoom=2&size=400x400&path=color:0xff0000ff%7Cweight:6"
                                 "%7Cgeodesic:true%7C60,-60%7C60,60");
    MapRenderer::Plan plan = renderer.plan(query);
    const QList<GeoPoint> course = pathCourse(query.paths.first());
    QVERIFY(course.size() > 40);
    const QList<GeoPoint> &planned = plan.query.paths.first().plannedCourse;
    QCOMPARE(planned.size(), course.size());
    for (qsizetype i = 0; i < course.size(); ++i) {
        QCOMPARE(planned.at(i).latitude, course.at(i).latitude);
        QCOMPARE(planned.at(i).longitude, course.at(i).longitude);
    }

    const double top = std::atan(std::tan(M_PI / 3) / std::cos(M_PI / 3)) * 180 / M_PI;
    const QPoint overTheTop = imagePoint(top, 0, 60, 0, 2, {400, 400}).toPoint();
    const QPoint alongTheParallel = imagePoint(60, 0, 60, 0, 2, {400, 400}).toPoint();
    const QRgb red = qRgb(255, 0, 0);
    const QImage asPlanned = drawMap(plan.query, plan.view, {}, QString());
    QVERIFY(near(asPlanned.pixel(overTheTop), red, 2));
    QVERIFY(!near(asPlanned.pixel(alongTheParallel), red, 2));
    plan.query.paths.first().plannedCourse = {{60, -60}, {60, 0}, {60, 60}};
    const QImage replanned = drawMap(plan.query, plan.view, {}, QString());
    QVERIFY(!near(replanned.pixel(overTheTop), red, 2));
    QVERIFY(near(replanned.pixel(alongTheParallel), red, 2));
}

// A map that waits for room in the budget keeps its planned courses, or,
// where they are many, lets them go and has them worked out again when it
// is drawn: either way, the same bytes as the map drawn at once.
void tst_MapDrawing::waitingMapsDrawnAsAtOnce_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("keptWhileWaiting");

    QTest::newRow("a great circle across the world: kept")
        << QByteArray("size=300x200&path=weight:3%7Cgeodesic:true%7C-30,-170%7C50,170%7C0,90")
        << true;
    QByteArray halfWorlds = "size=300x200&path=weight:2%7Ccolor:0xff000080%7Cgeodesic:true";
    for (int i = 0; i < 40; ++i)
        halfWorlds +=
            "%7C" + QByteArray::number(i % 5 - 2) + ',' + QByteArray::number((i * 179) % 360 - 180);
    QTest::newRow("forty half-world great circles: let go, worked out again")
        << halfWorlds << false;
}

void tst_MapDrawing::waitingMapsDrawnAsAtOnce()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, keptWhileWaiting);
    FakeTileSource source;
    TileCache cache(&source);
    MapRenderer atOnce(&cache, QString());
    const MapQuery map = parse(query);
    QCOMPARE(plannedCoursePoints(atOnce.plan(map).query) <= MapRenderer::maxWaitingCoursePoints,
             keptWhileWaiting);
    QByteArray alone;
    atOnce.render(map, &atOnce, [&](const MapRenderer::Result &r) { alone = r.image; });
    QTRY_VERIFY(!alone.isEmpty());

    // A budget of one map: the second waits while the first's tiles are held.
    FakeTileSource held;
    held.hold = true;
    TileCache heldCache(&held);
    MapRenderer renderer(&heldCache, QString(), atOnce.plan(map).pixels);
    QByteArray first, waited;
    renderer.render(map, &renderer, [&](const MapRenderer::Result &r) { first = r.image; });
    renderer.render(map, &renderer, [&](const MapRenderer::Result &r) { waited = r.image; });
    QTRY_COMPARE(held.fetches, 1);
    QCOMPARE(renderer.mapsWaiting(), 1);
    held.hold = false;
    held.release();
    QTRY_VERIFY(!first.isEmpty() && !waited.isEmpty());
    QCOMPARE(first, alone);
    QCOMPARE(waited, alone);
}

void tst_MapDrawing::pathOverItself_data()
{
    QTest::addColumn<QByteArray>("colour");
    QTest::addColumn<QColor>("expected");

    QTest::newRow("half-opaque blue") << QByteArray("0x0000ff80") << QColor(0, 0, 255, 128);
    QTest::newRow("opaque red") << QByteArray("0xff0000ff") << QColor(255, 0, 0);
}

void tst_MapDrawing::pathOverItself()
{
    // East along a row, back west over itself, then down and back: where
    // the line overlaps itself and at its bends it is the one colour, never
    // darker, and its round caps reach half its weight beyond its ends.
    QFETCH(QByteArray, colour);
    QFETCH(QColor, expected);
    const int zoom = 3;
    const double latitude = latitudeOf(256.0 * (1 << zoom) / 2 + 0.5, zoom);
    const QByteArray there = number(latitude) + ",5";
    const QByteArray back = number(latitude) + ",-5";
    const QImage map =
        drawn("center=0,0&zoom=3&size=100x100&path=color:" + colour + "%7Cweight:9%7C" + back +
              "%7C" + there + "%7C" + back + "%7C" + there + "%7C-3,5");
    const QRgb blend = blended(backgroundColour(), expected);
    const QPointF west = imagePoint(latitude, -5, 0, 0, zoom, map.size());
    const QPointF east = imagePoint(latitude, 5, 0, 0, zoom, map.size());
    const int row = int(west.y());
    for (const int x : {50, int(west.x()), int(east.x()) - 1})
        QVERIFY2(near(map.pixel(x, row), blend, 4),
                 qPrintable(QStringLiteral("%1 at %2").arg(map.pixel(x, row), 0, 16).arg(x)));
    // The caps: 4.5 pixels beyond each end, so 3 pixels out all covered.
    QVERIFY(near(map.pixel(int(west.x()) - 3, row), blend, 4));
    QVERIFY(near(map.pixel(int(east.x()) + 3, row), blend, 4));
    QCOMPARE(map.pixel(int(west.x()) - 7, row), backgroundColour());
    // The bend at the east end, where the last segment turns south, and
    // the line's edge beside it, which that segment covers less.
    QVERIFY(near(map.pixel(int(east.x()), row + 2), blend, 4));
    QVERIFY(near(map.pixel(int(east.x()) - 3, row - 4), blend, 4));
}

void tst_MapDrawing::pathUnderTheMarkers()
{
    // A thick green line through the head of a red pin: the head stays red.
    const QSize size(100, 100);
    const QPointF tip = imagePoint(0, 0, 0, 0, 3, size);
    const double headRow = tip.y() - 24.5; // the head's centre: 35 - 10.5 above the tip
    const double latitude = latitudeOf(256.0 * 8 / 2 - (tip.y() - headRow), 3);
    const QImage map = drawn("center=0,0&zoom=3&size=100x100&markers=color:red%7C0,0&path=color:"
                             "0x00ff00ff%7Cweight:12%7C" +
                             number(latitude) + ",-5%7C" + number(latitude) + ",5");
    QCOMPARE(map.pixel(int(tip.x()), int(headRow)), qRgb(0xea, 0x43, 0x35));
    QCOMPARE(map.pixel(int(tip.x()) + 20, int(headRow)), qRgb(0, 255, 0));
}

void tst_MapDrawing::pathAcrossTheAntimeridian()
{
    // From 170 E to 170 W the short way, over the antimeridian in the map's
    // middle; the long way would leave it and cross the other side.
    const QImage map =
        drawn("center=0,180&zoom=3&size=200x100&path=color:0xff0000ff%7Cweight:6%7C0,170%7C0,-170");
    QCOMPARE(map.pixel(100, 50), qRgb(255, 0, 0));
    QCOMPARE(map.pixel(60, 50), qRgb(255, 0, 0));
    QCOMPARE(map.pixel(140, 50), qRgb(255, 0, 0));
    QCOMPARE(map.pixel(100, 20), backgroundColour());

    // A map two worlds wide shows the line in each.
    const QImage wide =
        drawn("center=0,0&zoom=0&size=600x256&path=color:0xff0000ff%7Cweight:4%7C0,-10%7C0,10");
    for (const int world : {-1, 0, 1})
        QCOMPARE(wide.pixel(300 + 256 * world, 128), qRgb(255, 0, 0));
}

void tst_MapDrawing::renderCostCountsTheWork()
{
    const QByteArray map = "center=0,0&zoom=10&size=640x640";
    const auto cost = [](const QByteArray &query) {
        const MapQuery parsed = parse(query);
        return renderCost(parsed, viewFor(parsed));
    };
    QCOMPARE(cost(map), qint64(640) * 640);
    QCOMPARE(cost(map + "&scale=2"), qint64(1280) * 1280);
    QVERIFY(cost(map + "&markers=1,2") > cost(map));
    QVERIFY(cost(map + "&markers=1,2%7C3,4") > cost(map + "&markers=1,2"));
    QVERIFY(cost(map + "&path=0,-0.1%7C0,0.1") > cost(map));
    QVERIFY(cost(map + "&path=weight:20%7C0,-0.1%7C0,0.1") > cost(map + "&path=0,-0.1%7C0,0.1"));
    QVERIFY(cost(map + "&path=fillcolor:red%7C0,-0.1%7C0,0.1%7C0.1,0") >
            cost(map + "&path=0,-0.1%7C0,0.1%7C0.1,0") + 640 * 640 / 2);
    // A long line costs no more than the map's pixels a few times over.
    QVERIFY(cost(map + "&path=weight:64%7C0,-170%7C0,170") <= qint64(640) * 640 * 5);
}

void tst_MapDrawing::antimeridian_data()
{
    QTest::addColumn<double>("longitude");

    QTest::newRow("centred on 180") << 180.0;
    QTest::newRow("centred on -180") << -180.0;
}

void tst_MapDrawing::antimeridian()
{
    QFETCH(double, longitude);

    // At zoom 2 the world is four tiles wide: west of the antimeridian is
    // tile 3, east of it tile 0.
    FakeTileSource source;
    const QImage map = render(source, centre(10, longitude) + "&zoom=2&size=100x10");
    QCOMPARE(map.pixel(10, 5), tileColour({2, 3, 1}));
    QCOMPARE(map.pixel(48, 5), tileColour({2, 3, 1}));
    QCOMPARE(map.pixel(52, 5), tileColour({2, 0, 1}));
    QCOMPARE(map.pixel(90, 5), tileColour({2, 0, 1}));
}

void tst_MapDrawing::poles_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<bool>("north");

    QTest::newRow("Web Mercator's northern edge") << maxMercatorLatitude << true;
    QTest::newRow("the north pole") << 90.0 << true;
    QTest::newRow("beyond the edge, 87") << 87.0 << true;
    QTest::newRow("the south pole") << -90.0 << false;
}

void tst_MapDrawing::poles()
{
    QFETCH(double, latitude);
    QFETCH(bool, north);

    // The map centred on the world's edge: half of it lies beyond, plain.
    FakeTileSource source;
    const QImage map = render(source, centre(latitude, 10) + "&zoom=1&size=40x40");
    const int beyond = north ? 5 : 35;
    const int inside = north ? 35 : 5;
    QCOMPARE(map.pixel(20, beyond), backgroundColour());
    QCOMPARE(map.pixel(20, inside), tileColour({1, 1, north ? 0 : 1}));
    for (const TileId &tile : source.asked)
        QVERIFY(tile.y >= 0 && tile.y < 2);
}

void tst_MapDrawing::scaleTwo()
{
    // The same area at twice the pixels, from tiles one zoom deeper.
    FakeTileSource source;
    const QByteArray query = centre(-27.5724, 153.091) + "&zoom=12&size=171x165";
    const QImage single = render(source, query);
    const QImage doubled = render(source, query + "&scale=2");
    QCOMPARE(doubled.size(), QSize(342, 330));
    const TileId deeper = tileAt(-27.5724, 153.091, 13);
    QCOMPARE(doubled.pixel(171, 165), tileColour(deeper));
    QCOMPARE(single.pixel(85, 82), tileColour(tileAt(-27.5724, 153.091, 12)));
    for (const TileId &tile : source.asked)
        QVERIFY(tile.z == 12 || tile.z == 13);
}

void tst_MapDrawing::scaleTwoUpscalesWhereDeeperTilesAreMissing()
{
    // Zoom 19 at scale 2 wants zoom 20, which no source has.
    FakeTileSource source;
    const QImage map = render(source, centre(48.8581, 2.29469) + "&zoom=19&size=100x100&scale=2");
    QCOMPARE(map.size(), QSize(200, 200));
    QCOMPARE(map.pixel(100, 100), tileColour(tileAt(48.8581, 2.29469, 19)));

    // Only the zoom 5 tiles there: the zoom 6 ones are made from them.
    FakeTileSource partial;
    for (const TileId &tile : tilesAround(10, 20, 5, 1))
        partial.available.insert(tile);
    const QImage upscaled = render(partial, centre(10, 20) + "&zoom=5&size=64x64&scale=2");
    QCOMPARE(upscaled.pixel(64, 64), tileColour(tileAt(10, 20, 5)));
}

void tst_MapDrawing::missingTilesLeaveTheBackground()
{
    FakeTileSource source;
    const TileId middle = tileAt(10, 20, 8);
    source.available.insert(middle);
    const QImage map = render(source, centre(10, 20) + "&zoom=8&size=1000x1000");
    QCOMPARE(map.pixel(500, 500), tileColour(middle));
    QCOMPARE(map.pixel(0, 0), backgroundColour());
    QCOMPARE(map.pixel(999, 999), backgroundColour());
}

void tst_MapDrawing::noTileAtAll()
{
    FakeTileSource source;
    source.none = true;
    MapRenderer::Result result;
    render(source, centre(10, 20) + "&zoom=8&size=100x100", QString(), &result);
    QVERIFY(result.image.isEmpty());
    QCOMPARE(result.tilesDrawn, 0);
    QVERIFY(source.fetches >= 1);
}

void tst_MapDrawing::tilesAskedOnceEach()
{
    // The world at zoom 0 is one tile; a map 2048 wide shows it eight times.
    FakeTileSource source;
    const QImage map = render(source, "center=0,0&zoom=0&size=2048x100");
    QCOMPARE(source.asked.size(), 1);
    QCOMPARE(map.pixel(10, 50), tileColour({0, 0, 0}));
    QCOMPARE(map.pixel(10 + 256, 50), tileColour({0, 0, 0}));
    QCOMPARE(map.pixel(2040, 50), tileColour({0, 0, 0}));
}

void tst_MapDrawing::markerTip_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<QRgb>("colour");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");

    QTest::newRow("red on the centre")
        << QByteArray("color:red") << qRgb(0xea, 0x43, 0x35) << -27.5724 << 153.091;
    QTest::newRow("blue off the centre")
        << QByteArray("color:blue") << qRgb(0x42, 0x85, 0xf4) << -27.55 << 153.06;
    QTest::newRow("a 24-bit colour, north-east")
        << QByteArray("color:0x00FF7F") << qRgb(0x00, 0xff, 0x7f) << -27.56 << 153.12;
    QTest::newRow("the default colour")
        << QByteArray("size:normal") << qRgb(0xea, 0x43, 0x35) << -27.59 << 153.08;
}

void tst_MapDrawing::markerTip()
{
    QFETCH(QByteArray, style);
    QFETCH(QRgb, colour);
    QFETCH(double, latitude);
    QFETCH(double, longitude);

    FakeTileSource source;
    const QSize size(300, 240);
    const QImage map = render(source,
                              centre(-27.5724, 153.091) + "&zoom=12&size=300x240&markers=" + style +
                                  "%7C" + number(latitude) + ',' + number(longitude));
    const QPoint tip = tipPixel(latitude, longitude, -27.5724, 153.091, 12, size);
    // The pin in its colour just above its tip, the tile just below.
    QCOMPARE(map.pixel(tip + QPoint(0, -8)), colour);
    QCOMPARE(map.pixel(tip + QPoint(0, -24)), colour);
    QVERIFY(map.pixel(tip + QPoint(0, 3)) != colour);
    const QPoint below = tip + QPoint(0, 3);
    const QPointF centreWorld = worldPoint(-27.5724, 153.091, 12);
    const QPointF at =
        QPointF(std::floor(centreWorld.x() - 150), std::floor(centreWorld.y() - 120)) +
        QPointF(below) + QPointF(0.5, 0.5);
    QCOMPARE(map.pixel(below), tileColour({12, int(at.x() / 256), int(at.y() / 256)}));
    // Nothing but tiles well to the side.
    QVERIFY(map.pixel(tip + QPoint(20, -10)) != colour);
}

void tst_MapDrawing::markerAcrossTheAntimeridian()
{
    // Centred just west of the antimeridian, a pin just east of it stands
    // to the right, not a world away.
    FakeTileSource source;
    const QSize size(200, 100);
    const QImage map =
        render(source, centre(0, 179.9) + "&zoom=8&size=200x100&markers=color:blue%7C0,-179.9");
    const QPoint tip = tipPixel(0, 180.1, 0, 179.9, 8, size);
    QVERIFY(tip.x() > 100 && tip.x() < 200);
    QCOMPARE(map.pixel(tip + QPoint(0, -8)), qRgb(0x42, 0x85, 0xf4));
}

void tst_MapDrawing::labels_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<int>("lightPixels");
    QTest::addColumn<int>("darkPixels");

    // Light letters on a red head, dark ones on a yellow head; the small
    // sizes carry no label.
    QTest::newRow("Y on red, normal") << QByteArray("color:red%7Clabel:Y") << 10 << 0;
    QTest::newRow("5 on yellow, mid") << QByteArray("color:yellow%7Clabel:5%7Csize:mid") << 0 << 6;
    QTest::newRow("no label") << QByteArray("color:red") << 0 << 0;
    QTest::newRow("small, no label drawn")
        << QByteArray("color:red%7Clabel:Y%7Csize:small") << 0 << 0;
    QTest::newRow("tiny, no label drawn")
        << QByteArray("color:red%7Clabel:Y%7Csize:tiny") << 0 << 0;
}

void tst_MapDrawing::labels()
{
    QFETCH(QByteArray, style);
    QFETCH(int, lightPixels);
    QFETCH(int, darkPixels);

    FakeTileSource source;
    const QImage map =
        render(source, "center=10,20&zoom=5&size=100x100&markers=" + style + "%7C10,20");
    const QPoint tip = tipPixel(10, 20, 10, 20, 5, QSize(100, 100));
    int light = 0;
    int dark = 0;
    for (int y = tip.y() - 36; y < tip.y() - 12; ++y) {
        for (int x = tip.x() - 6; x <= tip.x() + 6; ++x) {
            const QRgb pixel = map.pixel(x, y);
            light += qRed(pixel) > 220 && qGreen(pixel) > 220 && qBlue(pixel) > 220;
            dark += qRed(pixel) < 60 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
        }
    }
    if (lightPixels == 0)
        QCOMPARE(light, 0);
    else
        QVERIFY2(light >= lightPixels, qPrintable(QString::number(light)));
    if (darkPixels == 0)
        QCOMPARE(dark, 0);
    else
        QVERIFY2(dark >= darkPixels, qPrintable(QString::number(dark)));
}

void tst_MapDrawing::fittedView_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<double>("latitude"); // the point the map centres on, but for
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("lift"); // pixels north of it: half a pin's height

    // A normal pin is 21 pixels wide and 35 high; 8 pixels of margin all
    // round. 20 degrees of longitude are 14.2 pixels at zoom 0: 228 at zoom
    // 4 and the pins' halves and margins fit into 300, 455 at zoom 5 do not.
    QTest::newRow("two pins 20 degrees apart, 300 wide")
        << QByteArray("size=300x200&markers=0,-10%7C0,10") << 4 << 0.0 << 0.0 << 17.5;
    // 10 degrees of latitude from the equator are 7.15 pixels at zoom 0:
    // 28.6 at zoom 2 with one pin's 35 and the margins fit into 100 (79.6),
    // 57.2 at zoom 3 do not (108.2).
    QTest::newRow("two pins 10 degrees apart, 100 high")
        << QByteArray("size=300x100&markers=0,0&markers=color:blue%7C10,0") << 2
        << latitudeOf((worldPoint(0, 0, 0).y() + worldPoint(10, 0, 0).y()) / 2, 0) << 0.0 << 17.5;
    QTest::newRow("a lone pin: the cap") << QByteArray("size=300x200&markers=48.8581,2.29469")
                                         << maxFittedZoom << 48.8581 << 2.29469 << 17.5;
    QTest::newRow("a lone small pin: half a small pin's height")
        << QByteArray("size=300x200&markers=size:small%7C48.8581,2.29469") << maxFittedZoom
        << 48.8581 << 2.29469 << 8.5;
    // Around a given centre the farther pin decides: 10 degrees are 7.1
    // pixels at zoom 0, 114 at zoom 4, and with its half and the margin
    // within the 150 of the half width.
    QTest::newRow("a centre given, the zoom fitted around it")
        << QByteArray("center=0,0&size=300x200&markers=0,10") << 4 << 0.0 << 0.0 << 0.0;
    QTest::newRow("a zoom given, the centre between the pins")
        << QByteArray("zoom=2&size=300x200&markers=0,-10%7C0,30") << 2 << 0.0 << 10.0 << 17.5;
    // A path's points and half its line: 20 degrees are 227.6 pixels at
    // zoom 4, with 4 of line and the margins within 300, 455 at zoom 5 not.
    QTest::newRow("a path alone") << QByteArray("size=300x200&path=weight:4%7C0,-10%7C0,10") << 4
                                  << 0.0 << 0.0 << 0.0;
    // 40 degrees across (28.4 pixels at zoom 0) and 20 up (14.5): 113.8 and
    // 58.1 at zoom 2 fit 200 with the margins, 227.6 at zoom 3 does not.
    QTest::newRow("visible locations alone")
        << QByteArray("size=200x200&visible=0,0%7C20,40") << 2
        << latitudeOf((worldPoint(0, 0, 0).y() + worldPoint(20, 40, 0).y()) / 2, 0) << 20.0 << 0.0;
    // Worked out by hand at zoom 3: the box from the pin's left edge
    // (10.5 left of 0,0) to the path's end and half its line (40 E, 3
    // right), from the pin's head (35 above 0,0) down to 30 S.
    QTest::newRow("a pin, a path and a visible location together")
        << QByteArray("size=400x300&markers=0,0&path=weight:6%7C0,0%7C0,40&visible=-30,0") << 3
        << latitudeOf(137.002873, 0) << longitudeOf(141.753472, 0) << 0.0;
    QTest::newRow("a centre given, a path fitted around it")
        << QByteArray("center=0,0&size=300x200&path=0,0%7C0,20") << 3 << 0.0 << 0.0 << 0.0;
    QTest::newRow("a centre given, visible locations fitted around it")
        << QByteArray("center=0,0&size=300x200&visible=0,-20%7C0,10") << 3 << 0.0 << 0.0 << 0.0;
    QTest::newRow("a short path: deeper than a lone pin's cap")
        << QByteArray("size=300x200&path=weight:2%7C48.8581,2.295%7C48.8581,2.296") << 18 << 48.8581
        << 2.2955 << 0.0;
    QTest::newRow("pins too far apart for the map: zoom 0")
        << QByteArray("size=40x40&markers=60,-170%7C-60,170") << 0 << 0.0 << 0.0 << 17.5;
}

void tst_MapDrawing::fittedView()
{
    QFETCH(QByteArray, query);
    QFETCH(int, zoom);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(double, lift);

    const MapQuery map = parse(query);
    const MapView view = viewFor(map);
    QCOMPARE(view.zoom, zoom);
    const QPointF expected = worldPoint(latitude, longitude, zoom) - QPointF(0, lift);
    QVERIFY2(std::abs(view.centre.x() - expected.x()) < 0.01 &&
                 std::abs(view.centre.y() - expected.y()) < 0.01,
             qPrintable(QStringLiteral("%1,%2 instead of %3,%4")
                            .arg(view.centre.x())
                            .arg(view.centre.y())
                            .arg(expected.x())
                            .arg(expected.y())));
    const double centreLatitude = latitudeOf(expected.y(), zoom);
    const double centreLongitude = longitude;

    // Every pin shows whole: its colour above its tip.
    FakeTileSource source;
    const QImage image = render(source, query);
    if (zoom == 0)
        return;
    for (const MarkerGroup &group : map.markers) {
        for (const GeoPoint &location : group.locations) {
            const QPoint tip = tipPixel(location.latitude, location.longitude, centreLatitude,
                                        centreLongitude, zoom, map.size);
            QVERIFY(QRect(QPoint(0, 0), map.size).contains(tip));
            QCOMPARE(image.pixel(tip + QPoint(0, -8)), group.colour.rgb());
        }
    }
}

void tst_MapDrawing::attribution()
{
    FakeTileSource source;
    const QByteArray query = "center=10,20&zoom=5&size=300x100";
    const QString text = QStringLiteral("© OpenStreetMap contributors");
    const QImage plain = render(source, query);
    const QImage marked = render(source, query, text);
    const QImage doubled = render(source, query + "&scale=2", text);

    // A light box with dark letters at the bottom right, nothing elsewhere.
    const QRgb tile = plain.pixel(299, 99);
    QVERIFY(marked.pixel(299, 99) != tile);
    QCOMPARE(marked.pixel(5, 5), plain.pixel(5, 5));
    QCOMPARE(marked.pixel(5, 95), plain.pixel(5, 95));
    int letters = 0;
    for (int y = 80; y < 100; ++y) {
        for (int x = 150; x < 300; ++x)
            letters += qGray(marked.pixel(x, y)) < 110;
    }
    QVERIFY2(letters > 40, qPrintable(QString::number(letters)));

    // At scale 2 the box is twice as tall.
    const auto boxHeight = [](const QImage &image, const QRgb background) {
        int rows = 0;
        while (rows < image.height() &&
               image.pixel(image.width() - 1, image.height() - 1 - rows) != background)
            ++rows;
        return rows;
    };
    const int single = boxHeight(marked, tile);
    const int twice = boxHeight(doubled, render(source, query + "&scale=2").pixel(599, 199));
    QVERIFY2(single >= 10 && std::abs(twice - 2 * single) <= 2,
             qPrintable(QStringLiteral("%1 %2").arg(single).arg(twice)));
}

void tst_MapDrawing::jpeg()
{
    FakeTileSource source;
    TileCache cache(&source);
    MapRenderer renderer(&cache, QString());
    QByteArray bytes;
    renderer.render(parse("center=10,20&zoom=5&size=120x80&format=jpg"), &renderer,
                    [&](const MapRenderer::Result &result) { bytes = result.image; });
    QTRY_VERIFY(!bytes.isEmpty());
    QVERIFY(bytes.startsWith("\xff\xd8\xff"));
    const QImage image = QImage::fromData(bytes, "JPEG");
    QCOMPARE(image.size(), QSize(120, 80));
    QVERIFY(near(image.pixel(60, 40), tileColour(tileAt(10, 20, 5))));
}

void tst_MapDrawing::warmMapsComeFromMemory()
{
    FakeTileSource source;
    TileCache cache(&source, 4 * 256 * 1024);
    MapRenderer renderer(&cache, QString());
    int maps = 0;
    const MapQuery query = parse("center=10,20&zoom=5&size=100x100");
    for (int round = 0; round < 3; ++round) {
        renderer.render(query, &renderer, [&](const MapRenderer::Result &) { ++maps; });
        QTRY_COMPARE(maps, round + 1);
    }
    // The tiles were fetched once; the cache holds no more than its bound.
    QCOMPARE(source.fetches, 1);
    QVERIFY(cache.bytesHeld() <= 4 * 256);
    renderer.render(parse("center=60,100&zoom=9&size=600x600"), &renderer,
                    [&](const MapRenderer::Result &) { ++maps; });
    QTRY_COMPARE(maps, 4);
    QVERIFY(cache.bytesHeld() <= 4 * 256);
}

void tst_MapDrawing::tilesOnTheirWayAskedOnce()
{
    // Three maps of one place at once, while its tiles are being fetched:
    // the source is asked once, and the map whose client has gone still
    // leaves its tiles to the others.
    FakeTileSource source;
    source.hold = true;
    TileCache cache(&source);
    MapRenderer renderer(&cache, QString());
    const MapQuery query = parse("center=10,20&zoom=5&size=300x300");
    int maps = 0;
    auto *gone = new QObject;
    renderer.render(query, gone, [&](const MapRenderer::Result &) { maps += 100; });
    renderer.render(query, &renderer,
                    [&](const MapRenderer::Result &r) { maps += !r.image.isEmpty(); });
    renderer.render(query, &renderer,
                    [&](const MapRenderer::Result &r) { maps += !r.image.isEmpty(); });
    QTRY_COMPARE(source.fetches, 1);
    delete gone;
    source.release();
    QTRY_COMPARE(maps, 2);
    QCOMPARE(source.fetches, 1);
    QTRY_COMPARE(renderer.pixelsInFlight(), 0);
}

QTEST_MAIN(tst_MapDrawing)
#include "tst_mapdrawing.moc"
