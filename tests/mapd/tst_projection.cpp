// The projection on its own, without tiles or drawing: where a map stands
// in the world, how a map without a centre or zoom is fitted around what it
// shows, the tiles a view covers, and the course of a path.
#include "mapdtestsupport.h"
#include "render/projection.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

double latitudeOf(double worldY, int zoom)
{
    const double side = 256.0 * double(1 << zoom);
    return std::atan(std::sinh(M_PI * (1 - 2 * worldY / side))) * 180 / M_PI;
}

// The angle between two points of the sphere, in degrees.
double degreesApart(const GeoPoint &a, const GeoPoint &b)
{
    const double la = a.latitude * M_PI / 180, lb = b.latitude * M_PI / 180;
    const double dl = (b.longitude - a.longitude) * M_PI / 180;
    const double sine = std::sin((lb - la) / 2), across = std::sin(dl / 2);
    return 2 * std::asin(std::sqrt(sine * sine + std::cos(la) * std::cos(lb) * across * across)) *
        180 / M_PI;
}

} // namespace

class tst_Projection : public QObject {
    Q_OBJECT

private slots:
    void worldPixel_data();
    void worldPixel();
    void givenView_data();
    void givenView();
    void originIsFloored();
    void tilesExactlyCovered_data();
    void tilesExactlyCovered();
    void fittedZoom_data();
    void fittedZoom();
    void fittedGeodesicPath();
    void pathCourse_data();
    void pathCourse();
};

void tst_Projection::worldPixel_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QPointF>("expected");

    QTest::newRow("0,0 at zoom 0: the world's middle") << 0.0 << 0.0 << 0 << QPointF(128, 128);
    QTest::newRow("0,0 at zoom 3") << 0.0 << 0.0 << 3 << QPointF(1024, 1024);
    QTest::newRow("the antimeridian from the west") << 0.0 << -180.0 << 1 << QPointF(0, 256);
    QTest::newRow("the antimeridian from the east") << 0.0 << 180.0 << 1 << QPointF(512, 256);
    QTest::newRow("Web Mercator's northern edge")
        << maxMercatorLatitude << 0.0 << 0 << QPointF(128, 0);
    QTest::newRow("the north pole: on the edge") << 90.0 << 0.0 << 0 << QPointF(128, 0);
    QTest::newRow("the south pole: on the edge") << -90.0 << 0.0 << 0 << QPointF(128, 256);
    QTest::newRow("Paris at zoom 15")
        << 48.8581 << 2.29469 << 15 << worldPoint(48.8581, 2.29469, 15);
    QTest::newRow("Wellington at zoom 9")
        << -41.2865 << 174.7762 << 9 << worldPoint(-41.2865, 174.7762, 9);
}

void tst_Projection::worldPixel()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(int, zoom);
    QFETCH(QPointF, expected);
    const QPointF pixel = ::worldPixel({latitude, longitude}, zoom);
    QVERIFY2(std::abs(pixel.x() - expected.x()) < 1e-6 && std::abs(pixel.y() - expected.y()) < 1e-6,
             qPrintable(QStringLiteral("%1,%2 instead of %3,%4")
                            .arg(pixel.x(), 0, 'f', 9)
                            .arg(pixel.y(), 0, 'f', 9)
                            .arg(expected.x(), 0, 'f', 9)
                            .arg(expected.y(), 0, 'f', 9)));
}

void tst_Projection::givenView_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("maxTileZoom");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<int>("tileZoom");
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<QPointF>("centre");

    QTest::newRow("a centre and a zoom") << QByteArray("center=10,20&zoom=5&size=300x200") << 19
                                         << 5 << 5 << QSize(300, 200) << worldPoint(10, 20, 5);
    QTest::newRow("scale 2: one zoom deeper, twice the pixels")
        << QByteArray("center=10,20&zoom=5&size=300x200&scale=2") << 19 << 6 << 6 << QSize(600, 400)
        << worldPoint(10, 20, 6);
    QTest::newRow("a source shallower than the zoom: its deepest tiles")
        << QByteArray("center=10,20&zoom=12&size=100x100") << 9 << 12 << 9 << QSize(100, 100)
        << worldPoint(10, 20, 12);
    QTest::newRow("scale 2 at the source's deepest zoom")
        << QByteArray("center=10,20&zoom=19&size=100x100&scale=2") << 19 << 20 << 19
        << QSize(200, 200) << worldPoint(10, 20, 20);
    QTest::newRow("markers do not move a given view")
        << QByteArray("center=10,20&zoom=3&size=100x100&markers=-60,-100") << 19 << 3 << 3
        << QSize(100, 100) << worldPoint(10, 20, 3);
}

void tst_Projection::givenView()
{
    QFETCH(QByteArray, query);
    QFETCH(int, maxTileZoom);
    QFETCH(int, zoom);
    QFETCH(int, tileZoom);
    QFETCH(QSize, pixels);
    QFETCH(QPointF, centre);
    const MapView view = viewFor(parse(query), maxTileZoom);
    QCOMPARE(view.zoom, zoom);
    QCOMPARE(view.tileZoom, tileZoom);
    QCOMPARE(view.pixels, pixels);
    QVERIFY(std::abs(view.centre.x() - centre.x()) < 1e-6);
    QVERIFY(std::abs(view.centre.y() - centre.y()) < 1e-6);
}

// The image's corner is the centre less half the size, floored: rounded,
// a centre three quarters into a pixel would move the whole map by one.
void tst_Projection::originIsFloored()
{
    MapView view;
    view.zoom = view.tileZoom = 4;
    view.pixels = QSize(101, 100);
    view.centre = QPointF(1000.75, 2000.75);
    QCOMPARE(origin(view), QPoint(950, 1950));
    view.centre = QPointF(1000.25, 2000.25);
    QCOMPARE(origin(view), QPoint(949, 1950));
}

void tst_Projection::tilesExactlyCovered_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("maxTileZoom");
    QTest::addColumn<QList<TileId>>("tiles");

    QTest::newRow("edges on seams: the four middle tiles of zoom 2")
        << QByteArray("center=0,0&zoom=2&size=512x512") << 19
        << QList<TileId>{{2, 1, 1}, {2, 2, 1}, {2, 1, 2}, {2, 2, 2}};
    QTest::newRow("a 256-pixel map on the corner of four tiles")
        << QByteArray("center=0,0&zoom=1&size=256x256") << 19
        << QList<TileId>{{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    QTest::newRow("the world at zoom 0, exactly")
        << QByteArray("center=0,0&zoom=0&size=256x256") << 19 << QList<TileId>{{0, 0, 0}};
    QTest::newRow("scale 2 at the source's deepest zoom: its tiles, enlarged")
        << QByteArray("center=0,0&zoom=2&size=512x512&scale=2") << 2
        << QList<TileId>{{2, 1, 1}, {2, 2, 1}, {2, 1, 2}, {2, 2, 2}};
    QTest::newRow("a source two zooms short")
        << QByteArray("center=0,0&zoom=3&size=512x512") << 1
        << QList<TileId>{{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    QTest::newRow("zoom 21 from a source of zoom 19: its deepest tiles, enlarged")
        << QByteArray("center=0,0&zoom=21&size=512x512") << 19
        << QList<TileId>{{19, 262143, 262143},
                         {19, 262144, 262143},
                         {19, 262143, 262144},
                         {19, 262144, 262144}};
    QTest::newRow("zoom 21 at scale 2 from a source of zoom 22: tiles of zoom 22")
        << QByteArray("center=0,0&zoom=21&size=256x256&scale=2") << 22
        << QList<TileId>{{22, 2097151, 2097151},
                         {22, 2097152, 2097151},
                         {22, 2097151, 2097152},
                         {22, 2097152, 2097152}};
    // Centred on 180 at zoom 1: the west half is column 1, the east half
    // column 2, which is the world's column 0 again.
    QTest::newRow("across the antimeridian: columns wrapped")
        << QByteArray("center=0,180&zoom=1&size=256x10") << 19
        << QList<TileId>{{1, 1, 0}, {1, 0, 0}, {1, 1, 1}, {1, 0, 1}};
    QTest::newRow("wider than the world: each column once")
        << QByteArray("center=0,0&zoom=0&size=600x256") << 19 << QList<TileId>{{0, 0, 0}};
    QTest::newRow("on the northern edge: no row beyond it")
        << QByteArray("center=85.0511287798066,0&zoom=1&size=40x40") << 19
        << QList<TileId>{{1, 0, 0}, {1, 1, 0}};
    QTest::newRow("on the southern edge: no row beyond it")
        << QByteArray("center=-85.0511287798066,0&zoom=1&size=40x40") << 19
        << QList<TileId>{{1, 0, 1}, {1, 1, 1}};
}

void tst_Projection::tilesExactlyCovered()
{
    QFETCH(QByteArray, query);
    QFETCH(int, maxTileZoom);
    QFETCH(QList<TileId>, tiles);

    const MapQuery map = parse(query);
    QList<TileId> asked = tilesFor(viewFor(map, maxTileZoom));
    const auto order = [](const TileId &a, const TileId &b) {
        return std::tie(a.z, a.y, a.x) < std::tie(b.z, b.y, b.x);
    };
    std::sort(asked.begin(), asked.end(), order);
    std::sort(tiles.begin(), tiles.end(), order);
    QCOMPARE(asked, tiles);
}

void tst_Projection::fittedZoom_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("zoom");

    // Around a given centre each side needs its own room: a pin reaches
    // 10.5 pixels to either side of its tip and 35 above it, a path half its
    // line all round, and 8 pixels of margin are kept to every edge. 12
    // degrees of longitude are 136.5 pixels at zoom 4: the pin's half and
    // the margin pass the 150 of the half width (155), at zoom 3 (68.3) not;
    // without the margin (147) it would fit at zoom 4.
    QTest::newRow("a centre given, a pin 12 degrees east: the right margin decides")
        << QByteArray("center=0,0&size=300x200&markers=0,12") << 3;
    QTest::newRow("a centre given, a pin 12 degrees west: the left margin decides")
        << QByteArray("center=0,0&size=300x200&markers=0,-12") << 3;
    QTest::newRow("a centre given, a pin 11 degrees east: fits at zoom 4")
        << QByteArray("center=0,0&size=300x200&markers=0,11") << 4;
    // 1 degree of latitude from the equator is 0.711 pixels at zoom 0: 5.7
    // at zoom 3, and with the pin's 35 and the margin within the 50 of the
    // half height (48.7); 11.4 at zoom 4 are not (54.4). The tip alone would
    // fit at zoom 5 (30.8).
    QTest::newRow("a centre given, a pin north of it: its head decides")
        << QByteArray("center=0,0&size=300x100&markers=1,0") << 3;
    QTest::newRow("a centre given, a pin south of it: its tip decides")
        << QByteArray("center=0,0&size=300x100&markers=-1,0") << 5;
    // A small pin is 17 high: 22.8 at zoom 5 with it and the margin, 47.8.
    QTest::newRow("a centre given, a small pin north of it: its own height")
        << QByteArray("center=0,0&size=300x100&markers=size:small%7C1,0") << 5;
    // 10 degrees are 113.8 pixels at zoom 4: with 10 of half a 20-pixel
    // line and the margin, 131.8 within 150; at zoom 5 not.
    QTest::newRow("a centre given, a thick path east of it")
        << QByteArray("center=0,0&size=300x200&path=weight:20%7C0,0%7C0,10") << 4;
    QTest::newRow("a centre given, a thick path just too far east")
        << QByteArray("center=0,0&size=300x200&path=weight:20%7C0,0%7C0,11.7") << 3;
    QTest::newRow("a centre given, nothing fits: zoom 0")
        << QByteArray("center=0,0&size=40x40&markers=0,170") << 0;
}

void tst_Projection::fittedZoom()
{
    QFETCH(QByteArray, query);
    QFETCH(int, zoom);
    const MapQuery map = parse(query);
    QCOMPARE(viewFor(map).zoom, zoom);
}

void tst_Projection::fittedGeodesicPath()
{
    // The great circle from 60 N 60 W to 60 N 60 E reaches 73.9 N: the map is
    // fitted and centred on that, not on its two points.
    const MapQuery map = parse("size=400x400&path=geodesic:true%7Cweight:2%7C60,-60%7C60,60");
    const MapView view = viewFor(map);
    const double top = std::atan(std::tan(M_PI / 3) / std::cos(M_PI / 3)) * 180 / M_PI;
    const double middle =
        (worldPoint(top, 0, view.zoom).y() + worldPoint(60, 0, view.zoom).y()) / 2;
    QVERIFY2(std::abs(view.centre.y() - middle) < 0.5,
             qPrintable(QStringLiteral("%1 instead of %2").arg(view.centre.y()).arg(middle)));
    // 120 degrees across are 341 pixels at zoom 2, with the line and the
    // margins within 400; 683 at zoom 3 are not.
    QCOMPARE(view.zoom, 2);
}

void tst_Projection::pathCourse_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<double>("west"); // the course's longitudes stay within these
    QTest::addColumn<double>("east");
    QTest::addColumn<double>("north"); // its northernmost latitude
    QTest::addColumn<double>("step"); // the longest step between two points, in degrees

    const double over = std::atan(std::tan(M_PI / 3) / std::cos(M_PI / 3)) * 180 / M_PI;
    QTest::newRow("straight: its own points")
        << QByteArray("60,-60%7C60,60") << -60.0 << 60.0 << 60.0 << 60.0;
    QTest::newRow("geodesic: over the top of its great circle")
        << QByteArray("geodesic:true%7C60,-60%7C60,60") << -60.0 << 60.0 << over << 1.0;
    QTest::newRow("straight across the antimeridian: the short way")
        << QByteArray("10,170%7C10,-170") << 170.0 << 190.0 << 10.0 << 20.0;
    // The great circle from 10 N 170 E to 10 N 170 W runs over 180, a
    // little north of 10 N; its points' longitudes go on past 180 rather
    // than jump back to -180, which would draw it across the whole map.
    QTest::newRow("geodesic across the antimeridian: the short way")
        << QByteArray("geodesic:true%7C10,170%7C10,-170") << 170.0 << 190.0 << 10.2 << 1.0;
    QTest::newRow("geodesic across the antimeridian westwards")
        << QByteArray("geodesic:true%7C-20,-175%7C-25,160") << -200.0 << -175.0 << -20.0 << 1.0;
    QTest::newRow("geodesic across the antimeridian and back")
        << QByteArray("geodesic:true%7C0,170%7C0,-170%7C5,175") << 170.0 << 190.0 << 5.0 << 1.0;
}

void tst_Projection::pathCourse()
{
    QFETCH(QByteArray, path);
    QFETCH(double, west);
    QFETCH(double, east);
    QFETCH(double, north);
    QFETCH(double, step);
    const MapQuery map = parse("size=100x100&path=" + path);
    QCOMPARE(map.paths.size(), 1);
    const QList<GeoPoint> course = ::pathCourse(map.paths.first());
    QVERIFY(course.size() >= map.paths.first().points.size());
    double northernmost = -90;
    for (qsizetype i = 0; i < course.size(); ++i) {
        const GeoPoint &point = course.at(i);
        QVERIFY2(point.longitude >= west - 1e-9 && point.longitude <= east + 1e-9,
                 qPrintable(QStringLiteral("point %1 at %2").arg(i).arg(point.longitude)));
        northernmost = std::max(northernmost, point.latitude);
        if (i > 0) {
            const double apart = degreesApart(course.at(i - 1), point);
            QVERIFY2(apart <= step + 1e-6,
                     qPrintable(QStringLiteral("%1 degrees before point %2").arg(apart).arg(i)));
            // Unwrapped: no step jumps the world.
            QVERIFY(std::abs(point.longitude - course.at(i - 1).longitude) < 180);
        }
    }
    QVERIFY2(std::abs(northernmost - north) < 0.05, qPrintable(QString::number(northernmost)));
}

QTEST_MAIN(tst_Projection)
#include "tst_projection.moc"
