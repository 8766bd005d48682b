/*
 * Parses one style value of a static map query, a "|"-separated list of key:value items, into a
 * MapStyle, or into a phrase saying what is wrong with it. The feature and element items choose
 * what the style applies to and are checked against the two lists of known types. Each other item
 * becomes one styler, kept in the order written. A separate function tells whether a selector
 * covers a given type, using the dotted names as a tree.
 */
#include "query/mapstyle.h"

#include <QRegularExpression>

#include <cmath>
#include <optional>

namespace {

// A phrase's quoted item: short, and printable ASCII only, since it travels
// in a header.
QString shown(QStringView text)
{
    QString quoted = text.left(60).toString();
    for (QChar &c : quoted) {
        // Each character outside printable ASCII becomes one "?", so "Zürich" is shown as
        // "Z?rich".
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = u'?';
    }
    return u'"' + quoted + u'"';
}

// Google writes a style's colours 0xRRGGBB in the Static Maps API and
// #RRGGBB in the JSON styles the other APIs share: the meaning is the same.
std::optional<QRgb> parseStyleColour(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^(?:0[xX]|#)([0-9a-fA-F]{6})$"));
    const QRegularExpressionMatch match = hex.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // qRgb(0, 0, 0) is opaque black, 0xff000000, and supplies the alpha bits that six hex digits
    // lack: "#34a853" becomes 0xff34a853.
    return qRgb(0, 0, 0) | match.captured(1).toUInt(nullptr, 16);
}

// A decimal number within [lowest, highest], as the reference's ranges are.
std::optional<double> parseStyleNumber(const QString &text, double lowest, double highest)
{
    // Unlike a coordinate, a style number has no exponent, so "1e1" is refused. At most six digits
    // may stand before the point, which keeps the value far from overflowing.
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:\\d{1,6}(?:\\.\\d*)?|\\.\\d+)$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    const double value = text.toDouble();
    // Both ends belong to the range: a lightness of -100 or 100 is accepted.
    if (!std::isfinite(value) || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

QString range(double lowest, double highest)
{
    // The numbers are written in their short form, so range(0.01, 10) reads "from 0.01 to 10".
    return QStringLiteral("from %1 to %2").arg(lowest).arg(highest);
}

} // namespace

// The names must stay lower case, because parseMapStyle() lowers the client's text before it looks
// here. Each dotted name's parent is in the list too, so a whole branch can be selected by one
// name. The list is built on first use and lives on, so the reference stays valid.
const QStringList &styleFeatureTypes()
{
    static const QStringList types{
        QStringLiteral("all"),
        QStringLiteral("administrative"),
        QStringLiteral("administrative.country"),
        QStringLiteral("administrative.land_parcel"),
        QStringLiteral("administrative.locality"),
        QStringLiteral("administrative.neighborhood"),
        QStringLiteral("administrative.province"),
        QStringLiteral("landscape"),
        QStringLiteral("landscape.man_made"),
        QStringLiteral("landscape.natural"),
        QStringLiteral("landscape.natural.landcover"),
        QStringLiteral("landscape.natural.terrain"),
        QStringLiteral("poi"),
        QStringLiteral("poi.attraction"),
        QStringLiteral("poi.business"),
        QStringLiteral("poi.government"),
        QStringLiteral("poi.medical"),
        QStringLiteral("poi.park"),
        QStringLiteral("poi.place_of_worship"),
        QStringLiteral("poi.school"),
        QStringLiteral("poi.sports_complex"),
        QStringLiteral("road"),
        QStringLiteral("road.arterial"),
        QStringLiteral("road.highway"),
        QStringLiteral("road.highway.controlled_access"),
        QStringLiteral("road.local"),
        QStringLiteral("transit"),
        QStringLiteral("transit.line"),
        QStringLiteral("transit.station"),
        QStringLiteral("transit.station.airport"),
        QStringLiteral("transit.station.bus"),
        QStringLiteral("transit.station.rail"),
        QStringLiteral("water"),
    };
    return types;
}

// Follows the same rules as the feature types: lower case, with the parent of each dotted name
// listed.
const QStringList &styleElementTypes()
{
    static const QStringList types{
        QStringLiteral("all"),
        QStringLiteral("geometry"),
        QStringLiteral("geometry.fill"),
        QStringLiteral("geometry.stroke"),
        QStringLiteral("labels"),
        QStringLiteral("labels.icon"),
        QStringLiteral("labels.text"),
        QStringLiteral("labels.text.fill"),
        QStringLiteral("labels.text.stroke"),
    };
    return types;
}

// Works in one direction only: "road" selects "road.local", but "road.local" does not select
// "road". The character after the prefix is read only where the type is longer than the selector,
// so at() stays within the text.
bool styleSelects(QStringView selector, QStringView type)
{
    // "all" matches from either side: as a selector it covers every type, and as a type it is
    // covered by every selector.
    if (selector == u"all" || type == u"all")
        return true;
    // The types are a tree by their dotted names: road selects road.local,
    // not roads.
    return type.startsWith(selector) &&
        (type.size() == selector.size() || type.at(selector.size()) == u'.');
}

std::variant<MapStyle, QString> parseMapStyle(const QString &value)
{
    // Feature and element keep the defaults of MapStyle unless an item sets them. They hold for
    // the whole value, so it makes no difference whether they stand before or after the stylers.
    MapStyle style;
    bool featureGiven = false;
    bool elementGiven = false;
    // One pass over the items, each looked at once: the parse is linear in
    // the value's length.
    for (const QString &item : value.split(u'|', Qt::SkipEmptyParts)) {
        // Only the first colon separates, and any later one stays in the text. An item such as
        // ":on" passes this check with an empty key and is then refused as an unknown styler.
        const qsizetype colon = item.indexOf(u':');
        if (colon < 0)
            return QStringLiteral("%1 is not key:value").arg(shown(item));
        // Google's names are lower case; a page that writes them otherwise
        // means the same.
        const QString key = item.left(colon).trimmed().toLower();
        // The client's spelling is kept for the messages, while the lowered copy below is what
        // gets compared and stored.
        const QString text = item.mid(colon + 1).trimmed();
        const QString lower = text.toLower();
        if (key == QLatin1String("feature")) {
            // A second feature is refused even if it repeats the first, since a style has a single
            // place for it. Stylers may repeat, and each one is kept.
            if (featureGiven)
                return QStringLiteral("feature given twice");
            if (!styleFeatureTypes().contains(lower))
                return QStringLiteral("unknown feature %1").arg(shown(text));
            style.feature = lower;
            featureGiven = true;
            continue;
        }
        if (key == QLatin1String("element")) {
            if (elementGiven)
                return QStringLiteral("element given twice");
            if (!styleElementTypes().contains(lower))
                return QStringLiteral("unknown element %1").arg(shown(text));
            style.element = lower;
            elementGiven = true;
            continue;
        }
        // A fresh styler for each item, of which only the kind and the one field that goes with it
        // are set; kind tells a reader which field to use.
        Styler styler;
        if (key == QLatin1String("hue") || key == QLatin1String("color")) {
            const std::optional<QRgb> colour = parseStyleColour(text);
            if (!colour)
                return QStringLiteral("%1 %2 is not 0xRRGGBB").arg(key, shown(text));
            // Hue and color share the parser and the colour field, so the kind alone tells them
            // apart.
            styler.kind = key == QLatin1String("hue") ? Styler::Kind::Hue : Styler::Kind::Colour;
            styler.colour = *colour;
        } else if (key == QLatin1String("lightness") || key == QLatin1String("saturation")) {
            const std::optional<double> number = parseStyleNumber(text, -100, 100);
            // An empty optional means refused, and a 0 that was parsed is a valid value, so the
            // test is on the optional and not on the number.
            if (!number)
                return QStringLiteral("%1 %2 is not a number %3")
                    .arg(key, shown(text), range(-100, 100));
            styler.kind = key == QLatin1String("lightness") ? Styler::Kind::Lightness
                                                            : Styler::Kind::Saturation;
            styler.number = *number;
        } else if (key == QLatin1String("gamma")) {
            // The lower end lies above zero, so "gamma:0" is refused, while a weight of 0 is
            // accepted.
            const std::optional<double> number = parseStyleNumber(text, 0.01, 10);
            if (!number)
                return QStringLiteral("gamma %1 is not a number %2")
                    .arg(shown(text), range(0.01, 10));
            styler.kind = Styler::Kind::Gamma;
            styler.number = *number;
        } else if (key == QLatin1String("weight")) {
            const std::optional<double> number = parseStyleNumber(text, 0, maxStyleWeight);
            if (!number)
                return QStringLiteral("weight %1 is not a number %2")
                    .arg(shown(text), range(0, maxStyleWeight));
            styler.kind = Styler::Kind::Weight;
            styler.number = *number;
        } else if (key == QLatin1String("invert_lightness")) {
            if (lower != QLatin1String("true") && lower != QLatin1String("false"))
                return QStringLiteral("invert_lightness %1 is not true or false").arg(shown(text));
            styler.kind = Styler::Kind::InvertLightness;
            // "false" is kept as a styler of its own, so a value of "invert_lightness:false" alone
            // still counts as having a styler.
            styler.invert = lower == QLatin1String("true");
        } else if (key == QLatin1String("visibility")) {
            styler.kind = Styler::Kind::Visibility;
            if (lower == QLatin1String("on"))
                styler.visibility = StyleVisibility::On;
            else if (lower == QLatin1String("off"))
                styler.visibility = StyleVisibility::Off;
            else if (lower == QLatin1String("simplified"))
                styler.visibility = StyleVisibility::Simplified;
            else
                return QStringLiteral("visibility %1 is not on, off or simplified")
                    .arg(shown(text));
        } else {
            // Any key not handled above ends the parse, so one misspelt key rejects the whole
            // value, including the items already read.
            return QStringLiteral("unknown styler %1").arg(shown(key));
        }
        // Reached by stylers alone, since feature and element items continue the loop earlier.
        // Appending keeps the order of the value.
        style.stylers.append(styler);
    }
    // Catches an empty value, one of separators alone such as "||", and one that names only a
    // feature or an element.
    if (style.stylers.isEmpty())
        return QStringLiteral("no styler");
    return style;
}
