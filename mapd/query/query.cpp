#include "query/query.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <QVarLengthArray>

#include <charconv>
#include <cmath>

namespace {

// A decimal number as clients write coordinates, in plain or exponent
// notation (the window program sends 5e-05): [+-]?(\d+(\.\d*)?|\.\d+)
// ([eE][+-]?\d{1,3})?. Not "nan" or "inf", which QString::toDouble() would
// take. Checked by hand rather than by a regular expression: a path's
// thousands of numbers made the expression most of the query's parsing.
bool isNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    const auto digits = [&] {
        const qsizetype start = i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 128)
            ++i;
        return i - start;
    };
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    const qsizetype whole = digits();
    qsizetype fraction = 0;
    if (i < n && text[i] == u'.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0)
        return false;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        ++i;
        if (i < n && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        const qsizetype exponent = digits();
        if (exponent < 1 || exponent > 3)
            return false;
    }
    return i == n;
}

// The number from the text's bytes by std::from_chars, which reads the same
// digits to the same double as QString::toDouble() (both round correctly,
// and both refuse what overflows or underflows to zero) without the
// conversion to a byte string and the allocations on the way: a path of
// thousands of points made those most of its parsing.
std::optional<double> parseNumber(QStringView text)
{
    if (!isNumber(text))
        return std::nullopt;
    // from_chars takes no leading plus.
    if (text.startsWith(u'+'))
        text = text.mid(1);
    // Only ASCII digits, signs, points and exponents are left (isNumber).
    QVarLengthArray<char, 64> bytes(text.size());
    for (qsizetype i = 0; i < text.size(); ++i)
        bytes[i] = char(text[i].unicode());
    double value = 0;
    const auto [end, error] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(),
                                              value, std::chars_format::general);
    if (error != std::errc() || end != bytes.constData() + bytes.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<GeoPoint> parseLocation(QStringView text)
{
    const qsizetype comma = text.indexOf(u',');
    if (comma < 0 || text.indexOf(u',', comma + 1) >= 0)
        return std::nullopt;
    // Spaces around the numbers are harmless ("1, 2"); other white space is
    // not what a client meant.
    const auto withoutSpaces = [](QStringView text) {
        while (text.startsWith(u' '))
            text = text.mid(1);
        while (text.endsWith(u' '))
            text.chop(1);
        return text;
    };
    const std::optional<double> latitude = parseNumber(withoutSpaces(text.left(comma)));
    const std::optional<double> longitude = parseNumber(withoutSpaces(text.mid(comma + 1)));
    if (!latitude || !longitude || std::abs(*latitude) > 90 || std::abs(*longitude) > 180)
        return std::nullopt;
    return GeoPoint{*latitude, *longitude};
}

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

std::optional<QColor> parseColour(const QString &text, bool withAlpha = false)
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
    const auto named = names.constFind(text.toLower());
    if (named != names.constEnd())
        return QColor(*named);
    static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9a-fA-F]{6})([0-9a-fA-F]{2})?$"));
    const QRegularExpressionMatch match = hex.match(text);
    if (!match.hasMatch() || (!withAlpha && match.hasCaptured(2)))
        return std::nullopt;
    QColor colour(QRgb(match.captured(1).toUInt(nullptr, 16)));
    if (match.hasCaptured(2))
        colour.setAlpha(int(match.captured(2).toUInt(nullptr, 16)));
    return colour;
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

// Text that a client meant as coordinates, however broken ("nan,1",
// "1e999,1", "0x10,1", "1,2,3"): such a location stays a 400 rather than
// becoming a search for a place of that name.
bool looksNumeric(QStringView text)
{
    for (QStringView part : text.split(u',')) {
        part = part.trimmed();
        while (part.startsWith(u'+') || part.startsWith(u'-'))
            part = part.mid(1);
        if (part.compare(QLatin1String("nan"), Qt::CaseInsensitive) == 0 ||
            part.compare(QLatin1String("inf"), Qt::CaseInsensitive) == 0 ||
            part.compare(QLatin1String("infinity"), Qt::CaseInsensitive) == 0 ||
            part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            continue;
        for (const QChar c : part) {
            if (!c.isDigit() && c != u'.' && c != u'e' && c != u'E' && c != u'+' && c != u'-')
                return false;
        }
    }
    return true;
}

enum class LocationError { NotALocation, NameTooLong };

// A location as Google takes it: coordinates, or else the name of a place.
// URLs send a name's spaces as "+" (a literal plus comes as %2B, which the
// decoding has already made a "+" too: names have none worth keeping).
std::variant<GeoPoint, QString, LocationError> parseLocationOrName(QStringView text)
{
    if (const std::optional<GeoPoint> point = parseLocation(text))
        return *point;
    if (looksNumeric(text))
        return LocationError::NotALocation;
    QString name = text.toString();
    name.replace(u'+', u' ');
    for (const QChar c : std::as_const(name)) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return LocationError::NotALocation;
    }
    name = name.simplified();
    if (name.isEmpty())
        return LocationError::NotALocation;
    if (name.size() > maxPlaceNameLength)
        return LocationError::NameTooLong;
    return name;
}

// The place names of one query and how many more it may have.
struct NamesSeen {
    QList<PlaceName> *places;
    int left = maxPlaceNames;
};

// The message for a location that is neither coordinates nor a name the
// service would look up; empty where it is fine.
QString locationError(LocationError error, const QString &text)
{
    if (error == LocationError::NameTooLong)
        return QStringLiteral("place name %1 is longer than %2 characters")
            .arg(quoted(text.left(40) + QStringLiteral("...")))
            .arg(maxPlaceNameLength);
    return QStringLiteral("%1 is not a latitude,longitude within -90..90,-180..180 or a place "
                          "name")
        .arg(quoted(text));
}

// Takes a name into the query's list, or says why not.
QString takeName(NamesSeen *names, PlaceName::Slot slot, int list, int index, const QString &text)
{
    if (--names->left < 0)
        return QStringLiteral("more than %1 place names in one query").arg(maxPlaceNames);
    names->places->append({slot, list, index, text});
    return {};
}

QString markersError(const QString &why)
{
    return QStringLiteral("markers: ") + why;
}

// One `markers` value: style items first, then one or more locations, all
// separated by "|".
std::optional<IconAnchor> parseAnchor(const QString &text)
{
    static const QHash<QString, QPointF> names{
        {QStringLiteral("top"), {0.5, 0}},       {QStringLiteral("bottom"), {0.5, 1}},
        {QStringLiteral("left"), {0, 0.5}},      {QStringLiteral("right"), {1, 0.5}},
        {QStringLiteral("center"), {0.5, 0.5}},  {QStringLiteral("topleft"), {0, 0}},
        {QStringLiteral("topright"), {1, 0}},    {QStringLiteral("bottomleft"), {0, 1}},
        {QStringLiteral("bottomright"), {1, 1}},
    };
    IconAnchor anchor;
    const auto named = names.constFind(text);
    if (named != names.constEnd()) {
        anchor.fraction = *named;
        return anchor;
    }
    const QStringList parts = text.split(u',');
    if (parts.size() != 2)
        return std::nullopt;
    // An icon is at most maxIconArea pixels, so no side is longer.
    const std::optional<int> x = parseInteger(parts.at(0), 0, 4096);
    const std::optional<int> y = parseInteger(parts.at(1), 0, 4096);
    if (!x || !y)
        return std::nullopt;
    anchor.pixel = QPoint(*x, *y);
    return anchor;
}

std::variant<MarkerGroup, QString> parseMarkers(const QString &value, int list, int *locationsLeft,
                                                NamesSeen *names, QStringList *warnings)
{
    MarkerGroup group;
    int position = 0; // locations so far, named ones included
    group.colour = defaultMarkerColour();
    const auto warn = [warnings](const QString &text) {
        addWarning(warnings, QStringLiteral("markers: ") + text);
    };
    const QStringList items = value.split(u'|');
    for (const QString &item : items) {
        if (item.isEmpty())
            continue; // "a||b" and a trailing "|" are harmless
        const qsizetype colon = item.indexOf(u':');
        if (colon >= 0) {
            if (position > 0)
                return markersError(QStringLiteral("style %1 after a location").arg(quoted(item)));
            const QString key = item.left(colon).toLower();
            const QString style = item.mid(colon + 1);
            if (key == QLatin1String("color")) {
                const std::optional<QColor> colour = parseColour(style, true);
                if (!colour) {
                    warn(QStringLiteral("color %1 is not a colour name or 0xRRGGBB; the default "
                                        "colour is drawn")
                             .arg(warningQuoted(style)));
                } else {
                    group.colour = *colour;
                    if (colour->alpha() != 255) {
                        warn(QStringLiteral("color %1: a marker's alpha is not drawn; the marker "
                                            "is opaque")
                                 .arg(warningQuoted(style)));
                        group.colour.setAlpha(255);
                    }
                }
            } else if (key == QLatin1String("label")) {
                static const QRegularExpression label(QStringLiteral("^[A-Z0-9]$"));
                const QString upper = style.toUpper();
                if (label.match(upper).hasMatch())
                    group.label = upper.at(0);
                else
                    warn(QStringLiteral("label %1 is not one of A-Z, 0-9; drawn without a label")
                             .arg(warningQuoted(style)));
            } else if (key == QLatin1String("size")) {
                static const QHash<QString, MarkerSize> sizes{
                    {QStringLiteral("tiny"), MarkerSize::Tiny},
                    {QStringLiteral("small"), MarkerSize::Small},
                    {QStringLiteral("mid"), MarkerSize::Mid},
                    {QStringLiteral("normal"), MarkerSize::Normal},
                };
                const auto size = sizes.constFind(style.toLower());
                if (size != sizes.constEnd())
                    group.size = *size;
                else
                    warn(QStringLiteral("size %1 is not tiny, small, mid or normal; drawn normal")
                             .arg(warningQuoted(style)));
            } else if (key == QLatin1String("icon")) {
                group.icon = iconFileName(style);
                if (group.icon.isEmpty())
                    warn(QStringLiteral("icon %1 names no file of the icon folder; the default "
                                        "marker is drawn")
                             .arg(warningQuoted(style)));
            } else if (key == QLatin1String("anchor")) {
                const std::optional<IconAnchor> anchor = parseAnchor(style.toLower());
                if (anchor)
                    group.anchor = *anchor;
                else
                    warn(QStringLiteral("anchor %1 is not a named anchor or x,y; the icon stands "
                                        "on its bottom centre")
                             .arg(warningQuoted(style)));
            } else if (key == QLatin1String("scale")) {
                if (style == QLatin1String("1") || style == QLatin1String("2") ||
                    style == QLatin1String("4"))
                    group.iconScale = style.toInt();
                else
                    warn(QStringLiteral("scale %1 is not 1, 2 or 4; the icon is taken as made for "
                                        "scale 1")
                             .arg(warningQuoted(style)));
            } else if (key == QLatin1String("shadow")) {
                // Google's maps have drawn no shadows for years; old URLs
                // still ask for or against them.
                warn(QStringLiteral("shadow is not drawn; ignored"));
            } else {
                warn(QStringLiteral("%1 is not a marker style; ignored")
                         .arg(warningQuoted(item.left(colon))));
            }
            continue;
        }
        const std::variant<GeoPoint, QString, LocationError> location = parseLocationOrName(item);
        if (const LocationError *error = std::get_if<LocationError>(&location))
            return markersError(locationError(*error, item));
        if (--*locationsLeft < 0)
            return markersError(QStringLiteral("more than %1 locations").arg(maxMarkerLocations));
        if (const QString *name = std::get_if<QString>(&location)) {
            if (const QString error =
                    takeName(names, PlaceName::Slot::Marker, list, position, *name);
                !error.isEmpty())
                return markersError(error);
        } else {
            group.locations.append(std::get<GeoPoint>(location));
        }
        ++position;
    }
    if (position == 0)
        return markersError(QStringLiteral("no location"));
    return group;
}

QString pathError(const QString &why)
{
    return QStringLiteral("path: ") + why;
}

// One `path` value: style items, then either locations separated by "|" or
// `enc:` and a polyline, which runs to the end of the value ("|" included:
// the encoding uses that character).
std::variant<MapPath, QString> parsePath(const QString &value, int list, int *pointsLeft,
                                         NamesSeen *names, QStringList *warnings)
{
    MapPath path;
    int position = 0; // points so far, named ones included
    path.colour = defaultPathColour();
    const auto warn = [warnings](const QString &text) {
        addWarning(warnings, QStringLiteral("path: ") + text);
    };
    qsizetype start = 0;
    while (start <= value.size()) {
        // A view, not a copy: the rest of a long path would be copied for
        // each of its points.
        if (QStringView(value).mid(start).startsWith(QLatin1String("enc:"))) {
            if (position > 0)
                return pathError(QStringLiteral("enc: after a location"));
            // The query's length bounds the polyline, and so its points.
            const std::optional<QList<GeoPoint>> points = decodePolyline(value.mid(start + 4));
            if (!points)
                return pathError(QStringLiteral("%1 is not an encoded polyline")
                                     .arg(quoted(value.mid(start + 4))));
            if ((*pointsLeft -= int(points->size())) < 0)
                return pathError(QStringLiteral("more than %1 points").arg(maxPathPoints));
            path.points = *points;
            position = int(points->size());
            break;
        }
        qsizetype end = value.indexOf(u'|', start);
        if (end < 0)
            end = value.size();
        // A view again: a copy of each point's text cost more than its numbers.
        const QStringView item = QStringView(value).mid(start, end - start);
        start = end + 1;
        if (item.isEmpty())
            continue;
        const qsizetype colon = item.indexOf(u':');
        if (colon >= 0) {
            if (position > 0)
                return pathError(
                    QStringLiteral("style %1 after a location").arg(quoted(item.toString())));
            const QString key = item.left(colon).toString().toLower();
            const QString style = item.mid(colon + 1).toString();
            if (key == QLatin1String("color") || key == QLatin1String("fillcolor")) {
                const bool fill = key == QLatin1String("fillcolor");
                const std::optional<QColor> colour = parseColour(style, true);
                if (colour)
                    (fill ? path.fill : path.colour) = *colour;
                else
                    warn(QStringLiteral("%1 %2 is not a colour name, 0xRRGGBB or 0xRRGGBBAA; %3")
                             .arg(key, warningQuoted(style),
                                  fill ? QStringLiteral("drawn without a fill")
                                       : QStringLiteral("the default colour is drawn")));
            } else if (key == QLatin1String("weight")) {
                const std::optional<int> weight = parseInteger(style, minPathWeight, maxPathWeight);
                if (weight)
                    path.weight = *weight;
                else
                    warn(
                        QStringLiteral("weight %1 is not a whole number from %2 to %3; %4 is drawn")
                            .arg(warningQuoted(style), QString::number(minPathWeight),
                                 QString::number(maxPathWeight),
                                 QString::number(defaultPathWeight)));
            } else if (key == QLatin1String("geodesic")) {
                const QString lower = style.toLower();
                if (lower == QLatin1String("true") || lower == QLatin1String("false"))
                    path.geodesic = lower == QLatin1String("true");
                else
                    warn(QStringLiteral("geodesic %1 is not true or false; drawn straight")
                             .arg(warningQuoted(style)));
            } else {
                warn(QStringLiteral("%1 is not a path style; ignored")
                         .arg(warningQuoted(item.left(colon).toString())));
            }
            continue;
        }
        const std::variant<GeoPoint, QString, LocationError> point = parseLocationOrName(item);
        if (const LocationError *error = std::get_if<LocationError>(&point))
            return pathError(locationError(*error, item.toString()));
        if (--*pointsLeft < 0)
            return pathError(QStringLiteral("more than %1 points").arg(maxPathPoints));
        if (const QString *name = std::get_if<QString>(&point)) {
            if (const QString error =
                    takeName(names, PlaceName::Slot::PathPoint, list, position, *name);
                !error.isEmpty())
                return pathError(error);
        } else {
            path.points.append(std::get<GeoPoint>(point));
        }
        ++position;
    }
    if (position == 0)
        return pathError(QStringLiteral("no point"));
    return path;
}

bool present(const QUrlQuery &query, const char *key)
{
    return query.hasQueryItem(QLatin1String(key));
}

QString first(const QUrlQuery &query, const char *key)
{
    return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

// A warning for each parameter that is taken but not honoured, each name
// once.
void noteUnhonoured(const QUrlQuery &query, QStringList *warnings)
{
    static const QHash<QString, QString> unhonoured{
        {QStringLiteral("map_id"),
         QStringLiteral("map_id: cloud-based map styling is not supported; the map is drawn "
                        "unstyled")},
        {QStringLiteral("region"),
         QStringLiteral("region: borders and labels come as the tiles have them")},
    };
    // Drawn, or harmless to ignore: the window sends sensor on every
    // request, and a keyless service has nothing to check a key or a
    // signature against.
    static const QSet<QString> honoured{
        QStringLiteral("center"),   QStringLiteral("zoom"),    QStringLiteral("size"),
        QStringLiteral("scale"),    QStringLiteral("format"),  QStringLiteral("maptype"),
        QStringLiteral("markers"),  QStringLiteral("path"),    QStringLiteral("visible"),
        QStringLiteral("sensor"),   QStringLiteral("key"),     QStringLiteral("signature"),
        QStringLiteral("client"),   QStringLiteral("channel"), QStringLiteral("style"),
        QStringLiteral("language"),
    };
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        Q_UNUSED(value);
        if (honoured.contains(key))
            continue;
        const auto known = unhonoured.constFind(key);
        addWarning(warnings,
                   known != unhonoured.constEnd()
                       ? *known
                       : QStringLiteral("%1: unknown parameter, ignored").arg(warningQuoted(key)));
    }
}

// Every `style=` in its order: each one that can be applied is kept, each
// one that cannot is named in a warning of the vector map and left out (the
// rule for a value that cannot be honoured: the map is drawn without it).
void parseStyles(const QUrlQuery &query, MapQuery *map)
{
    const QStringList values =
        query.allQueryItemValues(QStringLiteral("style"), QUrl::FullyDecoded);
    if (values.isEmpty())
        return;
    addWarning(&map->rasterWarnings,
               QStringLiteral(
                   "style: raster tiles have their colours baked in; the map is drawn unstyled"));
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i == maxStyles) {
            addWarning(
                &map->vectorWarnings,
                QStringLiteral("style: more than %1; the last %2 not applied")
                    .arg(QString::number(maxStyles), QString::number(values.size() - maxStyles)));
            break;
        }
        std::variant<MapStyle, QString> style = parseMapStyle(values.at(i));
        if (const QString *why = std::get_if<QString>(&style)) {
            addWarning(
                &map->vectorWarnings,
                QStringLiteral("style %1: %2; not applied").arg(warningQuoted(values.at(i)), *why));
            continue;
        }
        map->styles.append(std::get<MapStyle>(std::move(style)));
    }
}

// `language=` as an IETF tag: its primary subtag picks the names, the rest
// (region, script) has no names of its own in the tiles.
void parseLanguage(const QUrlQuery &query, MapQuery *map)
{
    if (!query.hasQueryItem(QStringLiteral("language")))
        return;
    addWarning(&map->rasterWarnings,
               QStringLiteral("language: raster tiles have their labels baked in; labels come as "
                              "the tiles have them"));
    const QString value = query.queryItemValue(QStringLiteral("language"), QUrl::FullyDecoded);
    static const QRegularExpression tag(
        QStringLiteral("^([A-Za-z]{2,3})(?:[-_][A-Za-z0-9]{1,8})*$"));
    const QRegularExpressionMatch match = tag.match(value);
    if (!match.hasMatch()) {
        addWarning(
            &map->vectorWarnings,
            QStringLiteral("language: %1 is not a language tag; labels come as the tiles have "
                           "them")
                .arg(warningQuoted(value)));
        return;
    }
    map->language = match.captured(1).toLower();
}

} // namespace

QString warningQuoted(const QString &text)
{
    QString shown = text.left(100);
    for (QChar &c : shown) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = u'?';
    }
    return u'"' + shown + u'"';
}

void addWarning(QStringList *warnings, const QString &warning)
{
    if (warnings->size() > maxWarnings || warnings->contains(warning))
        return;
    warnings->append(warnings->size() < maxWarnings
                         ? warning
                         : QStringLiteral("more values or parameters not honoured, not named"));
}

QStringList warningsFor(const MapQuery &map, bool vectorSource)
{
    QStringList warnings = map.warnings;
    for (const QString &warning : vectorSource ? map.vectorWarnings : map.rasterWarnings)
        addWarning(&warnings, warning);
    return warnings;
}

QColor defaultMarkerColour()
{
    return QColor(qRgb(0xea, 0x43, 0x35));
}

QColor defaultPathColour()
{
    return QColor(0x00, 0x00, 0xff, 0x80);
}

std::optional<QList<GeoPoint>> decodePolyline(const QString &encoded)
{
    QList<GeoPoint> points;
    qint64 values[2] = {0, 0}; // latitude and longitude in 1e-5 degrees
    int which = 0;
    qint64 chunkValue = 0;
    int shift = 0;
    for (const QChar c : encoded) {
        // Each character carries five bits and a continuation bit, plus 63
        // to keep it printable.
        const int bits = c.unicode() - 63;
        if (bits < 0 || bits > 63)
            return std::nullopt;
        // Six chunks hold the 32 bits of any value; more is not a polyline.
        if (shift > 30)
            return std::nullopt;
        chunkValue |= qint64(bits & 0x1f) << shift;
        shift += 5;
        if (bits & 0x20)
            continue;
        const qint64 delta = (chunkValue & 1) ? ~(chunkValue >> 1) : (chunkValue >> 1);
        values[which] += delta;
        chunkValue = 0;
        shift = 0;
        if (which == 1) {
            const GeoPoint point{values[0] / 1e5, values[1] / 1e5};
            if (std::abs(point.latitude) > 90 || std::abs(point.longitude) > 180)
                return std::nullopt;
            points.append(point);
        }
        which = 1 - which;
    }
    if (points.isEmpty() || which != 0 || shift != 0)
        return std::nullopt;
    return points;
}

QString iconFileName(const QString &url)
{
    QString name = url;
    // The query and the fragment are not part of the path.
    const qsizetype end = name.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0)
        name.truncate(end);
    name = name.mid(name.lastIndexOf(u'/') + 1);
    name = QString::fromUtf8(QByteArray::fromPercentEncoding(name.toUtf8()));
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]+$"));
    if (name.startsWith(u'.') || !allowed.match(name).hasMatch())
        return {};
    return name;
}

std::variant<MapQuery, QString> parseMapQuery(const QUrlQuery &query)
{
    if (query.query(QUrl::FullyEncoded).size() > maxQueryLength)
        return QStringLiteral("query: longer than %1 characters").arg(maxQueryLength);

    MapQuery map;
    NamesSeen names{&map.places};
    if (present(query, "center")) {
        const QString value = first(query, "center");
        const std::variant<GeoPoint, QString, LocationError> centre = parseLocationOrName(value);
        if (const LocationError *error = std::get_if<LocationError>(&centre))
            return QStringLiteral("center: ") + locationError(*error, value);
        if (const QString *name = std::get_if<QString>(&centre))
            takeName(&names, PlaceName::Slot::Centre, 0, 0, *name); // the first: always room
        else
            map.centre = std::get<GeoPoint>(centre);
    }
    if (present(query, "zoom")) {
        const QString value = first(query, "zoom");
        map.zoom = parseInteger(value, 0, maxZoom);
        if (!map.zoom)
            return QStringLiteral("zoom: %1 is not a whole number from 0 to %2")
                .arg(quoted(value), QString::number(maxZoom));
    }
    if (!present(query, "size"))
        return QStringLiteral("size: missing");
    {
        const QString value = first(query, "size");
        const QStringList sides = value.split(u'x');
        const std::optional<int> width =
            sides.size() == 2 ? parseInteger(sides.at(0), 1, maxMapSide) : std::nullopt;
        const std::optional<int> height =
            sides.size() == 2 ? parseInteger(sides.at(1), 1, maxMapSide) : std::nullopt;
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
        const QString value = first(query, "format");
        static const QHash<QString, ImageFormat> formats{
            {QStringLiteral("png"), ImageFormat::Png},
            {QStringLiteral("png8"), ImageFormat::Png},
            {QStringLiteral("png32"), ImageFormat::Png32},
            {QStringLiteral("gif"), ImageFormat::Gif},
            {QStringLiteral("jpg"), ImageFormat::Jpeg},
            {QStringLiteral("jpg-baseline"), ImageFormat::JpegBaseline},
        };
        // Case is no matter, and `jpeg` is what many mean by `jpg`.
        QString name = value.toLower();
        if (name == QLatin1String("jpeg"))
            name = QStringLiteral("jpg");
        const auto format = formats.constFind(name);
        if (format == formats.constEnd())
            return QStringLiteral("format: %1 is not png, png8, png32, gif, jpg or jpg-baseline")
                .arg(quoted(value));
        map.format = *format;
    }

    if (present(query, "maptype")) {
        const QString value = first(query, "maptype");
        static const QStringList types{QStringLiteral("roadmap"), QStringLiteral("satellite"),
                                       QStringLiteral("terrain"), QStringLiteral("hybrid"),
                                       QStringLiteral("mobile")};
        const QString type = value.toLower();
        if (!types.contains(type))
            return QStringLiteral(
                       "maptype: %1 is not roadmap, satellite, terrain, hybrid or mobile")
                .arg(quoted(value));
        map.mapType = type;
    }

    int locationsLeft = maxMarkerLocations;
    const QStringList markers =
        query.allQueryItemValues(QStringLiteral("markers"), QUrl::FullyDecoded);
    for (const QString &value : markers) {
        std::variant<MarkerGroup, QString> group =
            parseMarkers(value, int(map.markers.size()), &locationsLeft, &names, &map.warnings);
        if (auto *error = std::get_if<QString>(&group))
            return *error;
        map.markers.append(std::get<MarkerGroup>(std::move(group)));
    }

    int pointsLeft = maxPathPoints;
    const QStringList paths = query.allQueryItemValues(QStringLiteral("path"), QUrl::FullyDecoded);
    for (const QString &value : paths) {
        std::variant<MapPath, QString> path =
            parsePath(value, int(map.paths.size()), &pointsLeft, &names, &map.warnings);
        if (auto *error = std::get_if<QString>(&path))
            return *error;
        map.paths.append(std::get<MapPath>(std::move(path)));
    }

    const QStringList visible =
        query.allQueryItemValues(QStringLiteral("visible"), QUrl::FullyDecoded);
    int visibleCount = 0; // named ones included
    for (const QString &value : visible) {
        for (const QString &item : value.split(u'|', Qt::SkipEmptyParts)) {
            const std::variant<GeoPoint, QString, LocationError> location =
                parseLocationOrName(item);
            if (const LocationError *error = std::get_if<LocationError>(&location))
                return QStringLiteral("visible: ") + locationError(*error, item);
            if (visibleCount >= maxVisibleLocations)
                return QStringLiteral("visible: more than %1 locations").arg(maxVisibleLocations);
            if (const QString *name = std::get_if<QString>(&location)) {
                if (const QString error =
                        takeName(&names, PlaceName::Slot::Visible, 0, visibleCount, *name);
                    !error.isEmpty())
                    return QStringLiteral("visible: ") + error;
            } else {
                map.visible.append(std::get<GeoPoint>(location));
            }
            ++visibleCount;
        }
    }

    // Google's rule: center and zoom are needed unless markers, paths or
    // visible locations say where. A centre given by name needs no zoom:
    // the place found says how near to look (a town nearer than a country).
    const bool namedCentre =
        !map.places.isEmpty() && map.places.first().slot == PlaceName::Slot::Centre;
    if (map.markers.isEmpty() && map.paths.isEmpty() && visibleCount == 0) {
        if (!map.centre && !namedCentre)
            return QStringLiteral("center: missing, and no markers, path or visible to fit the "
                                  "map around");
        if (!map.zoom && !namedCentre)
            return QStringLiteral("zoom: missing, and no markers, path or visible to fit the "
                                  "map around");
    }

    parseStyles(query, &map);
    parseLanguage(query, &map);
    noteUnhonoured(query, &map.warnings);
    return map;
}
