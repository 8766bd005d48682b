/*
 * Parses the text of a static map query into a MapQuery, or into a one-line message about the
 * first fault found. The parameters are read in a fixed order, each by a small parser that returns
 * an empty optional for text it does not accept, and the caller words the message. Marker values
 * are parsed one by one into groups that draw on a common allowance of locations. Last comes the
 * check that the query says where the map is, by centre and zoom or by markers.
 */
#include "query.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>

namespace {

// A decimal number as clients write coordinates, in plain or exponent
// notation (the window program sends 5e-05). Not "nan" or "inf", which
// QString::toDouble() would take.
const QRegularExpression &numberPattern()
{
    // Takes "5", "5.", ".5" and "-1.5e3", but not a lone "." or an empty text.
    static const QRegularExpression pattern(
        QStringLiteral("^[+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][+-]?\\d{1,3})?$"));
    return pattern;
}

// The pattern decides the notation and the conversion the size: "1e999" matches the pattern but is
// too large for a double, so the second check refuses it.
std::optional<double> parseNumber(const QString &text)
{
    if (!numberPattern().match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Both limits are inclusive, so the poles and the 180th meridian are valid. "1", "1,2,3" and "1,"
// all fail: the first two by the count of parts, the last because an empty part is no number.
std::optional<GeoPoint> parseLocation(const QString &text)
{
    const QStringList parts = text.split(u',');
    if (parts.size() != 2)
        return std::nullopt;
    // Spaces around the numbers are harmless ("1, 2"); other white space is
    // not what a client meant.
    const auto withoutSpaces = [](QString text) {
        while (text.startsWith(u' '))
            text.remove(0, 1);
        while (text.endsWith(u' '))
            text.chop(1);
        return text;
    };
    const std::optional<double> latitude = parseNumber(withoutSpaces(parts.at(0)));
    const std::optional<double> longitude = parseNumber(withoutSpaces(parts.at(1)));
    if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180)
        return std::nullopt;
    return GeoPoint{*latitude, *longitude};
}

// At most six digits are let through, so toInt() cannot overflow. A sign is refused, leading zeros
// are not ("007" is 7), and both bounds are inclusive.
std::optional<int> parseInteger(const QString &text, int lowest, int highest)
{
    static const QRegularExpression digits(QStringLiteral("^\\d{1,6}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int value = text.toInt();
    if (value < lowest || value > highest)
        return std::nullopt;
    return value;
}

std::optional<QColor> parseColour(const QString &text)
{
    // Google's colour names for markers.
    static const QHash<QString, QRgb> names{
        {QStringLiteral("black"), qRgb(0x00, 0x00, 0x00)},
        {QStringLiteral("brown"), qRgb(0x79, 0x55, 0x48)},
        {QStringLiteral("green"), qRgb(0x34, 0xa8, 0x53)},
        {QStringLiteral("purple"), qRgb(0x9c, 0x27, 0xb0)},
        {QStringLiteral("yellow"), qRgb(0xfb, 0xbc, 0x04)},
        {QStringLiteral("blue"), qRgb(0x42, 0x85, 0xf4)},
        {QStringLiteral("gray"), qRgb(0x9e, 0x9e, 0x9e)},
        {QStringLiteral("orange"), qRgb(0xff, 0x98, 0x00)},
        {QStringLiteral("red"), qRgb(0xea, 0x43, 0x35)},
        {QStringLiteral("white"), qRgb(0xff, 0xff, 0xff)},
    };
    // The table's keys are lower case, so "Red" and "RED" find "red".
    const auto named = names.constFind(text.toLower());
    if (named != names.constEnd())
        return QColor(*named);
    static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9a-fA-F]{6})$"));
    const QRegularExpressionMatch match = hex.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The parsed number has no alpha bits, but QColor's constructor from a QRgb ignores alpha and
    // makes the colour opaque.
    return QColor(QRgb(match.captured(1).toUInt(nullptr, 16)));
}

// A client's text inside the one-line message: shortened, and without the
// control characters that would break the line.
QString quoted(const QString &text)
{
    QString shown = text.left(100);
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u'?';
    }
    return u'"' + shown + u'"';
}

// Puts the parameter's name in front, as parseMapQuery() passes these messages on unchanged.
QString markersError(const QString &why)
{
    return QStringLiteral("markers: ") + why;
}

// One `markers` value: style items first, then one or more locations, all
// separated by "|".
std::variant<MarkerGroup, QString> parseMarkers(const QString &value, int *locationsLeft)
{
    MarkerGroup group;
    // Set before the items are read, so that a color style replaces it and a group without one
    // keeps it.
    group.colour = defaultMarkerColour();
    const QStringList items = value.split(u'|');
    for (const QString &item : items) {
        if (item.isEmpty())
            continue; // "a||b" and a trailing "|" are harmless
        // A colon marks a style, since no valid latitude,longitude contains one. Only the first
        // colon splits, so "color:a:b" has the style "a:b" and is refused as an unknown color.
        const qsizetype colon = item.indexOf(u':');
        if (colon >= 0) {
            // A group has one style for all its locations, so a style that came after some of them
            // could not apply to the rest alone.
            if (!group.locations.isEmpty())
                return markersError(QStringLiteral("style %1 after a location").arg(quoted(item)));
            const QString key = item.left(colon);
            const QString style = item.mid(colon + 1);
            if (key == QLatin1String("color")) {
                const std::optional<QColor> colour = parseColour(style);
                if (!colour)
                    return markersError(QStringLiteral("unknown color %1").arg(quoted(style)));
                // A style given twice is no error: the later one wins, here as for label and size.
                group.colour = *colour;
            } else if (key == QLatin1String("label")) {
                // Lower-case letters are refused, not converted.
                static const QRegularExpression label(QStringLiteral("^[A-Z0-9]$"));
                if (!label.match(style).hasMatch())
                    return markersError(
                        QStringLiteral("label %1 is not one of A-Z, 0-9").arg(quoted(style)));
                group.label = style.at(0);
            } else if (key == QLatin1String("size")) {
                if (style == QLatin1String("tiny"))
                    group.size = MarkerSize::Tiny;
                else if (style == QLatin1String("small"))
                    group.size = MarkerSize::Small;
                else if (style == QLatin1String("mid"))
                    group.size = MarkerSize::Mid;
                else if (style == QLatin1String("normal"))
                    group.size = MarkerSize::Normal;
                else
                    return markersError(QStringLiteral("unknown size %1").arg(quoted(style)));
            } else {
                return markersError(QStringLiteral("unknown style %1").arg(quoted(key)));
            }
            continue;
        }
        const std::optional<GeoPoint> location = parseLocation(item);
        if (!location)
            return markersError(
                QStringLiteral("%1 is not a latitude,longitude within -90..90,-180..180")
                    .arg(quoted(item)));
        // The counter belongs to the caller and runs on through all markers values. Starting from
        // 512, the 512th location brings it to 0 and is kept; the 513th brings it to -1 and ends
        // the parse.
        if (--*locationsLeft < 0)
            return markersError(QStringLiteral("more than %1 locations").arg(maxMarkerLocations));
        group.locations.append(*location);
    }
    // Reached by an empty value and by one of styles alone. Thanks to this, a group that is
    // returned has at least one location, which parseMapQuery() relies on.
    if (group.locations.isEmpty())
        return markersError(QStringLiteral("no location"));
    return group;
}

bool present(const QUrlQuery &query, const char *key)
{
    return query.hasQueryItem(QLatin1String(key));
}

// Of a parameter given more than once, the first value counts. Percent escapes are decoded, so
// "%2C" arrives as a comma, but a "+" stays a plus sign.
QString first(const QUrlQuery &query, const char *key)
{
    return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

} // namespace

// The same value as "red" in parseColour(): change both together, or an explicit red will differ
// from the default.
QColor defaultMarkerColour()
{
    return QColor(qRgb(0xea, 0x43, 0x35));
}

std::variant<MapQuery, QString> parseMapQuery(const QUrlQuery &query)
{
    // Checked before any value is parsed, which bounds the work of all the steps below.
    if (query.query(QUrl::FullyEncoded).size() > maxQueryLength)
        return QStringLiteral("query: longer than %1 characters").arg(maxQueryLength);

    MapQuery map;
    if (present(query, "center")) {
        const QString value = first(query, "center");
        const std::optional<GeoPoint> centre = parseLocation(value);
        if (!centre)
            return QStringLiteral("center: %1 is not a latitude,longitude within -90..90,-180..180")
                .arg(quoted(value));
        map.centre = centre;
    }
    if (present(query, "zoom")) {
        const QString value = first(query, "zoom");
        map.zoom = parseInteger(value, 0, maxZoom);
        // This tests whether there is a value, not whether it is zero: zoom 0 is valid.
        if (!map.zoom)
            return QStringLiteral("zoom: %1 is not a whole number from 0 to %2")
                .arg(quoted(value), QString::number(maxZoom));
    }
    if (!present(query, "size"))
        return QStringLiteral("size: missing");
    {
        const QString value = first(query, "size");
        const QStringList sides = value.split(u'x');
        // "640x480" gives two sides. "640", "640x480x2" and "640X480" do not, and then neither
        // side is parsed, so that sides.at(1) is not read where it does not exist.
        const std::optional<int> width =
            sides.size() == 2 ? parseInteger(sides.at(0), 1, maxMapSide) : std::nullopt;
        const std::optional<int> height =
            sides.size() == 2 ? parseInteger(sides.at(1), 1, maxMapSide) : std::nullopt;
        // Both texts go into a single arg() call, so a "%2" in the client's value is left as it
        // is.
        if (!width || !height)
            return QStringLiteral("size: %1 is not WIDTHxHEIGHT, each from 1 to %2")
                .arg(quoted(value), QString::number(maxMapSide));
        map.size = QSize(*width, *height);
    }
    if (present(query, "scale")) {
        const QString value = first(query, "scale");
        const std::optional<int> scale = parseInteger(value, 1, 2);
        if (!scale)
            return QStringLiteral("scale: %1 is not 1 or 2").arg(quoted(value));
        map.scale = *scale;
    }
    if (present(query, "format")) {
        // Google's names; Qt writes no GIF.
        const QString value = first(query, "format");
        // Several names lead to one format, and the comparison is case-sensitive: "PNG" is
        // refused.
        if (value == QLatin1String("png") || value == QLatin1String("png8") ||
            value == QLatin1String("png32"))
            map.format = ImageFormat::Png;
        else if (value == QLatin1String("jpg") || value == QLatin1String("jpg-baseline"))
            map.format = ImageFormat::Jpeg;
        else
            return QStringLiteral("format: %1 is not png or jpg").arg(quoted(value));
    }

    // One allowance for the whole query, not for each markers value.
    int locationsLeft = maxMarkerLocations;
    const QStringList markers =
        query.allQueryItemValues(QStringLiteral("markers"), QUrl::FullyDecoded);
    for (const QString &value : markers) {
        std::variant<MarkerGroup, QString> group = parseMarkers(value, &locationsLeft);
        // The error is looked for first, as std::get would throw if the variant held the message.
        if (auto *error = std::get_if<QString>(&group))
            return *error;
        map.markers.append(std::get<MarkerGroup>(std::move(group)));
    }

    // Google's rule: center and zoom are needed unless markers say where.
    if (map.markers.isEmpty()) {
        // A missing centre is reported before a missing zoom, so a query with neither gets the
        // message about center.
        if (!map.centre)
            return QStringLiteral("center: missing, and no markers to fit the map around");
        if (!map.zoom)
            return QStringLiteral("zoom: missing, and no markers to fit the map around");
    }
    // With markers, the centre, the zoom or both may still be empty here, so a caller has to test
    // them before use.
    return map;
}
