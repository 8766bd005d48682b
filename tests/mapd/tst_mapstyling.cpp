// Google's style= on vector maps of the fixture town, Testham
// (tests/vector/town.osm, whose header says where each feature lies): each
// style read at the pixel of the feature it changes, and the style table's
// copy it makes.
#include "mapdtestsupport.h"
#include "query/mapstyle.h"
#include "query/query.h"
#include "render/labels.h"
#include "render/maprenderer.h"
#include "render/projection.h"
#include "render/styling.h"
#include "render/vectordrawing.h"
#include "render/vectorstyle.h"
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"
#include "tiles/vectortile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <optional>

namespace {

// Colours read from a drawn map are compared with this tolerance rather than for equality, because
// an expected value worked out by hand in HSL can differ from the drawn one by a rounding step.
// Exact comparison would make such rows fail over a single unit in one channel.
bool near(QRgb a, QRgb b, int tolerance = 3)
{
    return nearColour(a, b, tolerance);
}

// The fixed centre, zoom and size complete the query, so that a test of the style table can give
// the style parameters alone. Nothing is drawn here and the parser's warnings are dropped: a
// caller that needs its style to have been accepted has to check that the list isn't empty.
QList<MapStyle> stylesOf(const QByteArray &query)
{
    return parse("center=50,10&zoom=15&size=10x10&" + query).styles;
}

using Drawn = DrawnVectorMap;

} // namespace

// The tests work at three depths. The table tests apply parsed styles to the default table and
// read the resulting rules; the pixel and label tests draw the map through draw(); the warning and
// ETag tests go through a whole MapRenderer by render(), because those values are part of its
// answer. The last two share the source that initTestCase() opens. A slot whose name ends in _data
// supplies the rows for the slot without that ending, so both must use the same column names and
// types.
class tst_MapStyling : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void styledPixel_data();
    void styledPixel();
    void greyscale();
    void labelsOff();
    void language_data();
    void language();
    void defaultTableUnchanged();
    void tableChanges_data();
    void tableChanges();
    void selectsNothing_data();
    void selectsNothing();
    void everyRuleNamesGoogleTypes();
    void readmeTableIsTheRules();
    void warningsFollowTheSource_data();
    void warningsFollowTheSource();
    void anotherStyleAnotherMap();

private:
    // The pixel tests read the geometry without the names over it.
    enum Labels { WithoutLabels, WithLabels };
    // Styling comes before any clearing of labels, so a style that wrongly reached the geometry
    // would still show in a map drawn without names.
    Drawn draw(const QByteArray &query, Labels labels = WithoutLabels);
    // The result is always filled when this returns, since a timeout ends the program. Callers
    // therefore dereference it without a check.
    std::optional<MapRenderer::Result> render(MapRenderer &renderer, const QByteArray &query);

    // Owned here for the whole run and lent as a raw pointer to the tile caches. Those caches are
    // locals of the tests, so they are gone before the source is.
    std::unique_ptr<MBTilesSource> source;
};

// Qt Test runs this before the other slots and skips them when it fails, which is why they use the
// source without testing it for null.
void tst_MapStyling::initTestCase()
{
    QString error;
    source = openVectorFixture(QStringLiteral("town"), &error);
    QVERIFY2(source, qPrintable(error));
    // The renderer's warnings depend on the kind of tiles: with raster tiles a style is answered
    // by a warning and the map stays unstyled.
    QVERIFY(source->holdsVectorTiles());
}

// The map of the query drawn from the fixture's tiles with its styles
// applied to the default table, as the renderer does.
Drawn tst_MapStyling::draw(const QByteArray &query, Labels labels)
{
    // The result is a separate table, so the clearing below touches this map alone and not the
    // default that later tests start from.
    VectorStyle style = styledVectorStyle(VectorStyle::defaultStyle(), parse(query).styles);
    // A name or its halo could lie across the sampled pixel and hide the colour of the feature
    // under it.
    if (labels == WithoutLabels)
        style.labels.clear();
    return drawVectorQuery(*source, query, style, QStringLiteral("© OpenStreetMap contributors"));
}

// Each row gives a style, one point and the colour wanted there. Rows often come in pairs, one
// where the style must act and one on a neighbouring feature type that it must leave alone.
void tst_MapStyling::styledPixel_data()
{
    QTest::addColumn<QByteArray>("styles");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    // The colour expected there; with besideIt, the colour of the same map
    // 0.0004 degrees east (the land beside a street).
    QTest::addColumn<uint>("expected");
    // When this is true the expected column isn't read, and such rows hold 0 there. The comparison
    // with the land beside the street needs no knowledge of which land colour lies at that point.
    QTest::addColumn<bool>("besideIt");

    // One point inside the lake serves all the water rows, so the differences between them come
    // from the styles alone.
    const double lakeLatitude = 50.00515;
    const double lakeLongitude = 9.9970;
    QTest::newRow("water red: the lake red")
        << QByteArray("style=feature:water%7Ccolor:0xff0000") << lakeLatitude << lakeLongitude
        << uint(0xff0000) << false;
    QTest::newRow("water geometry.fill red: the lake red")
        << QByteArray("style=feature:water%7Celement:geometry.fill%7Ccolor:0xff0000")
        << lakeLatitude << lakeLongitude << uint(0xff0000) << false;
    // A style of the labels must not leak into the polygon. The expected value is read from the
    // default table, so a change of the default water colour doesn't break the row.
    QTest::newRow("water labels red: the lake as it was")
        << QByteArray("style=feature:water%7Celement:labels%7Ccolor:0xff0000") << lakeLatitude
        << lakeLongitude << uint(styleColour("water")) << false;
    QTest::newRow("roads off: landscape where the residential street was")
        << QByteArray("style=feature:road%7Cvisibility:off") << 50.0020 << 10.0000 << 0u << true;
    QTest::newRow("roads off: landscape where the primary road was")
        << QByteArray("style=feature:road%7Cvisibility:off") << 49.9980 << 9.9960 << 0u << true;
    QTest::newRow("local roads green: the residential street green")
        << QByteArray("style=feature:road.local%7Celement:geometry%7Ccolor:0x00ff00") << 50.0020
        << 10.0000 << uint(0x00ff00) << false;
    // The same style as in the row before, read on the primary road: its type is road.arterial, a
    // sibling of road.local, so it keeps its default fill.
    QTest::newRow("local roads green: not the primary road")
        << QByteArray("style=feature:road.local%7Celement:geometry%7Ccolor:0x00ff00") << 49.9980
        << 9.9960 << uint(styleColour("road-primary-fill")) << false;
    QTest::newRow("highways blue: the motorway blue")
        << QByteArray("style=feature:road.highway%7Celement:geometry.fill%7Ccolor:0x0000ff")
        << 50.0040 << 9.9900 << uint(0x0000ff) << false;
    // No element is given, so the style covers the fill as well. The motorway is matched both by
    // road.highway and by this narrower type.
    QTest::newRow("controlled access blue: the motorway blue")
        << QByteArray("style=feature:road.highway.controlled_access%7Ccolor:0x0000ff") << 50.0040
        << 9.9900 << uint(0x0000ff) << false;
    // The counterpart of the row before: a trunk road doesn't belong to the controlled-access type
    // and keeps its own colour.
    QTest::newRow("controlled access blue: not the trunk road")
        << QByteArray("style=feature:road.highway.controlled_access%7Ccolor:0x0000ff") << 50.0065
        << 10.0110 << uint(styleColour("road-trunk-fill")) << false;
    // The colours below are the reference's definitions worked out in HSL
    // for the water's default #aadaff (see tst_stylecolours).
    QTest::newRow("hue red on the lake: the lake's lightness and saturation, red's hue")
        << QByteArray("style=feature:water%7Chue:0xff0000") << lakeLatitude << lakeLongitude
        << uint(0xffaaaa) << false;
    // #aadaff has its largest channel at 255 and its smallest at 170, so its lightness is 0.833
    // and its saturation 1. Lightness -50 halves the lightness to 0.417, which spreads the
    // channels from 0 to about 212; green keeps its place 48/85 of the way up, at 120, giving
    // #0078d4.
    QTest::newRow("lightness -50 on the lake")
        << QByteArray("style=feature:water%7Clightness:-50") << lakeLatitude << lakeLongitude
        << uint(0x0078d4) << false;
    // Gamma raises the lightness to that power: 0.833 squared is 0.694. At full saturation the
    // channels then run from 0.389 to 1, that is from 0x63 to 0xff, with green at 0xbb.
    QTest::newRow("gamma 2 on the lake")
        << QByteArray("style=feature:water%7Cgamma:2") << lakeLatitude << lakeLongitude
        << uint(0x63bbff) << false;
    // The lightness becomes 1 - 0.833 = 0.167, so the channels run from 0 to 85 (0x55) and green
    // lies at 48 (0x30). Hue and saturation stay.
    QTest::newRow("invert_lightness on the lake")
        << QByteArray("style=feature:water%7Cinvert_lightness:true") << lakeLatitude
        << lakeLongitude << uint(0x003055) << false;
    // Pure red has lightness 0.5. A positive lightness moves it that share of the way to white:
    // 0.5 + 0.5 * 0.5 = 0.75, which is #ff8080.
    QTest::newRow("two stylers in their order: red, then lighter")
        << QByteArray("style=feature:water%7Ccolor:0xff0000%7Clightness:50") << lakeLatitude
        << lakeLongitude << uint(0xff8080) << false;
    // Splitting the stylers over two style parameters must give the same colour as one style
    // holding both, since the second starts from what the first left.
    QTest::newRow("two styles: red, then lighter")
        << QByteArray("style=feature:water%7Ccolor:0xff0000&style=feature:water%7Clightness:50")
        << lakeLatitude << lakeLongitude << uint(0xff8080) << false;
    // A colour replaces whatever was there, so the lightness set before it leaves no trace.
    // Together with the row before, this proves that the order of the parameters counts.
    QTest::newRow("two styles the other way: lighter, then red")
        << QByteArray("style=feature:water%7Clightness:50&style=feature:water%7Ccolor:0xff0000")
        << lakeLatitude << lakeLongitude << uint(0xff0000) << false;
    // A style without a feature covers every type, water too. The narrower style wins because it
    // comes later, not because it is narrower.
    QTest::newRow("a later style over an earlier: all grey, then water red")
        << QByteArray("style=color:0x808080&style=feature:water%7Ccolor:0xff0000") << lakeLatitude
        << lakeLongitude << uint(0xff0000) << false;
    // Lightness runs from -100 to 100, so 500 is rejected. The expected #ff8080 needs both
    // neighbours: without the first the lake would be a light blue, and without the last plain
    // red.
    QTest::newRow("a malformed style between two: the others applied")
        << QByteArray("style=feature:water%7Ccolor:0xff0000&style=feature:water%7Clightness:500"
                      "&style=feature:water%7Clightness:50")
        << lakeLatitude << lakeLongitude << uint(0xff8080) << false;
    // A colour has to be written 0xRRGGBB; a colour name makes the style malformed, and it is left
    // out instead of failing the whole map.
    QTest::newRow("a malformed style alone: the lake as it was")
        << QByteArray("style=feature:water%7Ccolor:red") << lakeLatitude << lakeLongitude
        << uint(styleColour("water")) << false;
    QTest::newRow("landscape black: the land between the motorway and Tunnel Road")
        << QByteArray("style=feature:landscape%7Celement:geometry.fill%7Ccolor:0x000000") << 50.0032
        << 9.9870 << uint(0x000000) << false;
    QTest::newRow("local roads 20 wide: the street's colour beside it")
        << QByteArray("style=feature:road.local%7Celement:geometry%7Cweight:20%7Ccolor:0x00ff00")
        << 50.0020 << 10.0003 << uint(0x00ff00) << false;
}

void tst_MapStyling::styledPixel()
{
    QFETCH(QByteArray, styles);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(uint, expected);
    QFETCH(bool, besideIt);

    const Drawn styled = draw("center=50.0010,10.0000&zoom=15&size=640x400&format=png32&" + styles);
    const QRgb got = styled.at(latitude, longitude);
    // With besideIt the reference comes from the same styled map. At zoom 15, 0.0004 degrees is a
    // little over 9 pixels, far enough to leave the street.
    const QRgb wanted = besideIt ? styled.at(latitude, longitude + 0.0004) : QRgb(expected);
    QVERIFY2(near(got, wanted),
             qPrintable(rgbText(got) + QLatin1String(" is not ") + rgbText(wanted)));
    if (besideIt) {
        // Not by chance: the unstyled map has a road there.
        const Drawn plain = draw("center=50.0010,10.0000&zoom=15&size=640x400&format=png32");
        // Without this, a wrong coordinate that hits bare land would let the "roads off" rows pass
        // with the roads still drawn.
        QVERIFY(!near(plain.at(latitude, longitude), wanted));
    }
}

// Google's recipe for a grey map: every pixel of a map without markers or
// paths grey, its names too.
void tst_MapStyling::greyscale()
{
    // A saturation of -100 makes red, green and blue equal at the same lightness. Labels are drawn
    // here so that text and halo colours are checked as well.
    const Drawn drawn = draw("center=50.0010,10.0000&zoom=15&size=640x400&format=png32"
                             "&style=feature:all%7Csaturation:-100",
                             WithLabels);
    // The unstyled map is drawn without names, so the coloured pixels counted below come from its
    // geometry.
    const Drawn plain = draw("center=50.0010,10.0000&zoom=15&size=640x400&format=png32");
    int colouredBefore = 0;
    for (int y = 0; y < drawn.image.height(); ++y) {
        for (int x = 0; x < drawn.image.width(); ++x) {
            const QRgb pixel = drawn.image.pixel(x, y);
            // Neighbouring channels may differ by one step, which leaves room for rounding when
            // edges are blended. The first pixel beyond that ends the test with its position and
            // colour.
            if (std::abs(qRed(pixel) - qGreen(pixel)) > 1 ||
                std::abs(qGreen(pixel) - qBlue(pixel)) > 1)
                QFAIL(
                    qPrintable(QStringLiteral("(%1, %2) is %3").arg(x).arg(y).arg(rgbText(pixel))));
            const QRgb before = plain.image.pixel(x, y);
            // Red against blue is enough to recognise a coloured pixel such as the lake's #aadaff,
            // where they differ by 85. The wider limit of 8 keeps near-greys out of the count.
            if (std::abs(qRed(before) - qBlue(before)) > 8)
                ++colouredBefore;
        }
    }
    // Guards against a map that was grey or empty to begin with, on which the loop above would
    // prove nothing. The image has 256000 pixels, so 1000 is under half a percent of it.
    QVERIFY(colouredBefore > 1000);
}

// Google's way to hide every name: none placed, the geometry drawn.
void tst_MapStyling::labelsOff()
{
    const QByteArray query = "center=50.0010,10.0000&zoom=15&size=640x400&format=png32";
    // The unstyled map must place some names first, or an empty list afterwards would say nothing
    // about the style.
    QVERIFY(draw(query, WithLabels).labels.size() >= 5);
    const Drawn off = draw(query + "&style=element:labels%7Cvisibility:off", WithLabels);
    QCOMPARE(off.labelTexts(), QStringList());
    // Exact equality, with no tolerance: hiding labels by style has to give the very image that a
    // table without label rules gives, so the style neither leaves a trace of the text nor alters
    // the geometry.
    QCOMPARE(off.image, draw(query).image);
    // Road names alone hidden: the town keeps its name.
    const Drawn roads =
        draw(query + "&style=feature:road%7Celement:labels%7Cvisibility:off", WithLabels);
    QVERIFY(roads.labelTexts().contains(QStringLiteral("Testham")));
    // High Street is placed when no style is given, as the language rows expect at a closer zoom,
    // so its absence here is the road style's work.
    QVERIFY(!roads.labelTexts().contains(QStringLiteral("High Street")));
}

// Each row lists names that must be on the map and names that must not. The second list catches a
// map that shows a name in two languages or in the wrong one.
void tst_MapStyling::language_data()
{
    QTest::addColumn<QByteArray>("parameter");
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<QStringList>("notPlaced");

    // The parameter asks for no language; it stands there because the query ends in an ampersand
    // and each row has to append something.
    QTest::newRow("no language: the tiles' names")
        << QByteArray("sensor=false") << QStringList{"Testham", "High Street", "Mill Lane"}
        << QStringList{"Testhamme", "Grande Rue"};
    QTest::newRow("fr: the names in French")
        << QByteArray("language=fr") << QStringList{"Testhamme", "Grande Rue", "Rue du Moulin"}
        << QStringList{"Testham", "High Street", "Mill Lane"};
    // There are no names for the region, so the lookup has to fall back from fr-CA to fr before it
    // gives up and uses the tiles' own names.
    QTest::newRow("fr-CA: its language's names")
        << QByteArray("language=fr-CA") << QStringList{"Testhamme", "Grande Rue"}
        << QStringList{"Testham", "High Street"};
    // The fallback is made name by name: the street has a German name and takes it, while the town
    // and Mill Lane keep theirs on the same map.
    QTest::newRow("de: the street in German, the town without a German name as it is")
        << QByteArray("language=de") << QStringList{"Hauptstraße", "Testham", "Mill Lane"}
        << QStringList{"High Street", "Testhamme"};
    QTest::newRow("a language the tiles have no names in: every name as it is")
        << QByteArray("language=ja") << QStringList{"Testham", "High Street", "Mill Lane"}
        << QStringList{"Testhamme", "Hauptstraße"};
    // A value that isn't a language tag must not empty the map of names; the result is the same as
    // with no language at all.
    QTest::newRow("not a language tag: the tiles' names")
        << QByteArray("language=12") << QStringList{"Testham", "High Street"}
        << QStringList{"Testhamme"};
}

void tst_MapStyling::language()
{
    QFETCH(QByteArray, parameter);
    QFETCH(QStringList, placed);
    QFETCH(QStringList, notPlaced);

    const Drawn drawn =
        draw("center=50.0000,10.0000&zoom=16&size=640x640&format=png32&" + parameter, WithLabels);
    // The lists are checked for containment, not equality, so further names on the map don't
    // disturb a row.
    for (const QString &name : placed)
        QVERIFY2(drawn.labelTexts().contains(name),
                 qPrintable(name + QLatin1String(" not in ") +
                            drawn.labelTexts().join(QLatin1String(", "))));
    for (const QString &name : notPlaced)
        QVERIFY2(!drawn.labelTexts().contains(name), qPrintable(name));
}

void tst_MapStyling::defaultTableUnchanged()
{
    // Read before the style is applied, so that the comparison below would notice if styling had
    // written through to the shared default table.
    const QRgb water = styleColour("water");
    // The style has no feature and changes two properties at once, colour and visibility, so both
    // kinds of write to the table are covered.
    const VectorStyle styled = styledVectorStyle(VectorStyle::defaultStyle(),
                                                 stylesOf("style=color:0x123456%7Cvisibility:off"));
    // First proves that the copy did change; an ignored style would leave the default intact too
    // and make the remaining checks worthless.
    QCOMPARE(styled.rule(u"water")->colour.rgb(), qRgb(0x12, 0x34, 0x56));
    QCOMPARE(styleColour("water"), water);
    QVERIFY(VectorStyle::defaultStyle().rule(u"water")->visible);
}

// The expected column holds either the text of a value or a form that tableChanges() resolves
// against the default table: "default" for a fill colour, "casing+fill-default" and "fill+4" for
// widths. These keep the rows valid when the default widths or colours are changed.
void tst_MapStyling::tableChanges_data()
{
    QTest::addColumn<QByteArray>("styles");
    QTest::addColumn<QString>("rule"); // a rule id, or "label:" and a label rule's id
    QTest::addColumn<QString>("what"); // visible, width at zoom 15 at scale 1, fill, stroke, halo
    QTest::addColumn<QString>("expected");

    QTest::newRow("labels off: every label rule hidden, road names too")
        << QByteArray("style=element:labels%7Cvisibility:off") << "label:road-local-name"
        << "visible"
        << "false";
    QTest::newRow("labels off: place names hidden")
        << QByteArray("style=element:labels%7Cvisibility:off") << "label:place-town"
        << "visible"
        << "false";
    QTest::newRow("labels off: geometry kept")
        << QByteArray("style=element:labels%7Cvisibility:off") << "water"
        << "visible"
        << "true";
    // The later style brings back part of what the earlier one hid, so visibility is settled style
    // by style in their order.
    QTest::newRow("labels off, then road labels on")
        << QByteArray("style=element:labels%7Cvisibility:off&style=feature:road%7Celement:labels"
                      "%7Cvisibility:on")
        << "label:road-local-name"
        << "visible"
        << "true";
    QTest::newRow("label text fill red")
        << QByteArray("style=element:labels.text.fill%7Ccolor:0xff0000") << "label:place-town"
        << "fill"
        << "#ff0000";
    QTest::newRow("label text fill red: halo kept")
        << QByteArray("style=element:labels.text.fill%7Ccolor:0xff0000") << "label:road-local-name"
        << "stroke"
        << "#ffffff";
    QTest::newRow("label text stroke red")
        << QByteArray("style=element:labels.text.stroke%7Ccolor:0xff0000")
        << "label:road-local-name"
        << "stroke"
        << "#ff0000";
    // The default halo is white, lightness 1, so inverting gives lightness 0, which is black.
    QTest::newRow("inverted labels: black halo")
        << QByteArray("style=element:labels%7Cinvert_lightness:true") << "label:road-local-name"
        << "stroke"
        << "#000000";
    // A later invert_lightness:false takes back the inversion for the features it selects. The
    // next row reads another road class to show that the rest stay inverted.
    QTest::newRow("inverted labels, then not for one feature: its halo as it was")
        << QByteArray("style=element:labels%7Cinvert_lightness:true&style=feature:road.local%7C"
                      "element:labels%7Cinvert_lightness:false")
        << "label:road-local-name"
        << "stroke"
        << "#ffffff";
    QTest::newRow("inverted labels, then not for one feature: the others still inverted")
        << QByteArray("style=element:labels%7Cinvert_lightness:true&style=feature:road.local%7C"
                      "element:labels%7Cinvert_lightness:false")
        << "label:road-arterial-name"
        << "stroke"
        << "#000000";
    // The styler sets a state and doesn't toggle: two styles that both select this label leave it
    // black, where flipping twice would bring back the white.
    QTest::newRow("invert_lightness twice: inverted once")
        << QByteArray("style=element:labels%7Cinvert_lightness:true&style=invert_lightness:true")
        << "label:road-local-name"
        << "stroke"
        << "#000000";
    QTest::newRow("invert_lightness false alone: as it was")
        << QByteArray("style=feature:water%7Cinvert_lightness:false") << "water"
        << "fill"
        << "default";
    QTest::newRow("halo weight 4")
        << QByteArray("style=element:labels.text.stroke%7Cweight:4") << "label:place-town"
        << "halo"
        << "4";
    QTest::newRow("road weight 3: the fill 3 pixels wide at every zoom")
        << QByteArray("style=feature:road.local%7Celement:geometry.fill%7Cweight:3")
        << "road-minor-fill"
        << "width"
        << "3";
    // The casing lies under the fill and shows at its edges, so it has to grow with it. If the
    // default casing were 8 and the fill 6, a fill of 3 would need a casing of 3 + (8 - 6) = 5 to
    // keep the outline as thick as before.
    QTest::newRow("road weight 3: its casing 3 wider than before")
        << QByteArray("style=feature:road.local%7Celement:geometry.fill%7Cweight:3")
        << "road-minor-casing"
        << "width"
        << "casing+fill-default";
    // A stroke weight is the thickness of the outline on one side. The casing is a single line
    // under the fill, so it becomes fill + 2 * 2.
    QTest::newRow("road stroke weight 2: outlines 2 each side of the fill")
        << QByteArray("style=feature:road.arterial%7Celement:geometry.stroke%7Cweight:2")
        << "road-primary-casing"
        << "width"
        << "fill+4";
    // The fill is set after the stroke, yet the casing has to follow it: 5 + 2 * 2 = 9. A casing
    // worked out once from the default fill, when the stroke weight was read, would fail here.
    QTest::newRow("road stroke weight 2 and fill weight 5 after it")
        << QByteArray("style=feature:road.arterial%7Celement:geometry.stroke%7Cweight:2"
                      "&style=feature:road.arterial%7Celement:geometry.fill%7Cweight:5")
        << "road-primary-casing"
        << "width"
        << "9";
    // Zero is a valid weight and must arrive as width 0, not be taken for "no weight given" and
    // leave the default.
    QTest::newRow("weight 0: a line not drawn")
        << QByteArray("style=feature:road%7Cweight:0") << "road-primary-fill"
        << "width"
        << "0";
    QTest::newRow("simplified: casings dropped")
        << QByteArray("style=feature:road%7Cvisibility:simplified") << "road-primary-casing"
        << "visible"
        << "false";
    QTest::newRow("simplified: fills kept")
        << QByteArray("style=feature:road%7Cvisibility:simplified") << "road-primary-fill"
        << "visible"
        << "true";
    // No feature is given, so the style reaches all labels, and simplifying has to choose between
    // them: the local road name goes, and the next row shows that the town's name stays.
    QTest::newRow("simplified: minor labels dropped")
        << QByteArray("style=visibility:simplified") << "label:road-local-name"
        << "visible"
        << "false";
    QTest::newRow("simplified: town names kept")
        << QByteArray("style=visibility:simplified") << "label:place-town"
        << "visible"
        << "true";
    // The second style names geometry.stroke alone, which is enough to undo what simplifying did
    // to the casing.
    QTest::newRow("simplified, then on: casings back")
        << QByteArray("style=feature:road%7Cvisibility:simplified&style=feature:road%7Celement:"
                      "geometry.stroke%7Cvisibility:on")
        << "road-primary-casing"
        << "visible"
        << "true";
    QTest::newRow("geometry.stroke: the casing coloured")
        << QByteArray("style=feature:road.arterial%7Celement:geometry.stroke%7Ccolor:0xff0000")
        << "road-primary-casing"
        << "fill"
        << "#ff0000";
    QTest::newRow("geometry.stroke: not the fill")
        << QByteArray("style=feature:road.arterial%7Celement:geometry.stroke%7Ccolor:0xff0000")
        << "road-primary-fill"
        << "fill"
        << "default";
    // The background is a rule of type landscape. Were it left out, land that no polygon covers
    // would keep its old colour between the styled areas.
    QTest::newRow("landscape: the background too")
        << QByteArray("style=feature:landscape%7Ccolor:0x000000") << "background"
        << "fill"
        << "#000000";
}

void tst_MapStyling::tableChanges()
{
    QFETCH(QByteArray, styles);
    QFETCH(QString, rule);
    QFETCH(QString, what);
    QFETCH(QString, expected);

    const QList<MapStyle> parsed = stylesOf(styles);
    // A typing error in a row would make the parser drop the style. Rows that expect a default
    // value would then pass without testing anything.
    QVERIFY(!parsed.isEmpty());
    const VectorStyle styled = styledVectorStyle(VectorStyle::defaultStyle(), parsed);
    const VectorStyle &plain = VectorStyle::defaultStyle();
    // Stays empty when a row asks for a property its kind of rule doesn't have here, and the last
    // comparison then fails, since no row expects an empty text.
    QString got;
    if (rule.startsWith(QLatin1String("label:"))) {
        // Skips the six characters of "label:". Label rules are looked up separately from the
        // geometry rules, so the prefix tells which of the two lookups to use.
        const LabelRule *label = styled.label(rule.mid(6));
        QVERIFY2(label, qPrintable(rule));
        if (what == QLatin1String("visible"))
            got = label->visible ? QStringLiteral("true") : QStringLiteral("false");
        else if (what == QLatin1String("fill"))
            got = label->textFill.name();
        else if (what == QLatin1String("stroke"))
            got = label->textStroke.name();
        else if (what == QLatin1String("halo"))
            got = QString::number(label->haloWidth);
    } else {
        const StyleRule *found = styled.rule(rule);
        QVERIFY2(found, qPrintable(rule));
        // Looked up in the unstyled table under the same id, as the base for the expectations that
        // are relative to a default.
        const StyleRule *before = plain.rule(rule);
        if (what == QLatin1String("visible")) {
            got = found->visible ? QStringLiteral("true") : QStringLiteral("false");
        } else if (what == QLatin1String("fill")) {
            got = found->colour.name();
            // QFETCH made a local variable of the column, so replacing its value here doesn't
            // alter the row.
            if (expected == QLatin1String("default"))
                expected = before->colour.name();
        } else if (what == QLatin1String("width")) {
            // At several zooms: a weight holds at every one.
            const QString fillId =
                QString(rule).replace(QLatin1String("-casing"), QLatin1String("-fill"));
            // A default width can vary with the zoom, while a weight from a style is constant.
            // Reading one zoom could hit the place where the two happen to agree.
            for (double zoom : {12.0, 15.0, 18.0}) {
                QString wanted = expected;
                if (expected == QLatin1String("casing+fill-default"))
                    wanted = QString::number(before->width.at(zoom) + 3 -
                                             plain.rule(fillId)->width.at(zoom));
                else if (expected == QLatin1String("fill+4"))
                    wanted = QString::number(plain.rule(fillId)->width.at(zoom) + 4);
                // The widths are compared as text of six significant digits, so the tiny errors of
                // floating-point sums don't count as a difference.
                QCOMPARE(QString::number(found->width.at(zoom)), wanted);
            }
            // The widths have been compared inside the loop and got is still empty, so falling
            // through to the final comparison would fail.
            return;
        }
    }
    QCOMPARE(got, expected);
}

namespace {

// Builds the exact warning text, so a change of wording in the answer has to be made here as well.
// The element defaults to "all", which is what a style without an element is reported as.
QString metNothing(const char *feature, const char *element = "all")
{
    return QStringLiteral("style feature:%1|element:%2: this map draws no such features; nothing "
                          "drawn differently")
        .arg(QLatin1String(feature), QLatin1String(element));
}

} // namespace

// An empty list of warnings means that the style found something to select. Each row that expects
// a warning must name a type or element absent from the view at zoom 16, not merely hidden in it.
void tst_MapStyling::selectsNothing_data()
{
    QTest::addColumn<QByteArray>("styles");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("land parcels: the table draws none")
        << QByteArray("style=feature:administrative.land_parcel%7Cvisibility:off")
        << QStringList{metNothing("administrative.land_parcel")};
    QTest::newRow("icons: this map draws none")
        << QByteArray("style=feature:poi%7Celement:labels.icon%7Cvisibility:off")
        << QStringList{metNothing("poi", "labels.icon")};
    QTest::newRow("businesses: the town has no shop")
        << QByteArray("style=feature:poi.business%7Cvisibility:off")
        << QStringList{metNothing("poi.business")};
    QTest::newRow("airports: the town has none")
        << QByteArray("style=feature:transit.station.airport%7Ccolor:0xff0000")
        << QStringList{metNothing("transit.station.airport")};
    QTest::newRow("country borders: the town lies within one")
        << QByteArray("style=feature:administrative.country%7Celement:geometry%7Ccolor:0xff0000")
        << QStringList{metNothing("administrative.country", "geometry")};
    QTest::newRow("bus stations' names: the town has none")
        << QByteArray("style=feature:transit.station.bus%7Celement:labels.text.fill%7C"
                      "color:0xff0000")
        << QStringList{metNothing("transit.station.bus", "labels.text.fill")};
    // The water style in the middle does select something. It must neither be named nor break the
    // order of the two warnings around it.
    QTest::newRow("two that meet nothing around one that does: the two in their order")
        << QByteArray("style=feature:transit.station.bus%7Cvisibility:off"
                      "&style=feature:water%7Ccolor:0xff0000"
                      "&style=feature:poi.business%7Cvisibility:off")
        << QStringList{metNothing("transit.station.bus"), metNothing("poi.business")};
    QTest::newRow("the lake: not named")
        << QByteArray("style=feature:water%7Ccolor:0xff0000") << QStringList();
    QTest::newRow("the lake's name: not named")
        << QByteArray("style=feature:water%7Celement:labels.text%7Ccolor:0xff0000")
        << QStringList();
    QTest::newRow("the town hall's name: not named")
        << QByteArray("style=feature:poi.government%7Celement:labels%7Cvisibility:off")
        << QStringList();
    QTest::newRow("the town's name: not named")
        << QByteArray("style=feature:administrative.locality%7Celement:labels.text.fill%7C"
                      "color:0xff0000")
        << QStringList();
    // What the map shows counts, not all its tiles hold: the border runs
    // along 49.9950, south of the view.
    QTest::newRow("the locality's border, south of the view: named")
        << QByteArray("style=feature:administrative.locality%7Celement:geometry.stroke%7C"
                      "color:0xff0000")
        << QStringList{metNothing("administrative.locality", "geometry.stroke")};
    QTest::newRow("the motorway's name, of controlled access: not named")
        << QByteArray("style=feature:road.highway.controlled_access%7Celement:labels%7C"
                      "visibility:off")
        << QStringList();
    // What counts is whether a feature was there to be selected, not whether it is visible
    // afterwards; otherwise each successful visibility:off would be reported as having no effect.
    QTest::newRow("roads hidden: they were there, not named")
        << QByteArray("style=feature:road%7Cvisibility:off") << QStringList();
    // The second style acts on roads that the first has hidden. It can't change a pixel, but the
    // roads are still in the tiles, so it isn't named either.
    QTest::newRow("roads hidden, then coloured: hidden roads are still there")
        << QByteArray("style=feature:road%7Cvisibility:off&style=feature:road%7Ccolor:0xff0000")
        << QStringList();
    QTest::newRow("every label hidden: the names were there, not named")
        << QByteArray("style=element:labels%7Cvisibility:off") << QStringList();

    // More than the answer's cap of warnings: the first named, then one
    // line for the rest.
    QByteArray many;
    QStringList capped;
    for (const char *feature : {"poi.business", "transit.station.airport"}) {
        for (const QString &element : styleElementTypes()) {
            // Each style starts with its own ampersand, so the collected text has one too many at
            // the front; it is cut off where the row is made, because the test adds one itself.
            many += "&style=feature:" + QByteArray(feature) + "%7Celement:" + element.toLatin1() +
                "%7Cvisibility:off";
            // The warnings come in the order of the styles, so the list holds the first ones up to
            // the limit.
            if (capped.size() < maxWarnings)
                capped.append(metNothing(feature, qPrintable(element)));
        }
    }
    // The row is about overflowing the limit. If the limit were raised to the number of styles
    // made here, or above it, the closing line added next would be a wrong expectation.
    QVERIFY(styleElementTypes().size() * 2 > maxWarnings);
    // One line stands for all the rest, so the full answer has one entry more than the limit.
    capped.append(QStringLiteral("more values or parameters not honoured, not named"));
    QTest::newRow("eighteen that meet nothing: sixteen named, then how many more")
        << many.mid(1) << capped;
}

// A style of a feature type that the map's tiles hold none of is accepted,
// draws nothing different and is named; one whose features are there is
// not, even where it hides them. Read from the renderer's answer, since the
// tiles decide.
void tst_MapStyling::selectsNothing()
{
    QFETCH(QByteArray, styles);
    QFETCH(QStringList, warnings);

    // A fresh cache and renderer for each row, so that nothing rendered for an earlier row can
    // answer this one.
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    const QByteArray query = "center=50.0010,10.0000&zoom=16&size=640x400&format=png32";
    const std::optional<MapRenderer::Result> styled = render(renderer, query + '&' + styles);
    QCOMPARE(styled->warnings, warnings);
    // The mixed row is left out by its inner water style, which does change the map and so its
    // ETag. The pattern starts with an ampersand, so it matches a water style that follows another
    // one.
    if (!warnings.isEmpty() && !styles.contains("&style=feature:water")) {
        // Nothing the style selects is there, so the map is the unstyled one.
        QCOMPARE(styled->etag, render(renderer, query)->etag);
    }
}

// The table's rules name Google's own types, so that every style reaches
// them: a misspelt type would never be styled.
void tst_MapStyling::everyRuleNamesGoogleTypes()
{
    // The other direction is not checked here: a Google type may have no rule at all, as the land
    // parcels row shows.
    for (const StyleRule &rule : VectorStyle::defaultStyle().rules) {
        QVERIFY2(styleFeatureTypes().contains(rule.featureType), qPrintable(rule.id));
        // A drawn rule is one fill or one outline, so its element has to be one of these two. A
        // broader element such as "geometry" belongs in a query, where it selects both.
        QVERIFY2(rule.element == QLatin1String("geometry.fill") ||
                     rule.element == QLatin1String("geometry.stroke"),
                 qPrintable(rule.id));
    }
    // Label rules are checked for their feature type alone.
    for (const LabelRule &rule : VectorStyle::defaultStyle().labels)
        QVERIFY2(styleFeatureTypes().contains(rule.featureType), qPrintable(rule.id));
}

namespace {

// A rule's features as the README's table names them: its layer and the
// tests on their tags, "`boundary` admin_level 2 and maritime not 1". The
// brunnel is left out: bridges and tunnels are of the same classes.
struct Selection {
    QString layer;
    QList<StyleFilter> filters;
};

// The text serves two uses: it is what the table shows, and selectionsOf() compares it to
// recognise two equal selections. A filter of class with the values motorway and trunk on a layer
// transportation becomes "`transportation` class motorway, trunk", and a selection without filters
// is the layer's name alone.
QString describe(const Selection &selection)
{
    QStringList tests;
    for (const StyleFilter &filter : selection.filters) {
        tests.append(QString::fromLatin1(filter.key) +
                     (filter.negated ? QLatin1String(" not ") : QLatin1String(" ")) +
                     filter.values.join(QLatin1String(", ")));
    }
    const QString layer = u'`' + selection.layer + u'`';
    return tests.isEmpty() ? layer : layer + u' ' + tests.join(QLatin1String(" and "));
}

// The rules' and label rules' selections of one feature type, merged where
// that reads more plainly: one test on the same key of one layer, their
// values together; a layer's "class X" beside its "class not X", the whole
// layer.
QStringList selectionsOf(const QString &type)
{
    // Selections are kept in the order in which the rules first bring them, geometry rules before
    // label rules. The README has to follow that order, so moving a rule in the table can change a
    // row there.
    const VectorStyle &style = VectorStyle::defaultStyle();
    QList<Selection> found;
    bool background = false;
    // Takes one rule's layer and filters and either folds them into a selection already found or
    // appends a new one. It changes the entries of found in place.
    const auto add = [&found](const QString &layer, const QList<StyleFilter> &all) {
        Selection selection{layer, {}};
        for (const StyleFilter &filter : all) {
            if (filter.key != "brunnel")
                selection.filters.append(filter);
        }
        for (Selection &other : found) {
            if (other.layer != layer)
                continue;
            // Two selections can be folded into one only if each has a single test on the same
            // key. With further tests, joining the values of one key would also describe
            // combinations that no rule selects.
            if (other.filters.size() == 1 && selection.filters.size() == 1 &&
                other.filters.first().key == selection.filters.first().key) {
                StyleFilter &mine = other.filters.first();
                const StyleFilter &theirs = selection.filters.first();
                if (mine.negated == theirs.negated) {
                    if (mine.negated)
                        continue;
                    // For example, "class motorway" followed by "class trunk" becomes "class
                    // motorway, trunk". Values already listed are skipped, since a fill and its
                    // casing usually bring the same ones.
                    for (const QString &value : theirs.values) {
                        if (!mine.values.contains(value))
                            mine.values.append(value);
                    }
                    return;
                }
                // Sorted copies, so that the order in which two rules list their values doesn't
                // matter, while the order shown in the table stays that of the rule.
                QStringList a = mine.values, b = theirs.values;
                a.sort();
                b.sort();
                if (a == b) {
                    // One rule takes the values and the other takes everything but them, so
                    // together they select the whole layer; a selection without filters is written
                    // as just that.
                    other.filters.clear();
                    return;
                }
            }
            // Nothing new to tell: the same selection is already there, or the whole layer is and
            // includes this one.
            if (describe(other) == describe(selection) || other.filters.isEmpty())
                return;
        }
        found.append(selection);
    };
    for (const StyleRule &rule : style.rules) {
        if (rule.featureType != type)
            continue;
        // The background is not drawn from a tile layer, so there is no layer or filter to
        // describe. The flag keeps it apart and lets it be listed first.
        if (rule.kind == StyleRule::Kind::Background)
            background = true;
        else
            add(rule.layer, rule.filters);
    }
    for (const LabelRule &rule : style.labels) {
        if (rule.featureType == type)
            add(rule.layer, rule.filters);
    }
    QStringList described;
    if (background)
        described.append(QStringLiteral("the map's background (the land)"));
    for (const Selection &selection : std::as_const(found))
        described.append(describe(selection));
    return described;
}

// The README's table of Google's feature types, as the style table's rules
// make it: a row for every type that has rules of its own, or none and no
// sub-types.
QStringList featureTypeTable()
{
    // The first of these lines is also what readmeTableIsTheRules() searches the README for, so
    // the header there must match it to the letter.
    QStringList table{QStringLiteral("| Google feature type | OpenMapTiles layers and classes |"),
                      QStringLiteral("|---|---|")};
    const QStringList &types = styleFeatureTypes();
    for (const QString &type : types) {
        if (type == QLatin1String("all"))
            continue;
        const QStringList selections = selectionsOf(type);
        // The dot belongs to the test: "road" is a parent of "road.local", but a type that merely
        // begins with the same letters is not.
        const bool parent = std::any_of(types.begin(), types.end(), [&type](const QString &t) {
            return t.startsWith(type + u'.');
        });
        // A parent without rules gets no row, because what a style of it selects is already told
        // in the rows of its sub-types. A type with neither rules nor sub-types keeps its row,
        // which says so.
        if (selections.isEmpty() && parent)
            continue;
        // Both values go into one call of arg(), so a percent sign in the first can't be taken for
        // a place marker when the second is filled in.
        table.append(QStringLiteral("| `%1` | %2 |")
                         .arg(type,
                              selections.isEmpty()
                                  ? QStringLiteral("none: a style of it is named as selecting "
                                                   "nothing")
                                  : selections.join(QLatin1String("; "))));
    }
    return table;
}

} // namespace

// The README's table of what each Google feature type selects is the style
// table's rules: the rules are the truth, and the table is checked against
// them so that the two cannot drift apart.
void tst_MapStyling::readmeTableIsTheRules()
{
    QFile readme(QStringLiteral(MERIDANE_SOURCE_DIR "/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.fileName()));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
    const QStringList wanted = featureTypeTable();
    // The position is -1 if the README has no such header. That is reported further down, after
    // the wanted table has been printed.
    const qsizetype first = lines.indexOf(wanted.first());
    QStringList written;
    // The table ends at the first line that doesn't start with a bar. The test of first comes
    // before the access, since a position of -1 must not be used as an index.
    for (qsizetype i = first; first >= 0 && i < lines.size() && lines.at(i).startsWith(u'|'); ++i)
        written.append(lines.at(i));
    // Printed before the checks, because the first failing one leaves the function. Without
    // quoting, the line breaks come out as they are and the text can be pasted into the README.
    if (written != wanted)
        qInfo().noquote() << "The README's table, as the rules make it:\n" << wanted.join(u'\n');
    QVERIFY2(first >= 0, qPrintable(QLatin1String("no line ") + wanted.first()));
    // Runs to the longer of the two lists. value() gives an empty text beyond the end, so a row
    // too many or too few is reported as a difference in place of an index out of range.
    for (qsizetype i = 0; i < std::max(written.size(), wanted.size()); ++i)
        QCOMPARE(written.value(i), wanted.value(i));
}

// Turns the renderer's callback into a plain return value. The wait runs the event loop, so the
// answer may come during the call to render() or later.
std::optional<MapRenderer::Result> tst_MapStyling::render(MapRenderer &renderer,
                                                          const QByteArray &query)
{
    std::optional<MapRenderer::Result> result;
    renderer.render(parse(query), &renderer,
                    [&result](const MapRenderer::Result &r) { result = r; });
    // Ending the program is stricter than failing the test, but it means that this function never
    // returns while the callback still holds a reference to the local result.
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 20000))
        qFatal("no map within 20 s");
    return result;
}

// The same kinds of parameters are tried on both kinds of tiles. Colours, names and borders are
// not fixed to the same degree in each, so the warnings differ.
void tst_MapStyling::warningsFollowTheSource_data()
{
    QTest::addColumn<bool>("vector");
    QTest::addColumn<QByteArray>("parameters");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("vector: a good style, no warning")
        << true << QByteArray("style=feature:water%7Ccolor:0xff0000") << QStringList();
    // The warning quotes the style decoded, with a bar where the query has %7C, and gives the
    // reason for this one style.
    QTest::newRow("vector: a malformed style named")
        << true << QByteArray("style=feature:water%7Ccolor:red")
        << QStringList{QStringLiteral(
               "style \"feature:water|color:red\": color \"red\" is not 0xRRGGBB; not applied")};
    QTest::newRow("vector: language honoured")
        << true << QByteArray("language=fr") << QStringList();
    QTest::newRow("vector: region still named")
        << true << QByteArray("region=fr")
        << QStringList{QStringLiteral("region: borders and labels come as the tiles have them")};
    QTest::newRow("raster: style named as not honoured")
        << false << QByteArray("style=feature:water%7Ccolor:0xff0000")
        << QStringList{QStringLiteral(
               "style: raster tiles have their colours baked in; the map is drawn unstyled")};
    // Expects the same single line as the row before: on raster tiles no style is applied, so the
    // fault in this one makes no difference to the map.
    QTest::newRow("raster: a malformed style named as any style")
        << false << QByteArray("style=feature:water%7Ccolor:red")
        << QStringList{QStringLiteral(
               "style: raster tiles have their colours baked in; the map is drawn unstyled")};
    QTest::newRow("raster: language named as not honoured")
        << false << QByteArray("language=fr")
        << QStringList{QStringLiteral("language: raster tiles have their labels baked in; labels "
                                      "come as the tiles have them")};
}

// The raster file is made anew for each row, and both caches exist in each, since the mixed round
// needs the other kind as the default.
void tst_MapStyling::warningsFollowTheSource()
{
    QFETCH(bool, vector);
    QFETCH(QByteArray, parameters);
    QFETCH(QStringList, warnings);

    // Declared before the source that reads from it, so it is destroyed after that source; the
    // folder is not removed while the file is still in use.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("raster.mbtiles"));
    // The view's centre lies at about x 17293.95, y 11112.4 in tile units at zoom 15, and its 64
    // pixels reach an eighth of a tile each way. It therefore crosses from column 17293 into 17294
    // but stays in one row, and these two tiles cover it.
    QVERIFY(writeMBTiles(path, {TileId{15, 17293, 11112}, TileId{15, 17294, 11112}}));
    QString error;
    const std::unique_ptr<TileSource> raster = MBTilesSource::open(path, &error);
    QVERIFY2(raster, qPrintable(error));
    TileCache rasterCache(raster.get());
    TileCache vectorCache(source.get());
    const QString credit = QStringLiteral("© OpenStreetMap contributors");
    TileCache *kind = vector ? &vectorCache : &rasterCache;
    TileCache *otherKind = vector ? &rasterCache : &vectorCache;
    for (const bool mixed : {false, true}) {
        // Alone, or as another map type's tiles beside a default of the
        // other kind (--tiles NAME=SOURCE): the warnings are the drawn map's.
        MapRenderer renderer(mixed ? otherKind : kind, credit);
        // In the mixed round the default has the other kind of tiles, so a renderer that took its
        // warnings from the default would give the wrong list here while still passing the first
        // round.
        if (mixed)
            renderer.setMapType(QStringLiteral("satellite"), kind, credit);
        // The query names the map type in the mixed round alone; in the first round the default
        // source is the one under test.
        const std::optional<MapRenderer::Result> result =
            render(renderer,
                   "center=50.0052,9.9970&zoom=15&size=64x64&" +
                       QByteArray(mixed ? "maptype=satellite&" : "") + parameters);
        QCOMPARE(result->warnings, warnings);
    }
}

// The same query with another style is another map: another ETag.
void tst_MapStyling::anotherStyleAnotherMap()
{
    // One cache and one renderer serve all four queries, so the differences and the final
    // agreement can come from nothing but the styles.
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    const QByteArray query = "center=50.0052,9.9970&zoom=15&size=64x64";
    const QByteArray plain = render(renderer, query)->etag;
    const QByteArray red = render(renderer, query + "&style=feature:water%7Ccolor:0xff0000")->etag;
    const QByteArray blue = render(renderer, query + "&style=feature:water%7Ccolor:0x0000ff")->etag;
    // An empty tag would differ from a real one and let the next comparison pass without meaning.
    QVERIFY(!plain.isEmpty());
    QVERIFY(plain != red);
    QVERIFY(red != blue);
    // Asking for the first style again after another one has to give the same tag; a tag that
    // changed with each request would satisfy the inequalities above but make it useless for
    // caching.
    QCOMPARE(render(renderer, query + "&style=feature:water%7Ccolor:0xff0000")->etag, red);
}

// Supplies main() with the application object and event loop that the waiting in render() needs.
// The moc file is included after it because the class with Q_OBJECT is declared in this source
// file and not in a header.
QTEST_MAIN(tst_MapStyling)
#include "tst_mapstyling.moc"
