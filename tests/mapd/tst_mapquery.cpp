// The query parser alone: every parameter's good and bad forms.
#include "query.h"

#include <QTest>
#include <QUrlQuery>

Q_DECLARE_METATYPE(MarkerSize)
Q_DECLARE_METATYPE(ImageFormat)

namespace {

// The query as it comes on the wire, decoded the way Qt HttpServer hands
// it over.
QUrlQuery wire(const QByteArray &encoded)
{
    return QUrlQuery(QUrl::fromEncoded("/maps/api/staticmap?" + encoded));
}

QByteArray manyLocations(int count)
{
    QByteArray value = "markers=color:blue";
    for (int i = 0; i < count; ++i)
        value += "%7C1," + QByteArray::number(i % 100);
    return value;
}

} // namespace

class tst_MapQuery : public QObject {
    Q_OBJECT

private slots:
    void goodQuery_data();
    void goodQuery();
    void optionalParametersAccepted_data();
    void optionalParametersAccepted();
    void markers_data();
    void markers();
    void badQuery_data();
    void badQuery();
};

void tst_MapQuery::goodQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("hasCentre");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("zoom"); // -1: none
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("scale");
    QTest::addColumn<ImageFormat>("format");

    const QByteArray window = "center=-27.5724,153.091&zoom=12&size=171x165&maptype=mobile"
                              "&markers=color:red%7Clabel:Y%7C-27.5724,153.091&sensor=false";
    QTest::newRow("the window program's query, pipes encoded")
        << window << true << -27.5724 << 153.091 << 12 << QSize(171, 165) << 1 << ImageFormat::Png;
    QTest::newRow("pipes raw")
        << QByteArray("center=-27.5724,153.091&zoom=12&size=171x165&markers=color:red|label:Y|"
                      "-27.5724,153.091")
        << true << -27.5724 << 153.091 << 12 << QSize(171, 165) << 1 << ImageFormat::Png;
    QTest::newRow("comma encoded") << QByteArray("center=1.5%2C2.5&zoom=3&size=10x20") << true
                                   << 1.5 << 2.5 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("exponent notation, as the window writes tiny values")
        << QByteArray("center=5e-05,-1.23457e-05&zoom=1&size=10x10") << true << 5e-05
        << -1.23457e-05 << 1 << QSize(10, 10) << 1 << ImageFormat::Png;
    QTest::newRow("spaces around the numbers")
        << QByteArray("center=%201.5%20,%202.5&zoom=3&size=10x20") << true << 1.5 << 2.5 << 3
        << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("whole numbers and a plus sign")
        << QByteArray("center=45,%2B7&zoom=1&size=10x10") << true << 45.0 << 7.0 << 1
        << QSize(10, 10) << 1 << ImageFormat::Png;
    QTest::newRow("the corners of the world")
        << QByteArray("center=-90,180&zoom=0&size=1x1") << true << -90.0 << 180.0 << 0
        << QSize(1, 1) << 1 << ImageFormat::Png;
    QTest::newRow("the deepest zoom, the largest size")
        << QByteArray("center=90,-180&zoom=19&size=2048x2048") << true << 90.0 << -180.0 << 19
        << QSize(2048, 2048) << 1 << ImageFormat::Png;
    QTest::newRow("scale 2") << QByteArray("center=1,2&zoom=3&size=10x20&scale=2") << true << 1.0
                             << 2.0 << 3 << QSize(10, 20) << 2 << ImageFormat::Png;
    QTest::newRow("scale 1") << QByteArray("center=1,2&zoom=3&size=10x20&scale=1") << true << 1.0
                             << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("jpg") << QByteArray("center=1,2&zoom=3&size=10x20&format=jpg") << true << 1.0
                         << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Jpeg;
    QTest::newRow("jpg-baseline") << QByteArray("center=1,2&zoom=3&size=10x20&format=jpg-baseline")
                                  << true << 1.0 << 2.0 << 3 << QSize(10, 20) << 1
                                  << ImageFormat::Jpeg;
    QTest::newRow("png named") << QByteArray("center=1,2&zoom=3&size=10x20&format=png") << true
                               << 1.0 << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("png8") << QByteArray("center=1,2&zoom=3&size=10x20&format=png8") << true << 1.0
                          << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("png32") << QByteArray("center=1,2&zoom=3&size=10x20&format=png32") << true << 1.0
                           << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("center given twice: the first counts")
        << QByteArray("center=1,2&center=3,4&zoom=3&size=10x20") << true << 1.0 << 2.0 << 3
        << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("zoom, size, scale and format given twice: the first counts")
        << QByteArray("center=1,2&zoom=3&zoom=x&size=10x20&size=0x0&scale=2&scale=9"
                      "&format=jpg&format=gif")
        << true << 1.0 << 2.0 << 3 << QSize(10, 20) << 2 << ImageFormat::Jpeg;
    QTest::newRow("markers without center or zoom: a fitted map")
        << QByteArray("size=100x100&markers=1,2%7C3,4") << false << 0.0 << 0.0 << -1
        << QSize(100, 100) << 1 << ImageFormat::Png;
    QTest::newRow("markers and a zoom, no center")
        << QByteArray("zoom=5&size=100x100&markers=1,2") << false << 0.0 << 0.0 << 5
        << QSize(100, 100) << 1 << ImageFormat::Png;
    QTest::newRow("markers and a center, no zoom")
        << QByteArray("center=1,2&size=100x100&markers=1,2") << true << 1.0 << 2.0 << -1
        << QSize(100, 100) << 1 << ImageFormat::Png;
    QTest::newRow("parameters Google knows and the service does not")
        << QByteArray("center=1,2&zoom=3&size=10x20&style=feature:road&visible=1,2&path=1,2")
        << true << 1.0 << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
}

void tst_MapQuery::goodQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, hasCentre);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(int, zoom);
    QFETCH(QSize, size);
    QFETCH(int, scale);
    QFETCH(ImageFormat, format);

    const std::variant<MapQuery, QString> result = parseMapQuery(wire(query));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.centre.has_value(), hasCentre);
    if (hasCentre) {
        QCOMPARE(map.centre->latitude, latitude);
        QCOMPARE(map.centre->longitude, longitude);
    }
    QCOMPARE(map.zoom.value_or(-1), zoom);
    QCOMPARE(map.size, size);
    QCOMPARE(map.scale, scale);
    QCOMPARE(map.format, format);
}

void tst_MapQuery::optionalParametersAccepted_data()
{
    QTest::addColumn<QByteArray>("parameter");

    for (const char *maptype : {"roadmap", "satellite", "terrain", "hybrid", "mobile"})
        QTest::addRow("maptype=%s", maptype) << QByteArray("maptype=") + maptype;
    QTest::newRow("sensor=false") << QByteArray("sensor=false");
    QTest::newRow("sensor=true") << QByteArray("sensor=true");
    QTest::newRow("key") << QByteArray("key=AIzaSyExample");
    QTest::newRow("language") << QByteArray("language=de");
    QTest::newRow("region") << QByteArray("region=au");
}

void tst_MapQuery::optionalParametersAccepted()
{
    QFETCH(QByteArray, parameter);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&" + parameter));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    QCOMPARE(std::get<MapQuery>(result).size, QSize(10, 20));
}

void tst_MapQuery::markers_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("groups");
    QTest::addColumn<int>("locations"); // of the first group
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("label");
    QTest::addColumn<MarkerSize>("size");
    QTest::addColumn<double>("lastLatitude");
    QTest::addColumn<double>("lastLongitude");

    const QColor red = defaultMarkerColour();
    QTest::newRow("the window's marker")
        << QByteArray("markers=color:red%7Clabel:Y%7C-27.5724,153.091") << 1 << 1 << red
        << QStringLiteral("Y") << MarkerSize::Normal << -27.5724 << 153.091;
    QTest::newRow("no style: red, no label, normal size")
        << QByteArray("markers=1,2") << 1 << 1 << red << QString() << MarkerSize::Normal << 1.0
        << 2.0;
    QTest::newRow("several locations in one parameter")
        << QByteArray("markers=size:tiny|1,2|3,4|5,6") << 1 << 3 << red << QString()
        << MarkerSize::Tiny << 5.0 << 6.0;
    QTest::newRow("two parameters")
        << QByteArray("markers=color:blue|1,2&markers=label:7|3,4") << 2 << 1
        << QColor(qRgb(0x42, 0x85, 0xf4)) << QString() << MarkerSize::Normal << 1.0 << 2.0;
    QTest::newRow("a 24-bit colour")
        << QByteArray("markers=color:0xFFAA00|size:mid|1,2") << 1 << 1
        << QColor(qRgb(0xff, 0xaa, 0x00)) << QString() << MarkerSize::Mid << 1.0 << 2.0;
    QTest::newRow("a colour name in capitals, a digit label, small")
        << QByteArray("markers=color:GREEN|label:0|size:small|1,2") << 1 << 1
        << QColor(qRgb(0x34, 0xa8, 0x53)) << QStringLiteral("0") << MarkerSize::Small << 1.0 << 2.0;
    QTest::newRow("empty items between the pipes")
        << QByteArray("markers=%7Clabel:A%7C%7C1,2%7C") << 1 << 1 << red << QStringLiteral("A")
        << MarkerSize::Normal << 1.0 << 2.0;
    QTest::newRow("the most locations")
        << manyLocations(maxMarkerLocations) << 1 << maxMarkerLocations
        << QColor(qRgb(0x42, 0x85, 0xf4)) << QString() << MarkerSize::Normal << 1.0
        << double((maxMarkerLocations - 1) % 100);
}

void tst_MapQuery::markers()
{
    QFETCH(QByteArray, query);
    QFETCH(int, groups);
    QFETCH(int, locations);
    QFETCH(QColor, colour);
    QFETCH(QString, label);
    QFETCH(MarkerSize, size);
    QFETCH(double, lastLatitude);
    QFETCH(double, lastLongitude);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&" + query));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const QList<MarkerGroup> &markers = std::get<MapQuery>(result).markers;
    QCOMPARE(markers.size(), groups);
    const MarkerGroup &first = markers.first();
    QCOMPARE(first.locations.size(), locations);
    QCOMPARE(first.colour, colour);
    QCOMPARE(first.label.isNull() ? QString() : QString(first.label), label);
    QCOMPARE(first.size, size);
    QCOMPARE(first.locations.last().latitude, lastLatitude);
    QCOMPARE(first.locations.last().longitude, lastLongitude);
}

void tst_MapQuery::badQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("parameter");

    const QByteArray rest = "&zoom=3&size=10x20";
    QTest::newRow("no center, no markers") << QByteArray("zoom=3&size=10x20") << "center";
    QTest::newRow("center nan") << "center=nan,1" + rest << "center";
    QTest::newRow("center NaN in the longitude") << "center=1,NaN" + rest << "center";
    QTest::newRow("center inf") << "center=inf,1" + rest << "center";
    QTest::newRow("center -infinity") << "center=1,-infinity" + rest << "center";
    QTest::newRow("center overflowing to infinity") << "center=1e999,1" + rest << "center";
    QTest::newRow("center hex") << "center=0x10,1" + rest << "center";
    QTest::newRow("center one number") << "center=1" + rest << "center";
    QTest::newRow("center three numbers") << "center=1,2,3" + rest << "center";
    QTest::newRow("center a place name") << "center=Brisbane" + rest << "center";
    QTest::newRow("center empty") << "center=" + rest << "center";
    QTest::newRow("center latitude 90.5") << "center=90.5,0" + rest << "center";
    QTest::newRow("center longitude -180.5") << "center=0,-180.5" + rest << "center";
    QTest::newRow("center with a decimal comma") << "center=1%2C5,2" + rest << "center";
    QTest::newRow("center with a line break")
        << "center=%0A1,2" + rest << "center"; // the message stays one line

    QTest::newRow("no zoom, no markers") << QByteArray("center=1,2&size=10x20") << "zoom";
    QTest::newRow("zoom -1") << QByteArray("center=1,2&zoom=-1&size=10x20") << "zoom";
    QTest::newRow("zoom 20") << QByteArray("center=1,2&zoom=20&size=10x20") << "zoom";
    QTest::newRow("zoom 1.5") << QByteArray("center=1,2&zoom=1.5&size=10x20") << "zoom";
    QTest::newRow("zoom word") << QByteArray("center=1,2&zoom=twelve&size=10x20") << "zoom";
    QTest::newRow("zoom empty") << QByteArray("center=1,2&zoom=&size=10x20") << "zoom";

    const QByteArray place = "center=1,2&zoom=3";
    QTest::newRow("no size") << place << "size";
    QTest::newRow("size 0 wide") << place + "&size=0x10"
                                 << "size";
    QTest::newRow("size 0 high") << place + "&size=10x0"
                                 << "size";
    QTest::newRow("size 2049 wide") << place + "&size=2049x10"
                                    << "size";
    QTest::newRow("size 2049 high") << place + "&size=10x2049"
                                    << "size";
    QTest::newRow("size one number") << place + "&size=10"
                                     << "size";
    QTest::newRow("size three numbers") << place + "&size=10x10x10"
                                        << "size";
    QTest::newRow("size negative") << place + "&size=-1x5"
                                   << "size";
    QTest::newRow("size with a capital X") << place + "&size=10X10"
                                           << "size";
    QTest::newRow("size huge") << place + "&size=99999999999x1"
                               << "size";

    const QByteArray map = place + "&size=10x20";
    QTest::newRow("scale 0") << map + "&scale=0"
                             << "scale";
    QTest::newRow("scale 3") << map + "&scale=3"
                             << "scale";
    QTest::newRow("scale 4, Google's premium") << map + "&scale=4"
                                               << "scale";
    QTest::newRow("scale 2.0") << map + "&scale=2.0"
                               << "scale";
    QTest::newRow("format gif, which Qt cannot write") << map + "&format=gif"
                                                       << "format";
    QTest::newRow("format bmp") << map + "&format=bmp"
                                << "format";
    QTest::newRow("format empty") << map + "&format="
                                  << "format";

    QTest::newRow("markers colour unknown") << map + "&markers=color:pink%7C1,2"
                                            << "markers";
    QTest::newRow("markers colour with alpha") << map + "&markers=color:0xFFAA0080%7C1,2"
                                               << "markers";
    QTest::newRow("markers label lower case") << map + "&markers=label:y%7C1,2"
                                              << "markers";
    QTest::newRow("markers label of two letters") << map + "&markers=label:AB%7C1,2"
                                                  << "markers";
    QTest::newRow("markers label empty") << map + "&markers=label:%7C1,2"
                                         << "markers";
    QTest::newRow("markers size unknown") << map + "&markers=size:huge%7C1,2"
                                          << "markers";
    QTest::newRow("markers custom icon") << map + "&markers=icon:http://x/y.png%7C1,2"
                                         << "markers";
    QTest::newRow("markers style after a location") << map + "&markers=1,2%7Ccolor:red"
                                                    << "markers";
    QTest::newRow("markers without a location") << map + "&markers=color:red%7Clabel:Y"
                                                << "markers";
    QTest::newRow("markers empty") << map + "&markers="
                                   << "markers";
    QTest::newRow("markers a place name") << map + "&markers=Brisbane"
                                          << "markers";
    QTest::newRow("markers nan") << map + "&markers=nan,1"
                                 << "markers";
    QTest::newRow("markers beyond the pole") << map + "&markers=91,1"
                                             << "markers";
    QTest::newRow("markers one too many in one parameter")
        << map + '&' + manyLocations(maxMarkerLocations + 1) << "markers";
    QTest::newRow("markers one too many over two parameters")
        << map + '&' + manyLocations(maxMarkerLocations) + "&markers=5,5"
        << "markers";
    QTest::newRow("the second markers parameter bad")
        << map + "&markers=1,2&markers=color:pink%7C1,2"
        << "markers";

    QTest::newRow("the query too long")
        << map + "&key=" + QByteArray(maxQueryLength, 'k') << "query";
}

void tst_MapQuery::badQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(QString, parameter);

    const std::variant<MapQuery, QString> result = parseMapQuery(wire(query));
    QVERIFY(std::holds_alternative<QString>(result));
    const QString message = std::get<QString>(result);
    QVERIFY2(message.startsWith(parameter + u':'), qPrintable(message));
    QVERIFY2(!message.contains(u'\n') && !message.contains(u'\r'), qPrintable(message));
    QVERIFY(message.size() < 300);
}

QTEST_APPLESS_MAIN(tst_MapQuery)
#include "tst_mapquery.moc"
