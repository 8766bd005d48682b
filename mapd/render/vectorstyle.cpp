/*
 * Holds the default look of a vector map as data, and the small tests and lookups a drawing needs
 * to apply it. A style is two ordered lists, rules for geometry and rules for labels; the first
 * list's order is the order of painting, so where a rule is appended decides what it covers. Each
 * rule names a layer, filters on a feature's tags, a colour, sizes by zoom, and a feature type and
 * element by which it can be addressed. Small builders fill in these rules, makeDefaultStyle()
 * puts them in order, and defaultStyle() builds the result once and shares it.
 */
#include "render/vectorstyle.h"

#include "tiles/vectortile.h"

#include <algorithm>
#include <cmath>

// The stops must be in ascending order of zoom, x being the zoom and y the value. Outside their
// range the nearest end's value holds, so nothing is extrapolated.
double ZoomStops::at(double zoom) const
{
    // Without this, first() below would be called on an empty list.
    if (stops.isEmpty())
        return 0;
    if (zoom <= stops.first().x())
        return stops.first().y();
    // Finds the first segment whose upper end is not below the zoom. On reaching it the zoom is
    // already known to be above the lower end, so two stops at the same zoom are passed over and
    // the division below never has a zero divisor.
    for (qsizetype i = 1; i < stops.size(); ++i) {
        const QPointF &low = stops.at(i - 1);
        const QPointF &high = stops.at(i);
        if (zoom > high.x())
            continue;
        // A fraction from just above 0 to 1. For the river's stops {14, 3} and {16, 6}, zoom 15
        // gives t = 0.5 and 3 * 2^0.5, about 4.24 pixels, where a straight line would give 4.5.
        const double t = (zoom - low.x()) / (high.x() - low.x());
        // Exponential where both ends are positive, as a width on the ground
        // doubles in pixels with each zoom; linear through zero.
        if (low.y() > 0 && high.y() > 0)
            return low.y() * std::pow(high.y() / low.y(), t);
        // Reached where either end is zero or negative, for which a ratio of the two would be a
        // division by zero or a power without a real value.
        return low.y() + (high.y() - low.y()) * t;
    }
    // Past the last stop the value stays put: the ferry line, whose last stop is {18, 2}, is 2
    // pixels wide at zoom 21 too.
    return stops.last().y();
}

// Changes the values and leaves the zooms alone. As a positive factor cancels out of the ratio in
// at(), the interpolated values between the stops grow by that same factor.
void ZoomStops::scale(double factor)
{
    for (QPointF &stop : stops)
        stop.setY(stop.y() * factor);
}

// Compares the tag as text, since the filter's values are strings while a tag may be a number or a
// boolean. An admin_level of 2 thus meets "2" whether it is held as signed, unsigned or double.
bool StyleFilter::matches(const VectorFeature &feature) const
{
    // A value that is not valid counts as not found: a plain filter then fails and a negated one
    // passes.
    const QVariant value = feature.tag(key);
    QString text;
    switch (value.typeId()) {
    case QMetaType::QString:
        text = value.toString();
        break;
    case QMetaType::LongLong:
        text = QString::number(value.toLongLong());
        break;
    case QMetaType::ULongLong:
        text = QString::number(value.toULongLong());
        break;
    case QMetaType::Double:
        // Qt's default format keeps six significant digits: 2.0 becomes "2" and 2.5 stays "2.5",
        // but 1234567.0 becomes "1.23457e+06". A filter on large or finely divided numbers has to
        // be written with this in mind.
        text = QString::number(value.toDouble());
        break;
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    default:
        break;
    }
    const bool found = value.isValid() && values.contains(text);
    // True for a listed value in a plain filter, and for an unlisted or absent one in a negated
    // filter. So isNot("maritime", {"1"}) keeps the borders that have no maritime tag at all.
    return found != negated;
}

namespace {

// The filters are joined by "and", and the first that fails ends the test. An empty list matches
// every feature, which is how rules such as water and building take their whole layer.
bool allMatch(const QList<StyleFilter> &filters, const VectorFeature &feature)
{
    return std::all_of(filters.begin(), filters.end(),
                       [&feature](const StyleFilter &filter) { return filter.matches(feature); });
}

} // namespace

// Looks at the filters only. The rule's layer and minZoom are not tested here, so a caller has to
// check them itself.
bool StyleRule::matches(const VectorFeature &feature) const
{
    return allMatch(filters, feature);
}

// The same test as for a geometry rule, and likewise without the layer or the minimum zoom.
bool LabelRule::matches(const VectorFeature &feature) const
{
    return allMatch(filters, feature);
}

// Searches from the front and returns the first rule of that id, or null where there is none. The
// pointer leads into the style's own list: it must not be used after the style is gone or its
// rules have been added to or removed.
const StyleRule *VectorStyle::rule(QStringView id) const
{
    for (const StyleRule &candidate : rules) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

// As rule(), but over the label rules, whose ids are looked up apart from those of the geometry;
// the same limits on the pointer's life hold.
const LabelRule *VectorStyle::label(QStringView id) const
{
    for (const LabelRule &candidate : labels) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

namespace {

// Passes where the tag has one of the values. Several values of one tag go into one filter, since
// two filters on the same key would both have to hold.
StyleFilter is(const char *key, const QStringList &values)
{
    return {QByteArray(key), values, false};
}

// Passes where the tag has none of the values, and also where the feature lacks the tag.
StyleFilter isNot(const char *key, const QStringList &values)
{
    return {QByteArray(key), values, true};
}

// The two values that take a way off the ground. The ground rules exclude both, and tunnels and
// bridges have rules of their own, so a road falls into just one of the three groups. The list is
// built during static initialisation, so the default style must not be asked for before that.
const QStringList brunnels{QStringLiteral("bridge"), QStringLiteral("tunnel")};

// Has no layer, filters or width, as it depends on no feature. It must be the first rule, or it
// would paint over those before it.
StyleRule background(const char *colour)
{
    StyleRule rule;
    rule.id = QStringLiteral("background");
    rule.kind = StyleRule::Kind::Background;
    rule.colour = QColor(QLatin1String(colour));
    rule.featureType = QStringLiteral("landscape.natural");
    rule.element = QStringLiteral("geometry.fill");
    return rule;
}

// An area rule. The filters are taken by value and moved in, so a caller may pass a temporary or
// keep its own copy. Leaving out minZoom gives 0, which sets no lower limit.
StyleRule fill(const char *id, const char *layer, QList<StyleFilter> filters, const char *colour,
               const char *featureType, double minZoom = 0)
{
    StyleRule rule;
    rule.id = QLatin1String(id);
    rule.kind = StyleRule::Kind::Fill;
    rule.layer = QLatin1String(layer);
    rule.filters = std::move(filters);
    rule.colour = QColor(QLatin1String(colour));
    rule.featureType = QLatin1String(featureType);
    rule.element = QStringLiteral("geometry.fill");
    rule.minZoom = minZoom;
    return rule;
}

// A line rule, whose width is given as stops of zoom and pixels. The element is the caller's
// choice, so that a casing or an outline can be addressed as a stroke apart from its fill. Dashes,
// cap and the casing flag keep their defaults until the caller sets them on the rule.
StyleRule line(const char *id, const char *layer, QList<StyleFilter> filters, const char *colour,
               QList<QPointF> width, const char *featureType, const char *element,
               double minZoom = 0)
{
    StyleRule rule;
    rule.id = QLatin1String(id);
    rule.kind = StyleRule::Kind::Line;
    rule.layer = QLatin1String(layer);
    rule.filters = std::move(filters);
    rule.colour = QColor(QLatin1String(colour));
    rule.width.stops = std::move(width);
    rule.featureType = QLatin1String(featureType);
    rule.element = QLatin1String(element);
    rule.minZoom = minZoom;
    return rule;
}

// The roads, from the least to the most important: each drawn over those
// before it. Widths are a road's fill; its casing is wider by casingExtra
// pixels at every stop, so that an outline shows on each side.
struct RoadClass {
    // Becomes the middle of the rule ids, as in road-minor-fill, so it has to be unique among the
    // classes.
    const char *name;
    // The values of the class tag that belong here. No value may stand in two entries, or such a
    // road would be drawn twice.
    QStringList classes;
    const char *featureType;
    const char *fillColour;
    // Not used for a path: it gets no casing on the ground or in a tunnel, and its casing on a
    // bridge is given another colour.
    const char *casingColour;
    // The paler fill of a tunnel; its casing keeps the ordinary casing colour and is told apart by
    // its dashes.
    const char *tunnelColour;
    QList<QPointF> width;
    // The total for both sides: 1.5 leaves 0.75 pixels of outline on each.
    double casingExtra;
    // Equal to the zoom of the first width stop in each entry below; keep the two in step when a
    // class is to appear earlier or later.
    double minZoom;
    // Governs tunnels and ground only. On a bridge even a class without a casing gets one.
    bool hasCasing;
    // Applied to the fills, never to the casings. Empty means a solid line.
    QList<qreal> dashes;
};

// The order of the entries is the order of painting in each pass over the roads, so a new class
// belongs at its rank and not at the end.
QList<RoadClass> roadClasses()
{
    return {
        {"path",
         {QStringLiteral("path")},
         "road.local",
         "#c4b8a5",
         "#c4b8a5",
         "#ddd5c8",
         {{14, 0.8}, {16, 1.2}, {18, 2}, {21, 4}},
         0,
         14,
         false,
         {2, 2}},
        {"track",
         {QStringLiteral("track")},
         "road.local",
         "#ffffff",
         "#d2c9b9",
         "#f4f1ec",
         {{14, 1}, {16, 2}, {18, 4}, {21, 14}},
         1.5,
         14,
         true,
         {}},
        {"service",
         {QStringLiteral("service")},
         "road.local",
         "#ffffff",
         "#d6d1c8",
         "#f4f1ec",
         {{13, 0.8}, {15, 2}, {16, 3}, {18, 7}, {21, 40}},
         1.5,
         13,
         true,
         {}},
        {"minor",
         {QStringLiteral("minor"), QStringLiteral("minor_construction")},
         "road.local",
         "#ffffff",
         "#d3cdc3",
         "#f4f1ec",
         {{12, 0.8}, {13, 1.5}, {14, 2.5}, {16, 6}, {18, 14}, {21, 90}},
         1.5,
         12,
         true,
         {}},
        {"tertiary",
         {QStringLiteral("tertiary"), QStringLiteral("tertiary_construction")},
         "road.arterial",
         "#ffffff",
         "#cdc5b8",
         "#f5f2ec",
         {{11, 0.8}, {12, 1.2}, {14, 3.5}, {16, 8}, {18, 18}, {21, 110}},
         1.5,
         11,
         true,
         {}},
        {"secondary",
         {QStringLiteral("secondary"), QStringLiteral("secondary_construction")},
         "road.arterial",
         "#fffbe8",
         "#cfc29f",
         "#f7f3e6",
         {{9, 0.7}, {11, 1.2}, {12, 1.8}, {14, 4}, {16, 9}, {18, 20}, {21, 120}},
         1.5,
         9,
         true,
         {}},
        {"primary",
         {QStringLiteral("primary"), QStringLiteral("primary_construction")},
         "road.arterial",
         "#fdf0b4",
         "#d8c47c",
         "#f8f1d6",
         {{7, 0.6}, {9, 1}, {11, 1.6}, {12, 2.2}, {14, 4.5}, {16, 10}, {18, 22}, {21, 130}},
         1.5,
         7,
         true,
         {}},
        {"trunk",
         {QStringLiteral("trunk"), QStringLiteral("trunk_construction")},
         "road.highway",
         "#fbd67c",
         "#dcaa45",
         "#f9e8c4",
         {{5, 0.6}, {8, 1.1}, {10, 1.8}, {12, 2.6}, {14, 5}, {16, 11}, {18, 24}, {21, 150}},
         1.5,
         5,
         true,
         {}},
        {"motorway",
         {QStringLiteral("motorway"), QStringLiteral("motorway_construction")},
         "road.highway.controlled_access",
         "#f8c152",
         "#d48f21",
         "#f8deb0",
         {{4, 0.6}, {8, 1.2}, {10, 2}, {12, 3}, {14, 5.5}, {16, 12}, {18, 26}, {21, 160}},
         1.8,
         4,
         true,
         {}},
    };
}

// Adds to the value at each stop, not to the interpolated width, so between stops the gain is a
// little more than extra. For a minor road at zoom 17 the fill is sqrt(6 * 14), about 9.17, and
// the casing sqrt(7.5 * 15.5), about 10.78: 1.61 wider, not 1.5.
QList<QPointF> widened(QList<QPointF> stops, double extra)
{
    for (QPointF &stop : stops)
        stop.setY(stop.y() + extra);
    return stops;
}

// Makes one of the rules of a road class: its class filter is joined with the given brunnel
// filter, so that both must hold. A casing takes the widened stops and is a stroke, a fill takes
// the plain width and is a fill; the two share the feature type and minimum zoom.
StyleRule roadRule(const RoadClass &road, const char *part, bool casing, const char *colour,
                   StyleFilter brunnel)
{
    // Named so that the bytes live until line() has copied them into the rule's id.
    const QByteArray id = QByteArray("road-") + road.name + '-' + part;
    StyleRule rule =
        line(id.constData(), "transportation", {is("class", road.classes), std::move(brunnel)},
             colour, casing ? widened(road.width, road.casingExtra) : road.width, road.featureType,
             casing ? "geometry.stroke" : "geometry.fill", road.minZoom);
    // line() does not set this flag, as its other callers draw no casings.
    rule.casing = casing;
    return rule;
}

// Appends the rules from the ground up: land, water, airports, buildings, tunnels, roads,
// railways, bridges, borders. Moving a block changes what hides what. Settings made through
// rules.last() belong to the rule appended just before, so nothing may be put between the two.
VectorStyle makeDefaultStyle()
{
    VectorStyle style;
    QList<StyleRule> &rules = style.rules;
    rules.append(background("#f5f3ee"));

    // Land: what grows, then what is built, then parks over both.
    const StyleFilter parkLike =
        is("subclass",
           {QStringLiteral("park"), QStringLiteral("garden"), QStringLiteral("village_green"),
            QStringLiteral("recreation_ground"), QStringLiteral("golf_course"),
            QStringLiteral("allotments")});
    rules.append(fill("landcover-wood", "landcover", {is("class", {QStringLiteral("wood")})},
                      "#cfe8bd", "landscape.natural.landcover"));
    // Shares its list of subclasses with landcover-park, once negated and once not, so that a
    // patch of grass is taken by exactly one of them. A subclass added to parkLike moves from this
    // rule to the other.
    rules.append(fill("landcover-grass", "landcover",
                      {is("class", {QStringLiteral("grass")}), isNot("subclass", parkLike.values)},
                      "#dcefcf", "landscape.natural.landcover"));
    rules.append(fill("landcover-farmland", "landcover",
                      {is("class", {QStringLiteral("farmland")})}, "#eef0d8",
                      "landscape.natural.landcover"));
    rules.append(fill("landcover-wetland", "landcover", {is("class", {QStringLiteral("wetland")})},
                      "#d9ebe3", "landscape.natural.landcover"));
    rules.append(fill("landcover-sand", "landcover", {is("class", {QStringLiteral("sand")})},
                      "#f6eed3", "landscape.natural.landcover"));
    rules.append(fill("landcover-ice", "landcover", {is("class", {QStringLiteral("ice")})},
                      "#fbfdff", "landscape.natural.landcover"));
    // From here the land use goes over the land cover, so a wood inside a residential area is
    // covered by it, while the park rules further down come out on top.
    rules.append(fill("landuse-residential", "landuse",
                      {is("class", {QStringLiteral("residential")})}, "#efece5",
                      "landscape.man_made"));
    rules.append(fill("landuse-commercial", "landuse",
                      {is("class", {QStringLiteral("commercial"), QStringLiteral("retail")})},
                      "#f3ebe1", "landscape.man_made"));
    rules.append(fill("landuse-industrial", "landuse",
                      {is("class",
                          {QStringLiteral("industrial"), QStringLiteral("railway"),
                           QStringLiteral("bus_station")})},
                      "#ece7e3", "landscape.man_made"));
    rules.append(fill("landuse-cemetery", "landuse", {is("class", {QStringLiteral("cemetery")})},
                      "#dae8d3", "landscape.man_made"));
    rules.append(fill("landuse-military", "landuse", {is("class", {QStringLiteral("military")})},
                      "#efe6e3", "landscape.man_made"));
    rules.append(fill("landuse-medical", "landuse", {is("class", {QStringLiteral("hospital")})},
                      "#f8e1e0", "poi.medical"));
    rules.append(
        fill("landuse-school", "landuse",
             {is("class",
                 {QStringLiteral("school"), QStringLiteral("university"), QStringLiteral("college"),
                  QStringLiteral("kindergarten"), QStringLiteral("library")})},
             "#f5efd9", "poi.school"));
    rules.append(fill(
        "landuse-sports", "landuse",
        {is("class",
            {QStringLiteral("stadium"), QStringLiteral("pitch"), QStringLiteral("playground")})},
        "#d5eecb", "poi.sports_complex"));
    rules.append(fill("landuse-attraction", "landuse",
                      {is("class", {QStringLiteral("theme_park"), QStringLiteral("zoo")})},
                      "#f4e8d6", "poi.attraction"));
    // Stands after the land use rather than with the other land cover, or a residential area would
    // paint over the parks inside it.
    rules.append(fill("landcover-park", "landcover",
                      {is("class", {QStringLiteral("grass")}), parkLike}, "#c5e8b0", "poi.park"));
    rules.append(fill("park", "park", {}, "#d3ecc2", "poi.park"));

    // Water over the land, waterways over the water they run into.
    rules.append(fill("water", "water", {}, "#aadaff", "water"));
    // From zoom 8, in the same colour as the water areas, so that a river's line runs into a lake
    // without an edge.
    rules.append(line("waterway-river", "waterway",
                      {is("class", {QStringLiteral("river"), QStringLiteral("canal")})}, "#aadaff",
                      {{8, 0.6}, {12, 1.5}, {14, 3}, {16, 6}, {18, 14}, {21, 60}}, "water",
                      "geometry.fill", 8));
    // The complement of the rule above: any other class, or none, counts as a small waterway and
    // waits until zoom 12.
    rules.append(line("waterway-stream", "waterway",
                      {isNot("class", {QStringLiteral("river"), QStringLiteral("canal")})},
                      "#aadaff", {{12, 0.5}, {14, 1}, {16, 2}, {18, 4}, {21, 16}}, "water",
                      "geometry.fill", 12));

    // Airports under the buildings and roads.
    rules.append(fill("aeroway-area", "aeroway",
                      {is("class", {QStringLiteral("aerodrome"), QStringLiteral("apron")})},
                      "#e8eaef", "transit.station.airport", 11));
    // Comes after the areas so that the aerodrome's own fill does not hide the runways. The widths
    // grow steeply, from 20 pixels at zoom 15 to 120 at zoom 18, as a runway is a broad surface
    // and not a symbol.
    rules.append(line("aeroway-runway", "aeroway", {is("class", {QStringLiteral("runway")})},
                      "#d7d9e0", {{11, 2}, {13, 6}, {15, 20}, {18, 120}, {21, 900}},
                      "transit.station.airport", "geometry.fill", 11));
    rules.append(line("aeroway-taxiway", "aeroway", {is("class", {QStringLiteral("taxiway")})},
                      "#d7d9e0", {{12, 0.5}, {14, 2}, {16, 6}, {18, 20}, {21, 140}},
                      "transit.station.airport", "geometry.fill", 12));

    // Buildings only from zoom 14, where a house is a few pixels.
    rules.append(fill("building", "building", {}, "#e8e5e0", "landscape.man_made", 14));
    // Starts one zoom after the fill, although its stops begin at 14. Its first width in use is
    // therefore the one between the stops: sqrt(0.5 * 0.8), about 0.63 pixels at zoom 15.
    rules.append(line("building-outline", "building", {}, "#d8d4cd",
                      {{14, 0.5}, {16, 0.8}, {18, 1}, {21, 2}}, "landscape.man_made",
                      "geometry.stroke", 15));

    // Walked four times below: for tunnels, for casings on the ground, for fills on the ground,
    // and for bridges.
    const QList<RoadClass> roads = roadClasses();
    // Tunnels first, faded: a dashed casing, a pale fill.
    for (const RoadClass &road : roads) {
        if (road.hasCasing) {
            // In tunnels each class has its casing directly before its fill, unlike on the ground,
            // so the casing of a greater road lies over the fill of a lesser one that it crosses.
            StyleRule casing = roadRule(road, "tunnel-casing", true, road.casingColour,
                                        is("brunnel", {QStringLiteral("tunnel")}));
            casing.dashes = {3, 2};
            // A cap that reached past the ends of the dashes would shorten the gaps between them.
            casing.cap = Qt::FlatCap;
            rules.append(casing);
        }
        // The local variable hides the helper fill() inside the loop; an area rule cannot be made
        // by that name here.
        StyleRule fill = roadRule(road, "tunnel", false, road.tunnelColour,
                                  is("brunnel", {QStringLiteral("tunnel")}));
        fill.dashes = road.dashes;
        rules.append(fill);
    }
    // Then the roads on the ground: every casing under every fill, so that
    // streets join where they cross, each class over the lesser ones.
    for (const RoadClass &road : roads) {
        // A class without a casing is left out of this pass and has only its fill in the next.
        if (road.hasCasing)
            rules.append(
                roadRule(road, "casing", true, road.casingColour, isNot("brunnel", brunnels)));
    }
    for (const RoadClass &road : roads) {
        // Not a bridge and not a tunnel: ways with no brunnel tag, or with any other value of it,
        // are drawn here.
        StyleRule fill = roadRule(road, "fill", false, road.fillColour, isNot("brunnel", brunnels));
        fill.dashes = road.dashes;
        // Only the path has dashes, and with them the flat cap that keeps the gaps open. The other
        // classes keep the rule's default cap.
        if (!road.dashes.isEmpty())
            fill.cap = Qt::FlatCap;
        rules.append(fill);
    }

    // Railways over the roads they cross at grade: a grey line with pale
    // ties.
    const StyleFilter rail = is("class", {QStringLiteral("rail")});
    // Taken without regard to brunnel, so these lines look the same in a tunnel, on the ground and
    // on a bridge.
    const StyleFilter transit =
        is("class",
           {QStringLiteral("transit"), QStringLiteral("subway"), QStringLiteral("light_rail"),
            QStringLiteral("tram"), QStringLiteral("narrow_gauge"), QStringLiteral("monorail"),
            QStringLiteral("funicular"), QStringLiteral("preserved")});
    // Has no ties: paler and dashed, it is told apart from a line on the ground by both.
    rules.append(line(
        "railway-tunnel", "transportation", {rail, is("brunnel", {QStringLiteral("tunnel")})},
        "#d6d6d6", {{10, 0.6}, {14, 1.5}, {18, 3}, {21, 8}}, "transit.line", "geometry.fill", 10));
    rules.last().dashes = {3, 3};
    rules.last().cap = Qt::FlatCap;
    // Leaves out tunnels alone, so a railway on a bridge is drawn here as well and once more by
    // railway-bridge.
    rules.append(line("railway", "transportation",
                      {rail, isNot("brunnel", {QStringLiteral("tunnel")})}, "#a3a3a3",
                      {{9, 0.6}, {12, 1.2}, {14, 2}, {16, 3}, {18, 4.5}, {21, 10}}, "transit.line",
                      "geometry.fill", 9));
    // White dashes narrower than the grey line beneath, which shows at both sides and in the gaps.
    // At zoom 16 they are 1.5 pixels of the line's 3, leaving 0.75 on each side. It must follow
    // the railway rule, or the grey would cover it.
    rules.append(line("railway-ties", "transportation",
                      {rail, isNot("brunnel", {QStringLiteral("tunnel")})}, "#ffffff",
                      {{13, 0.6}, {14, 1}, {16, 1.5}, {18, 2.5}, {21, 6}}, "transit.line",
                      "geometry.stroke", 13));
    rules.last().dashes = {3, 3};
    rules.last().cap = Qt::FlatCap;
    rules.append(line("railway-transit", "transportation", {transit}, "#c3c3c8",
                      {{12, 0.6}, {14, 1.2}, {18, 2.5}, {21, 6}}, "transit.line", "geometry.fill",
                      12));
    rules.append(line("ferry", "transportation", {is("class", {QStringLiteral("ferry")})},
                      "#7ea6d6", {{9, 0.6}, {14, 1.2}, {18, 2}}, "transit.line", "geometry.fill",
                      9));
    rules.last().dashes = {4, 3};
    rules.last().cap = Qt::FlatCap;

    // Bridges last of the ways, over whatever they cross: each class its
    // casing and its fill, in order.
    for (const RoadClass &road : roads) {
        const StyleFilter bridge = is("brunnel", {QStringLiteral("bridge")});
        // Each class is finished, casing and fill, before the next begins. A bridge thereby keeps
        // its outline where it passes over a lesser one, instead of joining it as streets on the
        // ground do.
        rules.append(roadRule(road, "bridge-casing", true, road.casingColour, bridge));
        // The casing has to stop where the bridge does. The fills on the ground are already drawn,
        // so a longer cap would paint an outline across the road at either end.
        rules.last().cap = Qt::FlatCap;
        // A path on a bridge has no casing of its own elsewhere; here it
        // gets a thin one so that it shows over the water.
        if (!road.hasCasing) {
            // Needed because the path's casingExtra is 0, which leaves the casing as wide as the
            // fill and so hidden by it. At zoom 16 it becomes 2.7 pixels under a fill of 1.2.
            rules.last().width.stops = widened(road.width, 1.5);
            rules.last().colour = QColor(QStringLiteral("#d3cdc3"));
        }
        StyleRule fill = roadRule(road, "bridge", false, road.fillColour, bridge);
        fill.dashes = road.dashes;
        fill.cap = Qt::FlatCap;
        rules.append(fill);
    }
    // Repeats the colour and widths of the railway rule, so that the line lies over the road
    // bridges just drawn and keeps its thickness where the bridge begins. The stops of the two
    // should be changed together.
    rules.append(line("railway-bridge", "transportation",
                      {rail, is("brunnel", {QStringLiteral("bridge")})}, "#a3a3a3",
                      {{9, 0.6}, {12, 1.2}, {14, 2}, {16, 3}, {18, 4.5}, {21, 10}}, "transit.line",
                      "geometry.fill", 9));

    // Borders over everything but the labels.
    rules.append(
        line("boundary-country", "boundary",
             {is("admin_level", {QStringLiteral("2")}), isNot("maritime", {QStringLiteral("1")})},
             "#9a98ab", {{0, 0.6}, {4, 1}, {8, 1.6}, {12, 2.2}, {18, 3}}, "administrative.country",
             "geometry.stroke"));
    // Two levels share this rule. From here down the borders are dashed, which sets them apart
    // from the solid one between countries.
    rules.append(line("boundary-province", "boundary",
                      {is("admin_level", {QStringLiteral("3"), QStringLiteral("4")}),
                       isNot("maritime", {QStringLiteral("1")})},
                      "#aeabbd", {{3, 0.5}, {8, 1}, {12, 1.5}, {18, 2}}, "administrative.province",
                      "geometry.stroke", 3));
    rules.last().dashes = {4, 2};
    rules.last().cap = Qt::FlatCap;
    rules.append(line(
        "boundary-locality", "boundary",
        {is("admin_level",
            {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"), QStringLiteral("8")}),
         isNot("maritime", {QStringLiteral("1")})},
        "#bebbcb", {{8, 0.5}, {12, 1}, {16, 1.5}, {18, 2}}, "administrative.locality",
        "geometry.stroke", 8));
    rules.last().dashes = {2, 2};
    rules.last().cap = Qt::FlatCap;
    // Unlike the three above it, this rule does not ask about maritime.
    rules.append(
        line("boundary-neighborhood", "boundary",
             {is("admin_level", {QStringLiteral("9"), QStringLiteral("10"), QStringLiteral("11")})},
             "#cac7d6", {{12, 0.5}, {16, 1}, {18, 1.5}}, "administrative.neighborhood",
             "geometry.stroke", 12));
    rules.last().dashes = {1, 2};
    rules.last().cap = Qt::FlatCap;

    // The labels, for the labels' drawing: sizes by zoom, a text colour and
    // a halo.
    auto label = [&style](const char *id, const char *layer, QList<StyleFilter> filters,
                          QList<QPointF> size, const char *fillColour, const char *strokeColour,
                          const char *featureType, int priority, double minZoom) -> LabelRule & {
        // Appends a label rule and returns a reference to it in the list, so that bold or
        // alongLine can be set in the same statement. The reference must not be kept: the next
        // append may move the list's elements.
        LabelRule rule;
        rule.id = QLatin1String(id);
        rule.layer = QLatin1String(layer);
        rule.filters = std::move(filters);
        rule.size.stops = std::move(size);
        rule.textFill = QColor(QLatin1String(fillColour));
        rule.textStroke = QColor(QLatin1String(strokeColour));
        rule.featureType = QLatin1String(featureType);
        // Given outright and not taken from the position in the list. The values run from 100 for
        // a country to 10 for a business, and airport-name near the end has 58.
        rule.priority = priority;
        rule.minZoom = minZoom;
        style.labels.append(rule);
        return style.labels.last();
    };
    // The colour of the map's background, so that a halo blends into open land. Names of roads
    // have white instead, the fill of the lesser roads, and names on lakes the colour of water.
    const char *halo = "#f5f3ee";
    label("place-country", "place", {is("class", {QStringLiteral("country")})},
          {{2, 11}, {5, 14}, {7, 16}}, "#5c5a6b", halo, "administrative.country", 100, 2)
        .bold = true;
    label("place-province", "place",
          {is("class", {QStringLiteral("state"), QStringLiteral("province")})}, {{4, 10}, {7, 13}},
          "#77748a", halo, "administrative.province", 95, 4);
    label("place-city", "place", {is("class", {QStringLiteral("city")})},
          {{4, 11}, {8, 14}, {12, 18}, {16, 20}}, "#333333", halo, "administrative.locality", 90, 4)
        .bold = true;
    label("place-town", "place", {is("class", {QStringLiteral("town")})},
          {{7, 11}, {12, 14}, {16, 17}}, "#3d3d3d", halo, "administrative.locality", 80, 7)
        .bold = true;
    label("place-village", "place", {is("class", {QStringLiteral("village")})},
          {{9, 10}, {13, 13}, {16, 15}}, "#454545", halo, "administrative.locality", 70, 9);
    label("place-suburb", "place",
          {is("class",
              {QStringLiteral("suburb"), QStringLiteral("quarter"),
               QStringLiteral("neighbourhood")})},
          {{11, 10}, {14, 12}, {16, 14}}, "#6a6a6a", halo, "administrative.neighborhood", 60, 11);
    label("place-hamlet", "place",
          {is("class",
              {QStringLiteral("hamlet"), QStringLiteral("isolated_dwelling"),
               QStringLiteral("locality")})},
          {{12, 10}, {16, 12}}, "#6a6a6a", halo, "administrative.neighborhood", 50, 12);
    // A motorway's name is of its own type, as its geometry is, so that
    // road.highway.controlled_access reaches it; drawn as a trunk road's.
    label("road-motorway-name", "transportation_name", {is("class", {QStringLiteral("motorway")})},
          {{10, 10}, {14, 11}, {16, 12}, {18, 14}}, "#5a4a22", "#ffffff",
          "road.highway.controlled_access", 45, 10)
        .alongLine = true;
    // Differs from the motorway's rule in class and feature type alone; a change to the sizes or
    // colours belongs in both.
    label("road-highway-name", "transportation_name", {is("class", {QStringLiteral("trunk")})},
          {{10, 10}, {14, 11}, {16, 12}, {18, 14}}, "#5a4a22", "#ffffff", "road.highway", 45, 10)
        .alongLine = true;
    label(
        "road-arterial-name", "transportation_name",
        {is("class",
            {QStringLiteral("primary"), QStringLiteral("secondary"), QStringLiteral("tertiary")})},
        {{12, 10}, {14, 11}, {16, 12}, {18, 14}}, "#505050", "#ffffff", "road.arterial", 40, 12)
        .alongLine = true;
    label("road-local-name", "transportation_name",
          {is("class",
              {QStringLiteral("minor"), QStringLiteral("service"), QStringLiteral("track"),
               QStringLiteral("path")})},
          {{14, 10}, {16, 11}, {18, 13}}, "#606060", "#ffffff", "road.local", 30, 14)
        .alongLine = true;
    // Its stops begin at 14 but the names only at 15, where the size is 10 * 1.2^0.25, about 10.5.
    label("railway-name", "transportation_name", {is("class", {QStringLiteral("rail")})},
          {{14, 10}, {18, 12}}, "#707070", "#ffffff", "transit.line", 25, 15)
        .alongLine = true;
    // Together with waterway-name this divides the layer in two by one list of classes: what is
    // not a watercourse, or has no class, is named here and not along a line. A class added to one
    // list has to be added to the other.
    label("water-name", "water_name",
          {isNot("class",
                 {QStringLiteral("river"), QStringLiteral("stream"), QStringLiteral("canal"),
                  QStringLiteral("drain"), QStringLiteral("ditch")})},
          {{10, 10}, {14, 12}, {16, 14}}, "#3b6c9f", "#aadaff", "water", 55, 10);
    label("waterway-name", "water_name",
          {is("class",
              {QStringLiteral("river"), QStringLiteral("stream"), QStringLiteral("canal"),
               QStringLiteral("drain"), QStringLiteral("ditch")})},
          {{12, 10}, {16, 12}, {18, 13}}, "#3b6c9f", halo, "water", 35, 12)
        .alongLine = true;
    // Without filters, it names each feature of the park layer. Parks in the poi layer have the
    // next rule, with the same colours and feature type but a lower priority and a later start.
    label("park-name", "park", {}, {{11, 10}, {15, 12}}, "#3b7434", halo, "poi.park", 36, 11);
    label("poi-park", "poi", {is("class", {QStringLiteral("park")})}, {{14, 10}, {18, 12}},
          "#3b7434", halo, "poi.park", 22, 14);
    label("poi-school", "poi", {is("class", {QStringLiteral("school"), QStringLiteral("college")})},
          {{15, 10}, {18, 12}}, "#7a6a3c", halo, "poi.school", 20, 15);
    label("poi-medical", "poi", {is("class", {QStringLiteral("hospital")})}, {{14, 10}, {18, 12}},
          "#b34a4a", halo, "poi.medical", 21, 14);
    label("poi-government", "poi", {is("class", {QStringLiteral("town_hall")})},
          {{15, 10}, {18, 12}}, "#5f5f73", halo, "poi.government", 20, 15);
    label("poi-worship", "poi", {is("class", {QStringLiteral("place_of_worship")})},
          {{16, 10}, {18, 12}}, "#5f5f5f", halo, "poi.place_of_worship", 15, 16);
    label(
        "poi-sports", "poi",
        {is("class",
            {QStringLiteral("stadium"), QStringLiteral("pitch"), QStringLiteral("sports_centre")})},
        {{15, 10}, {18, 12}}, "#3f7a3a", halo, "poi.sports_complex", 18, 15);
    label("poi-attraction", "poi",
          {is("class",
              {QStringLiteral("attraction"), QStringLiteral("museum"), QStringLiteral("castle"),
               QStringLiteral("art_gallery"), QStringLiteral("zoo")})},
          {{14, 10}, {18, 12}}, "#8a5a2a", halo, "poi.attraction", 24, 14);
    label("poi-station-rail", "poi", {is("class", {QStringLiteral("railway")})},
          {{13, 10}, {18, 12}}, "#4a5a8a", halo, "transit.station.rail", 26, 13);
    label("poi-station-bus", "poi", {is("class", {QStringLiteral("bus")})}, {{16, 10}, {18, 11}},
          "#4a5a8a", halo, "transit.station.bus", 12, 16);
    // Takes whatever the poi rules above leave over, so its list must repeat every class they
    // name. A class given a rule of its own but not added here would match both rules.
    label("poi-business", "poi",
          {isNot("class",
                 {QStringLiteral("park"), QStringLiteral("school"), QStringLiteral("college"),
                  QStringLiteral("hospital"), QStringLiteral("town_hall"),
                  QStringLiteral("place_of_worship"), QStringLiteral("stadium"),
                  QStringLiteral("pitch"), QStringLiteral("sports_centre"),
                  QStringLiteral("attraction"), QStringLiteral("museum"), QStringLiteral("castle"),
                  QStringLiteral("art_gallery"), QStringLiteral("zoo"), QStringLiteral("railway"),
                  QStringLiteral("bus")})},
          {{16, 10}, {18, 11}}, "#6b6b6b", halo, "poi.business", 10, 16);
    // This layer and the next need no filter, as all their features are labelled alike.
    label("airport-name", "aerodrome_label", {}, {{10, 10}, {14, 12}}, "#4a5a8a", halo,
          "transit.station.airport", 58, 10);
    label("peak-name", "mountain_peak", {}, {{11, 10}, {16, 12}}, "#6b5a44", halo,
          "landscape.natural.terrain", 34, 11);
    return style;
}

} // namespace

// The style is built at the first call, once even if several threads call together, and lives
// until the program ends. It is shared and constant: a caller that wants to change a colour or
// scale the widths has to work on a copy.
const VectorStyle &VectorStyle::defaultStyle()
{
    static const VectorStyle style = makeDefaultStyle();
    return style;
}
