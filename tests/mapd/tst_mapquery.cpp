// The query parser alone: every parameter's good and bad forms.
#include "query/query.h"
#include "statedlimits.h"

#include <QTest>
#include <QUrlQuery>

#include <cmath>

// Runs encoded query strings through parseMapQuery() and checks which half of its variant comes
// back: a MapQuery to draw, or a QString that begins with the name of the parameter to blame.
// Nearly every test is a pair, a _data() slot that lists rows and a body that runs once for each
// row. Strings pass through wire() first, so percent-encoding is tested along with the parsing.
// Values that cannot be honoured but do not stop the map end up in one of three lists: warnings
// for any map, vectorWarnings and rasterWarnings for one kind. The tests share no state, so they
// may run alone or in any order.
Q_DECLARE_METATYPE(MarkerSize)
Q_DECLARE_METATYPE(ImageFormat)

namespace {

// The query as it comes on the wire, decoded the way Qt HttpServer hands
// it over.
QUrlQuery wire(const QByteArray &encoded)
{
    // The path only makes the text a whole URL; QUrlQuery(QUrl) takes what follows the question
    // mark. A raw # in a row would start the URL's fragment and cut the query short, which is why
    // rows write it as %23.
    return QUrlQuery(QUrl::fromEncoded("/maps/api/staticmap?" + encoded));
}

// One markers parameter with count locations, all at latitude 1. With a count of 0 only the colour
// would be left, which the parser refuses as markers without a location.
QByteArray manyLocations(int count)
{
    QByteArray value = "markers=color:blue";
    // The remainder keeps longitudes between 0 and 99, in range however large count is, so only
    // the number of locations can make the parser refuse. It also fixes the last longitude at
    // (count - 1) % 100, which markers_data() expects.
    for (int i = 0; i < count; ++i)
        value += "%7C1," + QByteArray::number(i % 100);
    return value;
}

// What a query draws, warnings aside, as text that QCOMPARE shows.
QString drawn(const MapQuery &map)
{
    // Only the format, map type, scale, markers and paths go into the text. Centre, zoom and size
    // are left out because lenientValues() gives both of its queries the same ones; a row about
    // those would need them added here, or a difference would pass unseen.
    QStringList parts{QStringLiteral("format %1").arg(int(map.format)),
                      QStringLiteral("maptype ") + map.mapType,
                      QStringLiteral("scale %1").arg(map.scale)};
    // Each arg() call fills the lowest-numbered place still open, so the calls must stay in the
    // order of the numbers in the text. HexArgb puts the alpha first, so a translucent marker
    // would not compare equal to an opaque one. Of the locations only the count is shown, not the
    // coordinates.
    for (const MarkerGroup &group : map.markers) {
        parts.append(QStringLiteral("markers %1 label '%2' size %3 icon '%4' anchor %5,%6 %7 "
                                    "scale %8, %9 locations")
                         .arg(group.colour.name(QColor::HexArgb), QString(group.label))
                         .arg(int(group.size))
                         .arg(group.icon)
                         .arg(group.anchor.fraction.x())
                         .arg(group.anchor.fraction.y())
                         .arg(group.anchor.pixel ? QStringLiteral("pixel %1,%2")
                                                       .arg(group.anchor.pixel->x())
                                                       .arg(group.anchor.pixel->y())
                                                 : QStringLiteral("no pixel"))
                         .arg(group.iconScale)
                         .arg(group.locations.size()));
    }
    // An absent fill is an invalid QColor, whose name() still reads as black, so it is spelled
    // "none" to keep it apart from a real black fill.
    for (const MapPath &path : map.paths) {
        parts.append(
            QStringLiteral("path %1 fill %2 weight %3 geodesic %4, %5 points")
                .arg(path.colour.name(QColor::HexArgb),
                     path.fill.isValid() ? path.fill.name(QColor::HexArgb) : QStringLiteral("none"))
                .arg(path.weight)
                .arg(path.geodesic)
                .arg(path.points.size()));
    }
    return parts.join(QLatin1String("; "));
}

} // namespace

// Qt Test pairs a slot with the _data() slot of the same name. QFETCH finds a column by the name
// and type given to addColumn, so a column that is renamed or given another type must change in
// both slots. Slots without a _data() twin build their queries in a loop and run once.
class tst_MapQuery : public QObject {
    Q_OBJECT

private slots:
    void goodQuery_data();
    void goodQuery();
    void optionalParametersAccepted_data();
    void optionalParametersAccepted();
    void warningsBounded();
    void styles_data();
    void styles();
    void malformedStyles_data();
    void malformedStyles();
    void stylesBounded();
    void language_data();
    void language();
    void mapType_data();
    void mapType();
    void paths_data();
    void paths();
    void polyline_data();
    void polyline();
    void visible_data();
    void visible();
    void icons_data();
    void icons();
    void markers_data();
    void markers();
    void badQuery_data();
    void badQuery();
    void placeNames_data();
    void placeNames();
    void lenientValues_data();
    void lenientValues();
};

// Queries that must be accepted, each with the placement, size and format it must give. Where
// hasCentre is false the two zeros beside it only fill their columns; goodQuery() does not compare
// them.
void tst_MapQuery::goodQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("hasCentre");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<int>("zoom"); // -1: none
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("scale");
    // An enum can be a column only because Q_DECLARE_METATYPE names it at the top; the same holds
    // for MarkerSize in markers_data().
    QTest::addColumn<ImageFormat>("format");

    // The neighbouring literals join into one query. %7C is an encoded pipe, so the marker's style
    // and location arrive as color:red, label:Y and the coordinates.
    const QByteArray window = "center=-27.5724,153.091&zoom=12&size=171x165&maptype=mobile"
                              "&markers=color:red%7Clabel:Y%7C-27.5724,153.091&sensor=false";
    QTest::newRow("the window program's query, pipes encoded")
        << window << true << -27.5724 << 153.091 << 12 << QSize(171, 165) << 1 << ImageFormat::Png;
    // The same centre, zoom and marker with the pipes unencoded: both spellings must give one
    // result, since clients send either.
    QTest::newRow("pipes raw")
        << QByteArray("center=-27.5724,153.091&zoom=12&size=171x165&markers=color:red|label:Y|"
                      "-27.5724,153.091")
        << true << -27.5724 << 153.091 << 12 << QSize(171, 165) << 1 << ImageFormat::Png;
    // An encoded comma separates the two numbers just as a raw one does. It is never taken for a
    // decimal comma: badQuery_data() has 1%2C5,2 refused as three numbers.
    QTest::newRow("comma encoded") << QByteArray("center=1.5%2C2.5&zoom=3&size=10x20") << true
                                   << 1.5 << 2.5 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("exponent notation, as the window writes tiny values")
        << QByteArray("center=5e-05,-1.23457e-05&zoom=1&size=10x10") << true << 5e-05
        << -1.23457e-05 << 1 << QSize(10, 10) << 1 << ImageFormat::Png;
    QTest::newRow("spaces around the numbers")
        << QByteArray("center=%201.5%20,%202.5&zoom=3&size=10x20") << true << 1.5 << 2.5 << 3
        << QSize(10, 20) << 1 << ImageFormat::Png;
    // %2B is a plus sign in front of the 7. A raw + would stand for a space instead, as the place
    // names in placeNames_data() show.
    QTest::newRow("whole numbers and a plus sign")
        << QByteArray("center=45,%2B7&zoom=1&size=10x10") << true << 45.0 << 7.0 << 1
        << QSize(10, 10) << 1 << ImageFormat::Png;
    // The low ends of zoom and size, with latitude and longitude each at one end of its range. The
    // limits themselves are allowed: -90 and 180, zoom 0 and a single pixel pass, while zoom -1
    // and a width of 0 are refused in badQuery_data().
    QTest::newRow("a step back to the south-west")
        << QByteArray("center=-90,180&zoom=0&size=1x1") << true << -90.0 << 180.0 << 0
        << QSize(1, 1) << 1 << ImageFormat::Png;
    // The opposite ends: latitude 90, longitude -180, zoom 21 and 2048 pixels each way. One step
    // further, at 90.5, -180.5, zoom 22 or 2049 pixels, the query is refused.
    QTest::newRow("the deepest zoom, the largest size")
        << QByteArray("center=90,-180&zoom=21&size=2048x2048") << true << 90.0 << -180.0 << 21
        << QSize(2048, 2048) << 1 << ImageFormat::Png;
    QTest::newRow("zoom 20, deeper than OpenStreetMap's tiles")
        << QByteArray("center=1,2&zoom=20&size=10x20") << true << 1.0 << 2.0 << 20 << QSize(10, 20)
        << 1 << ImageFormat::Png;
    QTest::newRow("zoom 21 at scale 2")
        << QByteArray("center=1,2&zoom=21&size=10x20&scale=2") << true << 1.0 << 2.0 << 21
        << QSize(10, 20) << 2 << ImageFormat::Png;
    QTest::newRow("scale 2") << QByteArray("center=1,2&zoom=3&size=10x20&scale=2") << true << 1.0
                             << 2.0 << 3 << QSize(10, 20) << 2 << ImageFormat::Png;
    QTest::newRow("scale 1") << QByteArray("center=1,2&zoom=3&size=10x20&scale=1") << true << 1.0
                             << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("jpg") << QByteArray("center=1,2&zoom=3&size=10x20&format=jpg") << true << 1.0
                         << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Jpeg;
    QTest::newRow("jpg-baseline") << QByteArray("center=1,2&zoom=3&size=10x20&format=jpg-baseline")
                                  << true << 1.0 << 2.0 << 3 << QSize(10, 20) << 1
                                  << ImageFormat::JpegBaseline;
    QTest::newRow("png named") << QByteArray("center=1,2&zoom=3&size=10x20&format=png") << true
                               << 1.0 << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("png8") << QByteArray("center=1,2&zoom=3&size=10x20&format=png8") << true << 1.0
                          << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png;
    QTest::newRow("png32") << QByteArray("center=1,2&zoom=3&size=10x20&format=png32") << true << 1.0
                           << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Png32;
    QTest::newRow("gif") << QByteArray("center=1,2&zoom=3&size=10x20&format=gif") << true << 1.0
                         << 2.0 << 3 << QSize(10, 20) << 1 << ImageFormat::Gif;
    // A repeated center is not an error and does not replace the first. Parameters that may be
    // repeated, such as markers, path, visible and style, add up instead.
    QTest::newRow("center given twice: the first counts")
        << QByteArray("center=1,2&center=3,4&zoom=3&size=10x20") << true << 1.0 << 2.0 << 3
        << QSize(10, 20) << 1 << ImageFormat::Png;
    // The second zoom, size and scale would each be refused if they stood alone, so this row also
    // shows that later copies are not even checked.
    QTest::newRow("zoom, size, scale and format given twice: the first counts")
        << QByteArray("center=1,2&zoom=3&zoom=x&size=10x20&size=0x0&scale=2&scale=9"
                      "&format=jpg&format=gif")
        << true << 1.0 << 2.0 << 3 << QSize(10, 20) << 2 << ImageFormat::Jpeg;
    // Markers give the map something to fit, so centre and zoom may both be absent; they come back
    // as empty optionals for the drawing to work out. Without markers the same gap is an error, as
    // the first rows of badQuery_data() show. The next two rows leave out one of the pair at a
    // time.
    QTest::newRow("markers without center or zoom: a fitted map")
        << QByteArray("size=100x100&markers=1,2%7C3,4") << false << 0.0 << 0.0 << -1
        << QSize(100, 100) << 1 << ImageFormat::Png;
    QTest::newRow("markers and a zoom, no center")
        << QByteArray("zoom=5&size=100x100&markers=1,2") << false << 0.0 << 0.0 << 5
        << QSize(100, 100) << 1 << ImageFormat::Png;
    QTest::newRow("markers and a center, no zoom")
        << QByteArray("center=1,2&size=100x100&markers=1,2") << true << 1.0 << 2.0 << -1
        << QSize(100, 100) << 1 << ImageFormat::Png;
    // All three extra parameters are parsed, and each has tests of its own below. This row asks
    // only that they leave the given centre, zoom and size alone. A style without a styler, as
    // here, earns a warning, but goodQuery() does not look at warnings.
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
    // A refusal becomes the failure text, so a broken row says why the parser turned it down.
    // QFAIL also leaves the function, which keeps the std::get below from throwing on the wrong
    // alternative.
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.centre.has_value(), hasCentre);
    if (hasCentre) {
        // For doubles QCOMPARE allows a small relative difference, so 5e-05 is checked at its own
        // scale and not lost in a fixed tolerance.
        QCOMPARE(map.centre->latitude, latitude);
        QCOMPARE(map.centre->longitude, longitude);
    }
    // -1 can stand for "no zoom" because the parser refuses a negative zoom, so no real value is
    // mistaken for it.
    QCOMPARE(map.zoom.value_or(-1), zoom);
    QCOMPARE(map.size, size);
    QCOMPARE(map.scale, scale);
    QCOMPARE(map.format, format);
}

// Parameters that must not stop the map. The warnings expected are those of a raster map, so
// language and style, which a vector map can honour, are listed here with a warning.
void tst_MapQuery::optionalParametersAccepted_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QString>("warning"); // the start of the one warning; empty: none

    for (const char *maptype : {"roadmap", "satellite", "terrain", "hybrid", "mobile"})
        QTest::addRow("maptype=%s", maptype) << QByteArray("maptype=") + maptype << QString();
    QTest::newRow("sensor=false") << QByteArray("sensor=false") << QString();
    QTest::newRow("sensor=true") << QByteArray("sensor=true") << QString();
    QTest::newRow("key") << QByteArray("key=AIzaSyExample") << QString();
    QTest::newRow("signature") << QByteArray("signature=abc") << QString();
    QTest::newRow("language") << QByteArray("language=de") << QStringLiteral("language: ");
    QTest::newRow("region") << QByteArray("region=au") << QStringLiteral("region: ");
    QTest::newRow("style") << QByteArray("style=feature:road%7Celement:geometry%7Ccolor:0xff0000")
                           << QStringLiteral("style: ");
    // A raster map ignores styles as a whole, so the warning is given once and not once per style.
    QTest::newRow("style given twice: one warning")
        << QByteArray("style=feature:road&style=feature:water") << QStringLiteral("style: ");
    QTest::newRow("map_id") << QByteArray("map_id=8e0a97af9386fef") << QStringLiteral("map_id: ");
    QTest::newRow("an unknown parameter")
        << QByteArray("colour=red") << QStringLiteral("\"colour\": unknown parameter");
    // %0A decodes to a line break. The parameter's name is repeated in the warning with a question
    // mark in its place, so that one warning stays one line.
    QTest::newRow("an unknown parameter with a line break in its name")
        << QByteArray("a%0Ab=1") << QStringLiteral("\"a?b\": unknown parameter");
    // The URL ends in a slash, so no file name is left to pick an icon by. The location is still
    // good, and the marker is drawn with a warning.
    QTest::newRow("an icon URL of no file name")
        << QByteArray("markers=icon:https://example.org/pins/%7C1,2")
        << QStringLiteral("markers: ");
}

void tst_MapQuery::optionalParametersAccepted()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QString, warning);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&" + parameter));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    // The size is checked too, so that an extra parameter which disturbed the rest of the query
    // would be noticed.
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.size, QSize(10, 20));
    // As a raster map answers it: the tiles' colours and labels as they are.
    const QStringList warnings = warningsFor(map, false);
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        // Exactly one warning, so a parameter reported twice fails as surely as one not reported.
        // Only its start is compared, which leaves the rest of the wording free to change.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    }
}

// Styles that must be applied in full. The stylers are compared as text in the form styles()
// builds: colours as eight hex digits with the alpha first, so 0x00ff00 is expected as ff00ff00.
void tst_MapQuery::styles_data()
{
    QTest::addColumn<QByteArray>("style"); // the value, percent-encoded
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("stylers"); // kind=value, in order, space-separated

    QTest::newRow("a feature, an element and a colour")
        << QByteArray("feature:road.local%7Celement:geometry%7Ccolor:0x00ff00") << "road.local"
        << "geometry"
        << "color=ff00ff00";
    // Without feature or element both become "all", so whoever applies a style never meets an
    // empty selector.
    QTest::newRow("no feature or element: all of both") << QByteArray("saturation:-100") << "all"
                                                        << "all"
                                                        << "saturation=-100";
    QTest::newRow("element alone") << QByteArray("element:labels%7Cvisibility:off") << "all"
                                   << "labels"
                                   << "visibility=off";
    // Order is part of the meaning: each styler works on the colour the one before it left, so the
    // list must come back in the order of the query, not sorted or grouped by kind.
    QTest::newRow("stylers in their order")
        << QByteArray("feature:water%7Chue:0xff0000%7Clightness:-20.5%7Cgamma:0.5%7Csaturation:30")
        << "water"
        << "all"
        << "hue=ffff0000 lightness=-20.5 gamma=0.5 saturation=30";
    // Lightness, saturation, gamma and weight stand at an end of their ranges here, 100, -100, 10
    // and 20, so the row also shows that these limits are included.
    QTest::newRow("every styler once")
        << QByteArray(
               "feature:all%7Celement:all%7Chue:0x0000ff%7Clightness:100%7Csaturation:-100%7C"
               "gamma:10%7Cinvert_lightness:true%7Cvisibility:simplified%7Ccolor:0xABCDEF%7C"
               "weight:20")
        << "all"
        << "all"
        << "hue=ff0000ff lightness=100 saturation=-100 gamma=10 invert_lightness=true "
           "visibility=simplified color=ffabcdef weight=20";
    QTest::newRow("the deepest feature and element")
        << QByteArray("feature:road.highway.controlled_access%7Celement:labels.text.stroke%7C"
                      "color:0xb06eba")
        << "road.highway.controlled_access"
        << "labels.text.stroke"
        << "color=ffb06eba";
    // Keys, feature and element names and the visibility value all come back in lower case, so
    // later comparisons need to know only one spelling.
    QTest::newRow("upper case names mean the same")
        << QByteArray("Feature:Road.Arterial%7Celement:Geometry.Fill%7CVisibility:Off")
        << "road.arterial"
        << "geometry.fill"
        << "visibility=off";
    // %23 is the # sign, encoded because a raw one would end the query there.
    QTest::newRow("a JSON style's #RRGGBB colour") << QByteArray("color:%23c0c0c0") << "all"
                                                   << "all"
                                                   << "color=ffc0c0c0";
    // A pipe at the end leaves an empty item, which is passed over and not reported as lacking its
    // colon.
    QTest::newRow("a trailing pipe") << QByteArray("feature:poi%7Cvisibility:off%7C") << "poi"
                                     << "all"
                                     << "visibility=off";
    // Weight may be 0 but gamma may not: its range starts at 0.01, and gamma:0 is among the
    // malformed styles.
    QTest::newRow("weight 0 and gamma 0.01, the ends of their ranges")
        << QByteArray("weight:0%7Cgamma:0.01") << "all"
        << "all"
        << "weight=0 gamma=0.01";
    QTest::newRow("invert_lightness false") << QByteArray("invert_lightness:false") << "all"
                                            << "all"
                                            << "invert_lightness=false";
}

void tst_MapQuery::styles()
{
    QFETCH(QByteArray, style);
    QFETCH(QString, feature);
    QFETCH(QString, element);
    QFETCH(QString, stylers);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&style=" + style));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    const MapQuery &map = std::get<MapQuery>(result);
    // Both lists must be empty: a style that is partly understood would otherwise pass if the
    // stylers it kept happened to match.
    QCOMPARE(map.vectorWarnings, QStringList());
    QCOMPARE(map.warnings, QStringList());
    QCOMPARE(map.styles.size(), 1);
    QCOMPARE(map.styles.first().feature, feature);
    QCOMPARE(map.styles.first().element, element);
    QStringList shown;
    // Each kind of styler uses just one of the value fields, so the switch decides which one is
    // read. There is no default: a kind added to the enum but not here would print nothing and
    // fail its row.
    for (const Styler &styler : map.styles.first().stylers) {
        switch (styler.kind) {
        case Styler::Kind::Hue:
            shown << QLatin1String("hue=") + QString::number(styler.colour, 16);
            break;
        case Styler::Kind::Colour:
            shown << QLatin1String("color=") + QString::number(styler.colour, 16);
            break;
        case Styler::Kind::Lightness:
            // QString::number() gives six significant digits and drops trailing zeros, so 100
            // prints as 100 and -20.5 as -20.5. Expected values in the rows must be written the
            // same way.
            shown << QLatin1String("lightness=") + QString::number(styler.number);
            break;
        case Styler::Kind::Saturation:
            shown << QLatin1String("saturation=") + QString::number(styler.number);
            break;
        case Styler::Kind::Gamma:
            shown << QLatin1String("gamma=") + QString::number(styler.number);
            break;
        case Styler::Kind::Weight:
            shown << QLatin1String("weight=") + QString::number(styler.number);
            break;
        case Styler::Kind::InvertLightness:
            shown << QLatin1String(styler.invert ? "invert_lightness=true"
                                                 : "invert_lightness=false");
            break;
        case Styler::Kind::Visibility:
            shown << QLatin1String(styler.visibility == StyleVisibility::On ? "visibility=on"
                                       : styler.visibility == StyleVisibility::Off
                                       ? "visibility=off"
                                       : "visibility=simplified");
            break;
        }
    }
    QCOMPARE(shown.join(u' '), stylers);
}

// Each row holds one bad style and the reason to be given for it. The reason is compared in full,
// limits included, so a change to a range or its wording has to be made here too.
void tst_MapQuery::malformedStyles_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<QString>("why"); // what the warning says after the style's value

    QTest::newRow("an unknown feature")
        << QByteArray("feature:roads%7Ccolor:0xff0000") << "unknown feature \"roads\"";
    // Names must match as a whole. A check by prefix would accept this one as road.local.
    QTest::newRow("a feature that only begins like one")
        << QByteArray("feature:road.localx%7Ccolor:0xff0000") << "unknown feature \"road.localx\"";
    QTest::newRow("an unknown element") << QByteArray("element:geometry.outline%7Ccolor:0xff0000")
                                        << "unknown element \"geometry.outline\"";
    QTest::newRow("an unknown styler")
        << QByteArray("feature:water%7Copacity:50") << "unknown styler \"opacity\"";
    QTest::newRow("lightness above 100")
        << QByteArray("lightness:101") << "lightness \"101\" is not a number from -100 to 100";
    QTest::newRow("saturation below -100")
        << QByteArray("saturation:-100.5")
        << "saturation \"-100.5\" is not a number from -100 to 100";
    // NaN needs a refusal of its own: comparisons with it are false, so a test for "below -100 or
    // above 100" would let it through.
    QTest::newRow("lightness not a number")
        << QByteArray("lightness:nan") << "lightness \"nan\" is not a number from -100 to 100";
    QTest::newRow("gamma 0") << QByteArray("gamma:0")
                             << "gamma \"0\" is not a number from 0.01 to 10";
    QTest::newRow("gamma above 10")
        << QByteArray("gamma:10.5") << "gamma \"10.5\" is not a number from 0.01 to 10";
    QTest::newRow("weight above 20")
        << QByteArray("weight:21") << "weight \"21\" is not a number from 0 to 20";
    QTest::newRow("a negative weight")
        << QByteArray("weight:-1") << "weight \"-1\" is not a number from 0 to 20";
    QTest::newRow("a colour name") << QByteArray("color:red") << "color \"red\" is not 0xRRGGBB";
    QTest::newRow("a colour of three digits")
        << QByteArray("color:0xf00") << "color \"0xf00\" is not 0xRRGGBB";
    // Eight digits are refused here although a path's colour takes them: a style's colour has no
    // alpha.
    QTest::newRow("a colour with alpha")
        << QByteArray("color:0xff000080") << "color \"0xff000080\" is not 0xRRGGBB";
    // A hue is given as a colour, of which the hue is used, not as an angle in degrees.
    QTest::newRow("a hue that is not a colour")
        << QByteArray("hue:120") << "hue \"120\" is not 0xRRGGBB";
    QTest::newRow("invert_lightness neither true nor false")
        << QByteArray("invert_lightness:yes") << "invert_lightness \"yes\" is not true or false";
    QTest::newRow("visibility neither on, off nor simplified")
        << QByteArray("visibility:hidden") << "visibility \"hidden\" is not on, off or simplified";
    // A selector alone changes nothing, so it is reported and not kept as an empty style. The row
    // with an empty value ends with the same reason.
    QTest::newRow("no styler") << QByteArray("feature:road%7Celement:geometry") << "no styler";
    QTest::newRow("empty") << QByteArray("") << "no styler";
    QTest::newRow("an item without a colon")
        << QByteArray("feature:road%7Cred") << "\"red\" is not key:value";
    // Unlike a repeated center, where the first counts, a second feature makes the whole style
    // invalid. The element row below follows the same rule.
    QTest::newRow("a feature given twice")
        << QByteArray("feature:road%7Cfeature:water%7Ccolor:0xff0000") << "feature given twice";
    QTest::newRow("an element given twice")
        << QByteArray("element:labels%7Celement:geometry%7Ccolor:0xff0000")
        << "element given twice";
    // %01 is a control character. It must appear as a question mark in the reason, and
    // malformedStyles() checks that the whole warning is printable ASCII.
    QTest::newRow("a control character in a value")
        << QByteArray("feature:ro%01ad%7Ccolor:0xff0000") << "unknown feature \"ro?ad\"";
}

// A style that cannot be applied is left out and named; the map is drawn,
// with the styles around it applied.
void tst_MapQuery::malformedStyles()
{
    QFETCH(QByteArray, style);
    QFETCH(QString, why);

    // The bad style stands between two good ones, so the test also sees whether parsing goes on
    // after it and whether the order survives.
    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&style=feature:water%7Ccolor:0x0000ff"
                           "&style=" +
                           style + "&style=feature:road%7Cvisibility:off"));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    // Water and road remain, at 0 and 1: the bad style leaves no empty entry between them.
    QCOMPARE(map.styles.size(), 2);
    QCOMPARE(map.styles.at(0).feature, QStringLiteral("water"));
    QCOMPARE(map.styles.at(1).feature, QStringLiteral("road"));
    QCOMPARE(map.vectorWarnings.size(), 1);
    const QString &warning = map.vectorWarnings.first();
    // The start and the end of the warning are compared. The quoted value between them is not, as
    // characters in it may have been replaced.
    QVERIFY2(warning.startsWith(QLatin1String("style \"")), qPrintable(warning));
    QVERIFY2(warning.endsWith(QLatin1String("\": ") + why + QLatin1String("; not applied")),
             qPrintable(warning));
    // From space to tilde: the warning quotes text from the query, and this holds it to one line
    // of plain characters whatever the query held.
    for (const QChar c : warning)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() <= 0x7e, qPrintable(warning));
    // A raster map names style= once, as not honoured at all.
    QCOMPARE(map.rasterWarnings.size(), 1);
    QVERIFY(map.rasterWarnings.first().startsWith(QLatin1String("style: ")));
    QCOMPARE(map.warnings, QStringList());
}

void tst_MapQuery::stylesBounded()
{
    QByteArray query = "center=1,2&zoom=3&size=10x20";
    // Three styles too many, with the lightness counting up from 0. The values tell the styles
    // apart, so the test can see which were kept; they stay well below 100, so none is refused for
    // its range.
    for (int i = 0; i < StatedLimits::stylesPerQuery + 3; ++i)
        query += "&style=lightness:" + QByteArray::number(i);
    const std::variant<MapQuery, QString> result = parseMapQuery(wire(query));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.styles.size(), StatedLimits::stylesPerQuery);
    // The last style kept has the number 63 when the limit is 64: the first ones given are applied
    // and the surplus is cut from the end.
    QCOMPARE(map.styles.last().stylers.first().number, double(StatedLimits::stylesPerQuery - 1));
    // The 64 and the 3 are written out, so this text must change along with the limit.
    QCOMPARE(map.vectorWarnings,
             QStringList(QStringLiteral("style: more than 64; the last 3 not applied")));

    // Exactly at the limit nothing is dropped and nothing said, which guards against an off-by-one
    // in the count.
    QByteArray atBound = "center=1,2&zoom=3&size=10x20";
    for (int i = 0; i < StatedLimits::stylesPerQuery; ++i)
        atBound += "&style=lightness:1";
    const MapQuery full = std::get<MapQuery>(parseMapQuery(wire(atBound)));
    QCOMPARE(full.styles.size(), StatedLimits::stylesPerQuery);
    QCOMPARE(full.vectorWarnings, QStringList());
}

// The tag is cut down to its first part in lower case: fr-CA gives fr and zh-Hant-TW gives zh.
// What is not a tag leaves the language empty, so the map falls back to the tiles' own names and a
// vector map gets a warning.
void tst_MapQuery::language_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QString>("language"); // empty: the tiles' own names
    QTest::addColumn<bool>("warned"); // on a vector map

    QTest::newRow("fr") << QByteArray("language=fr") << "fr" << false;
    QTest::newRow("a region subtag: its language") << QByteArray("language=fr-CA") << "fr" << false;
    QTest::newRow("a script and a region") << QByteArray("language=zh-Hant-TW") << "zh" << false;
    QTest::newRow("an underscore, as Java writes locales")
        << QByteArray("language=pt_BR") << "pt" << false;
    QTest::newRow("upper case") << QByteArray("language=DE") << "de" << false;
    QTest::newRow("three letters") << QByteArray("language=gsw") << "gsw" << false;
    // A language given without a value is warned about, while a query with no language at all, the
    // last row, is not, though both leave the field empty.
    QTest::newRow("empty") << QByteArray("language=") << QString() << true;
    QTest::newRow("digits") << QByteArray("language=12") << QString() << true;
    // A colon cannot be part of a language tag, so the value is rejected whole; its last two
    // letters are not picked out.
    QTest::newRow("a key for another tag: not a tag")
        << QByteArray("language=name:fr") << QString() << true;
    QTest::newRow("none") << QByteArray("sensor=false") << QString() << false;
}

void tst_MapQuery::language()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QString, language);
    QFETCH(bool, warned);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20&" + parameter));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.language, language);
    QCOMPARE(map.warnings, QStringList());
    QCOMPARE(map.vectorWarnings.size(), warned ? 1 : 0);
    if (warned)
        QVERIFY(map.vectorWarnings.first().startsWith(QLatin1String("language: ")));
    // A raster map cannot change the language of its labels, so it gets its warning whenever the
    // parameter is present, even for a good tag such as fr that a vector map honours silently.
    QCOMPARE(map.rasterWarnings.size(), parameter.startsWith("language=") ? 1 : 0);
}

void tst_MapQuery::warningsBounded()
{
    QByteArray query = "center=1,2&zoom=3&size=10x20";
    // A hundred different names, so each would deserve a warning of its own if nothing limited
    // them.
    for (int i = 0; i < 100; ++i)
        query += "&p" + QByteArray::number(i) + "=1";
    const std::variant<MapQuery, QString> result = parseMapQuery(wire(query));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    const QStringList warnings = std::get<MapQuery>(result).warnings;
    // Sixteen named, and one line for the rest.
    QCOMPARE(warnings.size(), 17);
    // Names are kept in the order of the query, so the first is p0. The closing line stands for
    // the other 84 and has no quotes, because it names none of them.
    QVERIFY(warnings.first().startsWith(QLatin1String("\"p0\"")));
    QVERIFY(!warnings.last().contains(u'"'));
}

void tst_MapQuery::mapType_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QString>("mapType");

    // The parameter column carries its own ampersand, so this row adds nothing at all to the query
    // and tests the default.
    QTest::newRow("none: roadmap") << QByteArray() << QStringLiteral("roadmap");
    for (const char *maptype : {"roadmap", "satellite", "terrain", "hybrid", "mobile"})
        QTest::addRow("%s", maptype)
            << QByteArray("&maptype=") + maptype << QString::fromLatin1(maptype);
}

void tst_MapQuery::mapType()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QString, mapType);

    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("center=1,2&zoom=3&size=10x20" + parameter));
    QVERIFY(std::holds_alternative<MapQuery>(result));
    QCOMPARE(std::get<MapQuery>(result).mapType, mapType);
}

// Colour, fill, weight and the last point are those of the first path, also where a row has
// several. The last point shows that the whole list was read, not just its beginning.
void tst_MapQuery::paths_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("paths");
    QTest::addColumn<int>("points"); // of the first path
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("fill"); // invalid: none
    QTest::addColumn<int>("weight");
    QTest::addColumn<bool>("geodesic");
    QTest::addColumn<double>("lastLatitude");
    QTest::addColumn<double>("lastLongitude");

    // The colour a path has when none is given: alpha 128 of 255 is about half. Rows that set only
    // another style expect it unchanged.
    const QColor blue(0, 0, 255, 128);
    QTest::newRow("two points, Google's defaults: weight 5, half-opaque blue")
        << QByteArray("path=1,2%7C3,4") << 1 << 2 << blue << QColor() << 5 << false << 3.0 << 4.0;
    QTest::newRow("pipes raw") << QByteArray("path=1,2|3,4|5,6") << 1 << 3 << blue << QColor() << 5
                               << false << 5.0 << 6.0;
    // The query puts the alpha last, so 0xff000080 is red 255 with alpha 0x80, or 128. QColor's
    // own hex names put it first, so the digits cannot be handed to it as they are.
    QTest::newRow("a 32-bit colour: its last byte the alpha")
        << QByteArray("path=color:0xff000080%7C1,2%7C3,4") << 1 << 2 << QColor(255, 0, 0, 128)
        << QColor() << 5 << false << 3.0 << 4.0;
    QTest::newRow("a 24-bit colour: opaque")
        << QByteArray("path=color:0x00FF00%7C1,2%7C3,4") << 1 << 2 << QColor(0, 255, 0) << QColor()
        << 5 << false << 3.0 << 4.0;
    QTest::newRow("a colour name") << QByteArray("path=color:black%7C1,2%7C3,4") << 1 << 2
                                   << QColor(0, 0, 0) << QColor() << 5 << false << 3.0 << 4.0;
    // The fill has its own alpha, 0x33 or 51, and the line keeps its default colour. The path is
    // not closed by an extra point: three are given and three come back.
    QTest::newRow("a fill: a polygon")
        << QByteArray("path=fillcolor:0xFFFF0033%7C1,2%7C3,4%7C5,2") << 1 << 3 << blue
        << QColor(255, 255, 0, 0x33) << 5 << false << 5.0 << 2.0;
    QTest::newRow("the thinnest line") << QByteArray("path=weight:1%7C1,2%7C3,4") << 1 << 2 << blue
                                       << QColor() << 1 << false << 3.0 << 4.0;
    QTest::newRow("the thickest line") << QByteArray("path=weight:64%7C1,2%7C3,4") << 1 << 2 << blue
                                       << QColor() << 64 << false << 3.0 << 4.0;
    QTest::newRow("geodesic") << QByteArray("path=geodesic:true%7C1,2%7C3,4") << 1 << 2 << blue
                              << QColor() << 5 << true << 3.0 << 4.0;
    QTest::newRow("geodesic false") << QByteArray("path=geodesic:false%7C1,2%7C3,4") << 1 << 2
                                    << blue << QColor() << 5 << false << 3.0 << 4.0;
    // A single point is accepted, although it draws no line; only a path with no point at all is
    // refused.
    QTest::newRow("one point") << QByteArray("path=1,2") << 1 << 1 << blue << QColor() << 5 << false
                               << 1.0 << 2.0;
    // The second path's weight of 3 must not reach the first, which keeps 5: styles belong to the
    // parameter they stand in.
    QTest::newRow("two parameters") << QByteArray("path=1,2%7C3,4&path=weight:3%7C5,6%7C7,8") << 2
                                    << 2 << blue << QColor() << 5 << false << 3.0 << 4.0;
    // The pipe here is a character of the encoded polyline, not a separator. Everything after enc:
    // therefore belongs to it; splitting at pipes first would cut the line in two.
    QTest::newRow("Google's encoded example, its pipe percent-encoded")
        << QByteArray("path=color:red%7Cenc:_p~iF~ps%7CU_ulLnnqC_mqNvxq%60@") << 1 << 3
        << QColor(0xea, 0x43, 0x35) << QColor() << 5 << false << 43.252 << -126.453;
    QTest::newRow("Google's encoded example, its pipe raw")
        << QByteArray("path=weight:2|enc:_p~iF~ps|U_ulLnnqC_mqNvxq`@") << 1 << 3 << blue << QColor()
        << 2 << false << 43.252 << -126.453;
    // After decoding, the points read 1.5,+2 and +5e-1,-1.25E+1 with spaces around them, which
    // gives (1.5, 2) and (0.5, -12.5).
    QTest::newRow("points with spaces, plus signs and exponents")
        << QByteArray("path=%201.5%20,%2B2%7C%2B5e-1,%20-1.25E%2B1%20") << 1 << 2 << blue
        << QColor() << 5 << false << 0.5 << -12.5;
    // A latitude of 120 decimals and a longitude of -111 with a hundred zeros behind the point.
    // Length alone is no error; the surplus digits are rounded away.
    QTest::newRow("points of more digits than any double holds")
        << "path=1,2%7C" + QByteArray("0.").append(QByteArray(120, '1')) + ",-" +
            QByteArray(3, '1').append('.').append(QByteArray(100, '0'))
        << 1 << 2 << blue << QColor() << 5 << false << 0.1111111111111111 << -111.0;
    QTest::newRow("the most points, encoded")
        << "path=enc:" + QByteArray("??").repeated(maxPathPoints) << 1 << maxPathPoints << blue
        << QColor() << 5 << false << 0.0 << 0.0;
    // 2 points and maxPathPoints - 2 make the limit exactly, counted over all paths. One more is
    // refused in badQuery_data().
    QTest::newRow("the most points over two parameters")
        << "path=1,2%7C3,4&path=enc:" + QByteArray("??").repeated(maxPathPoints - 2) << 2 << 2
        << blue << QColor() << 5 << false << 3.0 << 4.0;
}

void tst_MapQuery::paths()
{
    QFETCH(QByteArray, query);
    QFETCH(int, paths);
    QFETCH(int, points);
    QFETCH(QColor, colour);
    QFETCH(QColor, fill);
    QFETCH(int, weight);
    QFETCH(bool, geodesic);
    QFETCH(double, lastLatitude);
    QFETCH(double, lastLongitude);

    // No centre and no zoom: a path, like markers, gives the map something to fit.
    const std::variant<MapQuery, QString> result = parseMapQuery(wire("size=10x20&" + query));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    QCOMPARE(map.paths.size(), paths);
    const MapPath &path = map.paths.first();
    QCOMPARE(path.points.size(), points);
    QCOMPARE(path.colour, colour);
    QCOMPARE(path.colour.alpha(), colour.alpha());
    // Whether there is a fill is compared first, since an invalid colour means that the path is
    // not filled and has no shade to compare.
    QCOMPARE(path.fill.isValid(), fill.isValid());
    if (fill.isValid()) {
        QCOMPARE(path.fill, fill);
        QCOMPARE(path.fill.alpha(), fill.alpha());
    }
    QCOMPARE(path.weight, weight);
    QCOMPARE(path.geodesic, geodesic);
    // Decoded coordinates are sums of steps of 0.00001, which doubles cannot hold exactly. A
    // tolerance of 1e-9 allows for that and is still ten thousand times finer than one step.
    QVERIFY(std::abs(path.points.last().latitude - lastLatitude) < 1e-9);
    QVERIFY(std::abs(path.points.last().longitude - lastLongitude) < 1e-9);
    QCOMPARE(map.warnings, QStringList());
}

// The decoder on its own, without a query around it. The expected list is flat: latitude and
// longitude in turn, two numbers a point.
void tst_MapQuery::polyline_data()
{
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<QList<double>>("expected"); // latitude, longitude, ...

    QTest::newRow("Google's example")
        << QStringLiteral("_p~iF~ps|U_ulLnnqC_mqNvxq`@")
        << QList<double>{38.5, -120.2, 40.7, -120.95, 43.252, -126.453};
    QTest::newRow("the origin") << QStringLiteral("??") << QList<double>{0, 0};
    // One step is 0.00001 of a degree. The second point adds nothing and must repeat the first,
    // not fall back to the origin: points are stored as differences.
    QTest::newRow("the smallest step, each way")
        << QStringLiteral("@A??") << QList<double>{-0.00001, 0.00001, -0.00001, 0.00001};
    // From (1, 2) a difference of -2 in both directions leads to (-1, 0). A decoder that read each
    // pair as a position of its own would give (-2, -2).
    QTest::newRow("a step back to the south-west")
        << QStringLiteral("_ibE_seK~reK~reK") << QList<double>{1, 2, -1, 0};
}

void tst_MapQuery::polyline()
{
    QFETCH(QString, encoded);
    QFETCH(QList<double>, expected);

    const std::optional<QList<GeoPoint>> points = decodePolyline(encoded);
    // No value means that the text was not a whole polyline. This has to be checked before the
    // optional is read.
    QVERIFY(points);
    // The sizes must agree first, or the loop would index past the end of the expected numbers.
    QCOMPARE(points->size() * 2, expected.size());
    for (qsizetype i = 0; i < points->size(); ++i) {
        QVERIFY2(std::abs(points->at(i).latitude - expected.at(2 * i)) < 1e-9,
                 qPrintable(QString::number(points->at(i).latitude)));
        QVERIFY2(std::abs(points->at(i).longitude - expected.at(2 * i + 1)) < 1e-9,
                 qPrintable(QString::number(points->at(i).longitude)));
    }
}

void tst_MapQuery::visible_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("locations");

    QTest::newRow("one") << QByteArray("visible=1,2") << 1;
    QTest::newRow("three in one parameter") << QByteArray("visible=1,2%7C3,4%7C-5,6") << 3;
    QTest::newRow("two parameters") << QByteArray("visible=1,2&visible=3,4%7C5,6") << 3;
    // As with markers and paths, an empty item is passed over.
    QTest::newRow("an empty item at the end") << QByteArray("visible=1,2%7C") << 1;
    QTest::newRow("an empty item between two") << QByteArray("visible=1,2%7C%7C3,4") << 2;
    QTest::newRow("an empty item first") << QByteArray("visible=%7C1,2") << 1;
    // All but one of the locations come from the repetition and the last is written out, so the
    // count is exactly the limit. badQuery_data() repeats one more and is refused.
    QTest::newRow("the most") << "visible=" +
            QByteArray("1,2%7C").repeated(maxVisibleLocations - 1) +
            "3,4" << maxVisibleLocations;
}

void tst_MapQuery::visible()
{
    QFETCH(QByteArray, query);
    QFETCH(int, locations);

    // Visible locations alone place the map: no center, no zoom.
    const std::variant<MapQuery, QString> result = parseMapQuery(wire("size=10x20&" + query));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    QCOMPARE(std::get<MapQuery>(result).visible.size(), locations);
}

// The icon column is the file name picked from the URL. It is empty where the URL gives no usable
// name, and icons() then expects one warning.
void tst_MapQuery::icons_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QPointF>("fraction");
    QTest::addColumn<QPoint>("pixel"); // (-1, -1): none
    QTest::addColumn<int>("scale");

    // A mark for "no pixel anchor". It cannot be confused with a given one, as negative anchors
    // are not accepted.
    const QPoint none(-1, -1);
    // Fractions are of the icon's own size with y growing downward, so (0.5, 1) is the middle of
    // its lower edge. That is the default whenever no anchor is given.
    QTest::newRow("an icon: anchored at its bottom centre")
        << QByteArray("icon:https://example.org/pins/square.png") << QStringLiteral("square.png")
        << QPointF(0.5, 1) << none << 1;
    // The name is encoded twice: %25 becomes a percent sign, which leaves %20 in the URL, and that
    // becomes a space. A name with a space in it picks no file.
    QTest::newRow("a percent-encoded name")
        << QByteArray("icon:https://example.org/pins/my%2520pin.png") << QString()
        << QPointF(0.5, 1) << none << 1;
    // Here the second decoding turns %61 into an a, so the plain name square.png comes out and is
    // accepted. Encoding as such is no reason to refuse a name.
    QTest::newRow("a name with a percent-encoded letter")
        << QByteArray("icon:https://example.org/pins/squ%2561re.png")
        << QStringLiteral("square.png") << QPointF(0.5, 1) << none << 1;
    // The name is judged after it has been decoded. By then %252F has become a slash, and a name
    // that holds slashes picks no file.
    QTest::newRow("an encoded slash does not climb out")
        << QByteArray("icon:https://example.org/..%252F..%252Fetc%252Fpasswd") << QString()
        << QPointF(0.5, 1) << none << 1;
    QTest::newRow("a dot file") << QByteArray("icon:https://example.org/.hidden.png") << QString()
                                << QPointF(0.5, 1) << none << 1;
    QTest::newRow("the parent") << QByteArray("icon:https://example.org/pins/..") << QString()
                                << QPointF(0.5, 1) << none << 1;
    // %3F and %23 decode to the ? and # of the icon's URL. What follows them is not part of the
    // path, so the name ends at b.png.
    QTest::newRow("a query and a fragment left out")
        << QByteArray("icon:https://example.org/a/b.png%3Fsize%3D2%23top")
        << QStringLiteral("b.png") << QPointF(0.5, 1) << none << 1;
    QTest::newRow("a bare name") << QByteArray("icon:pin.gif") << QStringLiteral("pin.gif")
                                 << QPointF(0.5, 1) << none << 1;
    QTest::newRow("anchor top") << QByteArray("icon:a.png%7Canchor:top") << QStringLiteral("a.png")
                                << QPointF(0.5, 0) << none << 1;
    QTest::newRow("anchor topleft") << QByteArray("icon:a.png%7Canchor:topleft")
                                    << QStringLiteral("a.png") << QPointF(0, 0) << none << 1;
    QTest::newRow("anchor bottomright") << QByteArray("icon:a.png%7Canchor:bottomright")
                                        << QStringLiteral("a.png") << QPointF(1, 1) << none << 1;
    QTest::newRow("anchor center") << QByteArray("icon:a.png%7Canchor:center")
                                   << QStringLiteral("a.png") << QPointF(0.5, 0.5) << none << 1;
    QTest::newRow("anchor left") << QByteArray("icon:a.png%7Canchor:left")
                                 << QStringLiteral("a.png") << QPointF(0, 0.5) << none << 1;
    // A pixel anchor is kept beside the fraction, which stays at its default. Code that places the
    // icon has to look at the pixel first.
    QTest::newRow("anchor in pixels")
        << QByteArray("icon:a.png%7Canchor:3,40") << QStringLiteral("a.png") << QPointF(0.5, 1)
        << QPoint(3, 40) << 1;
    QTest::newRow("scale 2") << QByteArray("icon:a.png%7Cscale:2") << QStringLiteral("a.png")
                             << QPointF(0.5, 1) << none << 2;
    // An icon's scale may be 4, although the map's own scale stops at 2. A 3 is not accepted and
    // falls back to 1, as lenientValues_data() shows.
    QTest::newRow("scale 4") << QByteArray("icon:a.png%7Cscale:4") << QStringLiteral("a.png")
                             << QPointF(0.5, 1) << none << 4;
}

void tst_MapQuery::icons()
{
    QFETCH(QByteArray, style);
    QFETCH(QString, icon);
    QFETCH(QPointF, fraction);
    QFETCH(QPoint, pixel);
    QFETCH(int, scale);

    // The style comes first and the location last, the only order the parser takes: a style after
    // a location is refused.
    const std::variant<MapQuery, QString> result =
        parseMapQuery(wire("size=10x20&markers=" + style + "%7C1,2"));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    const MarkerGroup &group = map.markers.first();
    QCOMPARE(group.icon, icon);
    // A name that picks no file is drawn as the default pin, with a word.
    QCOMPARE(map.warnings.size(), icon.isEmpty() ? 1 : 0);
    QCOMPARE(group.anchor.fraction, fraction);
    QCOMPARE(group.anchor.pixel.value_or(QPoint(-1, -1)), pixel);
    QCOMPARE(group.iconScale, scale);
}

// Colour, label, size and the last location are those of the first group. Each markers parameter
// makes one group.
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

    // Both the named red and a group without a colour must give this value, so it is asked from
    // the code under test and not written out again.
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
    // The label 7 stands in the second parameter and must not show on the first group. Blue is the
    // markers' own shade, 0x4285f4, not a pure 0,0,255.
    QTest::newRow("two parameters")
        << QByteArray("markers=color:blue|1,2&markers=label:7|3,4") << 2 << 1
        << QColor(qRgb(0x42, 0x85, 0xf4)) << QString() << MarkerSize::Normal << 1.0 << 2.0;
    QTest::newRow("a 24-bit colour")
        << QByteArray("markers=color:0xFFAA00|size:mid|1,2") << 1 << 1
        << QColor(qRgb(0xff, 0xaa, 0x00)) << QString() << MarkerSize::Mid << 1.0 << 2.0;
    // Digits serve as labels as well as letters, and the name of a colour may be in capitals.
    QTest::newRow("a colour name in capitals, a digit label, small")
        << QByteArray("markers=color:GREEN|label:0|size:small|1,2") << 1 << 1
        << QColor(qRgb(0x34, 0xa8, 0x53)) << QStringLiteral("0") << MarkerSize::Small << 1.0 << 2.0;
    // Empty items are skipped wherever they stand. The one in front of label:A must not count as a
    // location, or the label after it would be refused as coming too late.
    QTest::newRow("empty items between the pipes")
        << QByteArray("markers=%7Clabel:A%7C%7C1,2%7C") << 1 << 1 << red << QStringLiteral("A")
        << MarkerSize::Normal << 1.0 << 2.0;
    // The last longitude follows from the remainder in manyLocations(), so the row stays right if
    // the limit changes.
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
    // A group without a label holds a null QChar. Turned into a QString that would be one
    // character long and never equal to the empty string the rows expect.
    QCOMPARE(first.label.isNull() ? QString() : QString(first.label), label);
    QCOMPARE(first.size, size);
    QCOMPARE(first.locations.last().latitude, lastLatitude);
    QCOMPARE(first.locations.last().longitude, lastLongitude);
}

// Each row has one thing wrong, and the parameter column says which name the message must begin
// with. The parts around the bad value are good, so no other check can answer first.
void tst_MapQuery::badQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("parameter");

    const QByteArray rest = "&zoom=3&size=10x20";
    QTest::newRow("no center, no markers") << QByteArray("zoom=3&size=10x20") << "center";
    // Number parsers commonly accept nan and inf. They must be refused as coordinates and also not
    // be taken for the name of a place, although they are made of letters.
    QTest::newRow("center nan") << "center=nan,1" + rest << "center";
    QTest::newRow("center NaN in the longitude") << "center=1,NaN" + rest << "center";
    QTest::newRow("center inf") << "center=inf,1" + rest << "center";
    QTest::newRow("center -infinity") << "center=1,-infinity" + rest << "center";
    // The text is a well-formed number, but too large for a double. It has to be refused like a
    // written inf, or it would reach the projection as infinity.
    QTest::newRow("center overflowing to infinity") << "center=1e999,1" + rest << "center";
    QTest::newRow("center hex") << "center=0x10,1" + rest << "center";
    QTest::newRow("center one number") << "center=1" + rest << "center";
    QTest::newRow("center three numbers") << "center=1,2,3" + rest << "center";
    QTest::newRow("center a place name one character too long")
        << "center=" + QByteArray(maxPlaceNameLength + 1, 'a') + rest << "center";
    // After decoding there are two plus signs and a space, with no letter among them, so nothing a
    // place could be looked up by.
    QTest::newRow("center a place name of plus signs only") << "center=%2B%2B+" + rest << "center";
    QTest::newRow("center empty") << "center=" + rest << "center";
    QTest::newRow("center latitude 90.5") << "center=90.5,0" + rest << "center";
    QTest::newRow("center longitude -180.5") << "center=0,-180.5" + rest << "center";
    QTest::newRow("center with a decimal comma") << "center=1%2C5,2" + rest << "center";
    QTest::newRow("center with a line break")
        << "center=%0A1,2" + rest << "center"; // the message stays one line

    // Coordinates alone do not say how much to show, so the zoom is required. It may be missing
    // when markers are given, or when the centre is a name as in placeNames_data().
    QTest::newRow("no zoom, no markers") << QByteArray("center=1,2&size=10x20") << "zoom";
    QTest::newRow("zoom -1") << QByteArray("center=1,2&zoom=-1&size=10x20") << "zoom";
    QTest::newRow("zoom 22, past the deepest")
        << QByteArray("center=1,2&zoom=22&size=10x20") << "zoom";
    QTest::newRow("zoom 1.5") << QByteArray("center=1,2&zoom=1.5&size=10x20") << "zoom";
    QTest::newRow("zoom word") << QByteArray("center=1,2&zoom=twelve&size=10x20") << "zoom";
    QTest::newRow("zoom empty") << QByteArray("center=1,2&zoom=&size=10x20") << "zoom";

    // A complete placement without a size. The size rows build on it, and map below adds a good
    // size for the rows after them.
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
    // Size is strict about its x, although format, maptype and style keys are accepted in
    // capitals.
    QTest::newRow("size with a capital X") << place + "&size=10X10"
                                           << "size";
    // The width is past the 2,147,483,647 an int holds. It must be refused and not wrap round to a
    // number that happens to be in range.
    QTest::newRow("size huge") << place + "&size=99999999999x1"
                               << "size";

    // A query that is accepted as it stands, so each row below fails only through what it appends.
    const QByteArray map = place + "&size=10x20";
    QTest::newRow("scale 0") << map + "&scale=0"
                             << "scale";
    QTest::newRow("scale 3") << map + "&scale=3"
                             << "scale";
    QTest::newRow("scale 4, Google's premium") << map + "&scale=4"
                                               << "scale";
    // The scale is taken as a whole number, so 2.0 is refused although it equals 2.
    QTest::newRow("scale 2.0") << map + "&scale=2.0"
                               << "scale";
    QTest::newRow("format png24, not Google's") << map + "&format=png24"
                                                << "format";
    QTest::newRow("format bmp") << map + "&format=bmp"
                                << "format";
    QTest::newRow("format empty") << map + "&format="
                                  << "format";

    // An unknown map type stops the query, unlike an unknown colour or size of a marker, which is
    // only warned about.
    QTest::newRow("maptype unknown") << map + "&maptype=streets"
                                     << "maptype";
    QTest::newRow("visible a place name with a tab") << map + "&visible=Bris%09bane"
                                                     << "visible";
    // One bad location refuses the whole query, though the one before it is good: dropping it
    // would silently draw another area.
    QTest::newRow("visible beyond the pole") << map + "&visible=1,2%7C91,0"
                                             << "visible";
    QTest::newRow("visible one too many")
        << map + "&visible=" + QByteArray("1,2%7C").repeated(maxVisibleLocations) + "3,4"
        << "visible";

    QTest::newRow("path without a point") << map + "&path=color:red"
                                          << "path";
    QTest::newRow("path empty") << map + "&path="
                                << "path";
    QTest::newRow("path a place name one character too long")
        << map + "&path=1,2%7C" + QByteArray(maxPlaceNameLength + 1, 'a') << "path";
    // The markers use up every name a query may have, and the one in the path goes over. The count
    // runs across parameters, and the blame falls on the one that passes it.
    QTest::newRow("place names one too many, the last in a path") << map +
            "&markers=" + QByteArray("Testham%7C").repeated(maxPlaceNames) + "&path=1,2%7CLittleby"
                                                                  << "path";
    QTest::newRow("path point beyond the pole") << map + "&path=1,2%7C91,2"
                                                << "path";
    QTest::newRow("path style after a point") << map + "&path=1,2%7Ccolor:red%7C3,4"
                                              << "path";
    // An encoded line must be the only source of a path's points, so it cannot follow coordinates.
    QTest::newRow("path enc: after a point") << map + "&path=1,2%7Cenc:_p~iF~ps%7CU"
                                             << "path";
    QTest::newRow("path enc: empty") << map + "&path=enc:"
                                     << "path";
    QTest::newRow("path enc: a latitude without its longitude") << map + "&path=enc:_p~iF"
                                                                << "path";
    // Google's example less its last longitude: two whole points and then
    // a latitude alone, a polyline cut short.
    QTest::newRow("path enc: two points and a lone latitude")
        << map + "&path=enc:_p~iF~ps%7CU_ulLnnqC_mqN"
        << "path";
    QTest::newRow("path enc: cut inside a value") << map + "&path=enc:_p~iF~ps%7CU_ulLnnqC_"
                                                  << "path";
    // %20 is a space, which lies below the question mark, the lowest character an encoded polyline
    // uses.
    QTest::newRow("path enc: a character below the alphabet") << map + "&path=enc:_p~iF%20ps%7CU"
                                                              << "path";
    // Each ~ carries five bits and says that more follow, so the first value has nine chunks, or
    // 45 bits. A coordinate never needs more than six: a step of 360 degrees is 36,000,000 units,
    // doubled for the sign.
    QTest::newRow("path enc: a value of too many chunks")
        << map + "&path=enc:" + QByteArray(8, '~') + "?" + "??"
        << "path";
    // The range is checked on the decoded point too, so encoding a coordinate does not get it past
    // the limit at 90.
    QTest::newRow("path enc: beyond the pole")
        << map + "&path=enc:" + QByteArray("_mljP?") << "path";
    // The query's length lets only encoded polylines, two characters a
    // point at the least ("??" repeats the point before), reach the limit.
    QTest::newRow("path enc: one point too many")
        << map + "&path=enc:" + QByteArray("??").repeated(maxPathPoints + 1) << "path";
    // The limit holds for all paths together, encoded ones too: 4,200.
    QTest::newRow("path enc: two polylines of 2,100 points") << map +
            "&path=enc:" + QByteArray("??").repeated(2100) +
            "&path=enc:" + QByteArray("??").repeated(2100) << "path";
    // 2 and maxPathPoints - 1 make one too many. The accepted row in paths_data() has one point
    // fewer, and the two together pin down the limit.
    QTest::newRow("path one point too many over two parameters")
        << map + "&path=1,2%7C3,4&path=enc:" + QByteArray("??").repeated(maxPathPoints - 1)
        << "path";
    QTest::newRow("path point nan") << map + "&path=1,2%7Cnan,1"
                                    << "path";
    QTest::newRow("path point inf in the longitude") << map + "&path=1,2%7C1,inf"
                                                     << "path";
    QTest::newRow("path point overflowing to infinity") << map + "&path=1,2%7C1e999,1"
                                                        << "path";
    // Too small for a double and so not quite zero. It is refused like an overflow and not rounded
    // to 0.
    QTest::newRow("path point underflowing to zero") << map + "&path=1,2%7C1e-999,1"
                                                     << "path";
    QTest::newRow("path point hex") << map + "&path=1,2%7C0x10,1"
                                    << "path";
    QTest::newRow("path point of one number") << map + "&path=1,2%7C3"
                                              << "path";
    QTest::newRow("path point of three numbers") << map + "&path=1,2%7C3,4,5"
                                                 << "path";
    QTest::newRow("path point with a decimal comma") << map + "&path=1,2%7C3%2C5,4"
                                                     << "path";
    QTest::newRow("path point with a tab") << map + "&path=1,2%7C3,%094"
                                           << "path";
    QTest::newRow("path point with two signs") << map + "&path=1,2%7C--3,4"
                                               << "path";
    QTest::newRow("path point a lone point") << map + "&path=1,2%7C.,4"
                                             << "path";
    // The value would be 10, well in range: it is the form that is refused, an exponent of four
    // digits.
    QTest::newRow("path point with an exponent of four digits") << map + "&path=1,2%7C1e0001,4"
                                                                << "path";
    QTest::newRow("path point with non-ASCII digits") << map + "&path=1,2%7C%D9%A3,4"
                                                      << "path"; // ARABIC-INDIC DIGIT THREE
    // Past the limit by a millionth of a degree: the value is compared as given, without rounding
    // or clamping it to 90.
    QTest::newRow("path point beyond the pole") << map + "&path=1,2%7C90.000001,4"
                                                << "path";
    QTest::newRow("path point beyond the date line") << map + "&path=1,2%7C3,-180.5"
                                                     << "path";
    QTest::newRow("markers style after a location") << map + "&markers=1,2%7Ccolor:red"
                                                    << "markers";
    QTest::newRow("markers without a location") << map + "&markers=color:red%7Clabel:Y"
                                                << "markers";
    QTest::newRow("markers empty") << map + "&markers="
                                   << "markers";
    QTest::newRow("markers place names one too many in one parameter")
        << map + "&markers=" + QByteArray("Testham%7C").repeated(maxPlaceNames + 1) << "markers";
    QTest::newRow("markers nan") << map + "&markers=nan,1"
                                 << "markers";
    QTest::newRow("markers beyond the pole") << map + "&markers=91,1"
                                             << "markers";
    QTest::newRow("markers one too many in one parameter")
        << map + '&' + manyLocations(maxMarkerLocations + 1) << "markers";
    // The first parameter fills the limit alone, so a single location in the second goes over: the
    // count is kept for the query, not for each group.
    QTest::newRow("markers one too many over two parameters")
        << map + '&' + manyLocations(maxMarkerLocations) + "&markers=5,5"
        << "markers";
    // The first group is good, but the query is still refused whole; no map is drawn with only
    // part of its markers.
    QTest::newRow("the second markers parameter bad")
        << map + "&markers=1,2&markers=color:red%7C91,2"
        << "markers";

    // The key alone is as long as a whole query may be, so with the rest it is over. No single
    // parameter is to blame, and the message begins with "query".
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
    // The colon is part of the check, so a message about another parameter whose name merely
    // begins alike does not pass.
    QVERIFY2(message.startsWith(parameter + u':'), qPrintable(message));
    // The message may quote the bad value, and the row with a line break in its centre shows that
    // the break must not come along.
    QVERIFY2(!message.contains(u'\n') && !message.contains(u'\r'), qPrintable(message));
    // Rows with thousands of characters pass through here as well, so a message may not repeat a
    // long value in full.
    QVERIFY(message.size() < 300);
}

// Where Google takes an address, a name is carried as given, at its place
// among the coordinates around it; what looks like broken coordinates stays
// a 400 (the rows above).
void tst_MapQuery::placeNames_data()
{
    QTest::addColumn<QByteArray>("query");
    // "slot list index text" for each name, in the query's order.
    QTest::addColumn<QStringList>("places");
    // The locations given as coordinates, over every parameter.
    QTest::addColumn<int>("coordinates");

    // It is appended last so that a row's own parameter comes first; placeNames() relies on that
    // when it looks for center= at the start.
    const QByteArray size = "&size=100x100";
    // QUrlQuery leaves a raw + as it is, so turning it into a space is the parser's work. The
    // commas stay in the name, since the text as a whole is not a pair of numbers.
    QTest::newRow("center by name, plus signs and commas as Google's documentation writes them")
        << "center=Brooklyn+Bridge,New+York,NY&zoom=13" + size
        << QStringList{"centre 0 0 Brooklyn Bridge,New York,NY"} << 0;
    // With coordinates a missing zoom is an error, but a named place may be given without one.
    QTest::newRow("center by name without a zoom")
        << "center=Testham" + size << QStringList{"centre 0 0 Testham"} << 0;
    QTest::newRow("center percent-encoded, accents kept")
        << "center=Z%C3%BCrich&zoom=12" + size << QStringList{"centre 0 0 Zürich"} << 0;
    // Spaces at both ends go, and the double space inside becomes one, so differently spaced
    // spellings give the same name.
    QTest::newRow("center with %20 spaces, trimmed")
        << "center=%20High%20%20Street,%20Testham%20&zoom=15" + size
        << QStringList{"centre 0 0 High Street, Testham"} << 0;
    // The index counts coordinates and names together: Testham is the second item and gets 1. Only
    // the two coordinates are stored in the group, so the index tells where the name has to be put
    // in later.
    QTest::newRow("markers: a name between coordinates keeps its place")
        << "markers=color:red%7C1,2%7CTestham%7C3,4" + size << QStringList{"marker 0 1 Testham"}
        << 2;
    // The second number is the markers parameter, counted from 0, so both names belong to group 1.
    // Their indexes start again at 0 there, although the first group already has a location.
    QTest::newRow("markers: names in the second group")
        << "markers=1,2&markers=label:S%7CTestham%7CLittleby" + size
        << QStringList{"marker 1 0 Testham", "marker 1 1 Littleby"} << 1;
    QTest::newRow("markers: an icon marker by name")
        << "markers=icon:https://example.org/pin.png%7CTestham" + size
        << QStringList{"marker 0 0 Testham"} << 0;
    QTest::newRow("path: names as points, in order")
        << "path=color:0x0000ff%7Cweight:5%7CTestham%7C1,2%7CLittleby" + size
        << QStringList{"path 0 0 Testham", "path 0 2 Littleby"} << 1;
    QTest::newRow("visible: names and coordinates")
        << "visible=Testham%7C1,2%7CLittleby" + size
        << QStringList{"visible 0 0 Testham", "visible 0 2 Littleby"} << 1;
    // The names come back in one list, in the order of their parameters in the query, each with
    // the slot it belongs to.
    QTest::newRow("a name in every parameter that takes one")
        << "center=Testham&zoom=14&markers=Littleby&path=Testham%7CNorthend&visible=Zurich" + size
        << QStringList{"centre 0 0 Testham", "marker 0 0 Littleby", "path 0 0 Testham",
                       "path 0 1 Northend", "visible 0 0 Zurich"}
        << 0;
    QTest::newRow("a name of the longest length")
        << "center=" + QByteArray(maxPlaceNameLength, 'a') + size
        << QStringList{"centre 0 0 " + QString(maxPlaceNameLength, u'a')} << 0;
    // The same name over and over: repeats are not merged, and each one counts towards the limit.
    // The pipe left at the end is an empty item and adds nothing.
    const QByteArray sixteen = QByteArray("Testham%7C").repeated(maxPlaceNames);
    QStringList names;
    for (int i = 0; i < maxPlaceNames; ++i)
        names.append(QStringLiteral("marker 0 %1 Testham").arg(i));
    QTest::newRow("as many names as one query may have")
        << "markers=" + sixteen + size << names << 0;
}

void tst_MapQuery::placeNames()
{
    QFETCH(QByteArray, query);
    QFETCH(QStringList, places);
    QFETCH(int, coordinates);

    const std::variant<MapQuery, QString> result = parseMapQuery(wire(query));
    if (const QString *message = std::get_if<QString>(&result))
        QFAIL(qPrintable(*message));
    const MapQuery &map = std::get<MapQuery>(result);
    QStringList seen;
    for (const PlaceName &place : map.places) {
        // Indexed by the slot's number, so the words must stand in the order of the enum, and a
        // new slot needs its word here too.
        static const char *const slotNames[] = {"centre", "marker", "path", "visible"};
        // The place's text is filled in last, so a percent sign in a name cannot be taken for one
        // of the numbered places.
        seen.append(QStringLiteral("%1 %2 %3 %4")
                        .arg(QLatin1String(slotNames[int(place.slot)]))
                        .arg(place.list)
                        .arg(place.index)
                        .arg(place.text));
    }
    QCOMPARE(seen, places);
    // Adds up the coordinates of all three kinds of list. Had a name left a filler entry at its
    // place, the sum would be too high.
    int given = int(map.visible.size());
    for (const MarkerGroup &group : map.markers)
        given += int(group.locations.size());
    for (const MapPath &path : map.paths)
        given += int(path.points.size());
    QCOMPARE(given, coordinates);
    // A named centre is held in places and not in centre. Each row above names at least one place,
    // so the centre must be unset in all of them.
    QCOMPARE(map.centre.has_value(), query.startsWith("center=") && places.isEmpty());
}

// One rule for the whole query: a value whose meaning is clear is drawn
// without a word; a style value that cannot be honoured is left out of the
// map and named in a warning; each row's query draws what its plainer twin
// draws.
void tst_MapQuery::lenientValues_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QByteArray>("same"); // what draws the same map
    QTest::addColumn<QString>("warning"); // in the one warning; empty: none

    QTest::newRow("format in capitals")
        << QByteArray("format=PNG") << QByteArray("format=png") << QString();
    QTest::newRow("format JPEG, as a client library documents it")
        << QByteArray("format=JPEG") << QByteArray("format=jpg") << QString();
    QTest::newRow("format jpeg") << QByteArray("format=jpeg") << QByteArray("format=jpg")
                                 << QString();
    QTest::newRow("format Jpg-Baseline")
        << QByteArray("format=Jpg-Baseline") << QByteArray("format=jpg-baseline") << QString();
    QTest::newRow("maptype Roadmap")
        << QByteArray("maptype=Roadmap") << QByteArray("maptype=roadmap") << QString();
    QTest::newRow("maptype SATELLITE")
        << QByteArray("maptype=SATELLITE") << QByteArray("maptype=satellite") << QString();

    const QByteArray pin = "markers=color:red%7C1,2";
    // shadow is a known key without effect here. Either value gives the plain pin and a warning,
    // wherever it stands among the styles.
    QTest::newRow("markers shadow:false, of Google's old maps")
        << QByteArray("markers=shadow:false%7Ccolor:red%7C1,2") << pin << "markers: shadow";
    QTest::newRow("markers shadow:true")
        << QByteArray("markers=color:red%7Cshadow:true%7C1,2") << pin << "markers: shadow";
    // Six of the eight digits are used: FFAA00 is kept and the alpha 80 dropped. The warning
    // quotes the value as it was written, capitals included.
    QTest::newRow("markers colour with alpha: drawn opaque")
        << QByteArray("markers=color:0xFFAA0080%7C1,2")
        << QByteArray("markers=color:0xFFAA00%7C1,2") << "markers: color \"0xFFAA0080\"";
    QTest::newRow("markers colour name in capitals")
        << QByteArray("markers=color:RED%7C1,2") << pin << QString();
    // The marker is still drawn, in the default red. Its location matters more than its shade, so
    // this is no refusal.
    QTest::newRow("markers colour unknown: the default red")
        << QByteArray("markers=color:pink%7C1,2") << QByteArray("markers=1,2")
        << "markers: color \"pink\"";
    QTest::newRow("markers style key in capitals")
        << QByteArray("markers=Color:red%7CLabel:Y%7C1,2")
        << QByteArray("markers=color:red%7Clabel:Y%7C1,2") << QString();
    // Labels are drawn as capitals, and y has only one possible meaning, so it is changed without
    // a warning. Two letters, in the next row, have none and are left out.
    QTest::newRow("markers label lower case: its capital")
        << QByteArray("markers=label:y%7C1,2") << QByteArray("markers=label:Y%7C1,2") << QString();
    QTest::newRow("markers label of two letters: no label")
        << QByteArray("markers=label:AB%7C1,2") << QByteArray("markers=1,2") << "markers: label";
    QTest::newRow("markers label empty: no label")
        << QByteArray("markers=label:%7C1,2") << QByteArray("markers=1,2") << "markers: label";
    QTest::newRow("markers size in capitals") << QByteArray("markers=size:Tiny%7C1,2")
                                              << QByteArray("markers=size:tiny%7C1,2") << QString();
    QTest::newRow("markers size unknown: normal")
        << QByteArray("markers=size:huge%7C1,2") << QByteArray("markers=1,2") << "markers: size";
    QTest::newRow("markers anchor unknown: the default")
        << QByteArray("markers=icon:http://x/y.png%7Canchor:middle%7C1,2")
        << QByteArray("markers=icon:http://x/y.png%7C1,2") << "markers: anchor";
    // One number is neither a named anchor nor a pixel pair. It is dropped and not completed with
    // a guess for the other axis.
    QTest::newRow("markers anchor of one number: the default")
        << QByteArray("markers=anchor:3%7C1,2") << QByteArray("markers=1,2") << "markers: anchor";
    QTest::newRow("markers anchor negative: the default")
        << QByteArray("markers=anchor:-1,3%7C1,2") << QByteArray("markers=1,2")
        << "markers: anchor";
    QTest::newRow("markers icon scale 3: scale 1")
        << QByteArray("markers=icon:http://x/y.png%7Cscale:3%7C1,2")
        << QByteArray("markers=icon:http://x/y.png%7C1,2") << "markers: scale";
    QTest::newRow("markers style key unknown") << QByteArray("markers=hue:0x00FF00%7C1,2")
                                               << QByteArray("markers=1,2") << "markers: \"hue\"";

    const QByteArray line = "path=1,2%7C3,4";
    // 0 and 65 lie just outside the weights that paths_data() accepts at their ends, 1 and 64.
    // They are not clamped to the nearer end but replaced by the default of 5.
    QTest::newRow("path weight 0: Google's 5")
        << QByteArray("path=weight:0%7C1,2%7C3,4") << line << "path: weight";
    QTest::newRow("path weight past the limit: Google's 5")
        << QByteArray("path=weight:65%7C1,2%7C3,4") << line << "path: weight";
    QTest::newRow("path weight with a fraction: Google's 5")
        << QByteArray("path=weight:2.5%7C1,2%7C3,4") << line << "path: weight";
    // Seven digits are neither six nor eight, so it is unclear which of them would be the alpha;
    // the default colour is used instead of part of the value.
    QTest::newRow("path colour of seven digits: the default")
        << QByteArray("path=color:0x1234567%7C1,2%7C3,4") << line << "path: color";
    QTest::newRow("path colour unknown: the default")
        << QByteArray("path=color:pink%7C1,2%7C3,4") << line << "path: color";
    QTest::newRow("path colour name in capitals")
        << QByteArray("path=color:BLUE%7C1,2%7C3,4") << QByteArray("path=color:blue%7C1,2%7C3,4")
        << QString();
    // A bad fill means no fill at all, so the path stays a line and does not become a polygon in
    // some default colour.
    QTest::newRow("path fill colour unknown: no fill")
        << QByteArray("path=fillcolor:0xZZ0000%7C1,2%7C3,4") << line << "path: fillcolor";
    QTest::newRow("path geodesic neither true nor false: straight")
        << QByteArray("path=geodesic:yes%7C1,2%7C3,4") << line << "path: geodesic";
    QTest::newRow("path geodesic in capitals")
        << QByteArray("path=geodesic:TRUE%7C1,2%7C3,4")
        << QByteArray("path=geodesic:true%7C1,2%7C3,4") << QString();
    QTest::newRow("path style key unknown")
        << QByteArray("path=width:3%7C1,2%7C3,4") << line << "path: \"width\"";
}

void tst_MapQuery::lenientValues()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QByteArray, same);
    QFETCH(QString, warning);

    const QByteArray place = "center=1,2&zoom=3&size=10x20&";
    // Both queries get the same placement, so whatever differs between the two maps comes from the
    // row's own parameter.
    const std::variant<MapQuery, QString> lenient = parseMapQuery(wire(place + parameter));
    const std::variant<MapQuery, QString> plain = parseMapQuery(wire(place + same));
    if (const QString *message = std::get_if<QString>(&lenient))
        QFAIL(qPrintable(*message));
    QVERIFY(std::holds_alternative<MapQuery>(plain));
    // The plain query must be free of warnings, or the row would compare one lenient reading with
    // another.
    QCOMPARE(std::get<MapQuery>(plain).warnings, QStringList());
    QCOMPARE(drawn(std::get<MapQuery>(lenient)), drawn(std::get<MapQuery>(plain)));
    const QStringList warnings = std::get<MapQuery>(lenient).warnings;
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        // One odd value, one warning: the fallback that replaces it must not be reported a second
        // time.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    }
}

// No application object is created: the parser works on strings and values and needs neither an
// event loop nor a display.
QTEST_APPLESS_MAIN(tst_MapQuery)
#include "tst_mapquery.moc"
