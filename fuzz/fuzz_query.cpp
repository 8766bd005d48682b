// libFuzzer target for parseMapQuery(): whatever a client puts after the "?"
// of its request, the parser returns a map within the service's limits or a
// one-line message that names a parameter, and never crashes.
#include "query/query.h"

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborts with a message: libFuzzer keeps the input and reports it as a crash.
void require(bool holds, const char *what, const QByteArray &input)
{
    if (holds)
        return;
    // Percent-encoding keeps line breaks, quotes and bytes that are not text from garbling the
    // report, and the exact input can be decoded from it again.
    std::fprintf(stderr, "parseMapQuery: %s for input \"%s\"\n", what,
                 input.toPercentEncoding().constData());
    std::abort();
}

// Both bounds are inclusive, so the poles and longitudes of 180 and -180 pass, while NaN and the
// infinities do not.
bool withinWorld(const GeoPoint &point)
{
    return std::isfinite(point.latitude) && std::isfinite(point.longitude) &&
        std::abs(point.latitude) <= 90 && std::abs(point.longitude) <= 180;
}

// Holds one parse result to the parser's promises. A message is checked for its form alone; a map
// has its fields checked one after another, and the first broken promise aborts. The input is
// passed along only for the report.
void check(const QUrlQuery &query, const QByteArray &input)
{
    const std::variant<MapQuery, QString> result = parseMapQuery(query);
    if (const QString *message = std::get_if<QString>(&result)) {
        require(!message->isEmpty(), "empty message", input);
        require(!message->contains(u'\n') && !message->contains(u'\r'),
                "message of more than one line", input);
        // The name has to open the message: one that mentions "zoom" only further on still fails.
        bool named = false;
        for (const char *name : {"center", "zoom", "size", "scale", "format", "maptype", "markers",
                                 "path", "visible", "query"})
            named = named || message->startsWith(QLatin1String(name));
        require(named, "message names no parameter", input);
        // Nothing below applies to a message, and std::get would throw on a variant that holds
        // one.
        return;
    }
    const MapQuery &map = std::get<MapQuery>(result);
    require(map.size.width() >= 1 && map.size.width() <= maxMapSide && map.size.height() >= 1 &&
                map.size.height() <= maxMapSide,
            "size outside the limits", input);
    // An absent zoom or centre passes these checks; whether the map can do without it is decided
    // further down.
    require(!map.zoom || (*map.zoom >= 0 && *map.zoom <= maxZoom), "zoom outside 0..max", input);
    require(map.scale == 1 || map.scale == 2, "scale other than 1 or 2", input);
    require(!map.centre || withinWorld(*map.centre), "centre outside the world", input);
    require(map.places.size() <= maxPlaceNames, "more place names than the limit", input);
    // Counts the place names that stand in one slot of one list, where list is the index of a
    // marker group or path, and 0 for the centre and the visible places. Each call also checks the
    // text of every place, whichever slot it belongs to.
    const auto named = [&map, &input](PlaceName::Slot slot, qsizetype list) {
        qsizetype count = 0;
        for (const PlaceName &place : map.places) {
            if (place.slot == slot && place.list == list)
                ++count;
            require(!place.text.isEmpty() && place.text.size() <= maxPlaceNameLength,
                    "place name empty or longer than the limit", input);
        }
        return count;
    };
    // Something has to fix the map's position. A centre in coordinates counts only together with a
    // zoom, and a centre given by name only when its slot holds exactly one.
    require(!map.markers.isEmpty() || !map.paths.isEmpty() || !map.visible.isEmpty() ||
                named(PlaceName::Slot::Visible, 0) > 0 || (map.centre && map.zoom) ||
                named(PlaceName::Slot::Centre, 0) == 1,
            "neither a centre and zoom nor markers, paths or visible", input);
    // Summed over all groups, since the limit is for the whole map: two groups that each stay
    // below it can still exceed it together.
    qsizetype locations = 0;
    for (qsizetype i = 0; i < map.markers.size(); ++i) {
        const MarkerGroup &group = map.markers.at(i);
        // A group may consist of names alone. The index ties them to it: a name with list 1 counts
        // for the second group, not the first.
        require(!group.locations.isEmpty() || named(PlaceName::Slot::Marker, i) > 0,
                "marker group without a location", input);
        require(group.colour.isValid(), "invalid marker colour", input);
        for (const GeoPoint &point : group.locations)
            require(withinWorld(point), "marker outside the world", input);
        locations += group.locations.size();
    }
    require(locations <= maxMarkerLocations, "more marker locations than the limit", input);
    qsizetype points = 0;
    for (qsizetype i = 0; i < map.paths.size(); ++i) {
        const MapPath &path = map.paths.at(i);
        // As with markers, names can stand in for coordinates. A single point is enough here.
        require(!path.points.isEmpty() || named(PlaceName::Slot::PathPoint, i) > 0,
                "path without a point", input);
        require(path.weight >= minPathWeight && path.weight <= maxPathWeight,
                "path weight outside the limits", input);
        for (const GeoPoint &point : path.points)
            require(withinWorld(point), "path point outside the world", input);
        points += path.points.size();
    }
    require(points <= maxPathPoints, "more path points than the limit", input);
    require(map.visible.size() <= maxVisibleLocations, "more visible locations than the limit",
            input);
    for (const GeoPoint &point : map.visible)
        require(withinWorld(point), "visible location outside the world", input);
    require(map.styles.size() <= maxStyles, "more styles than the limit", input);
    for (const MapStyle &style : map.styles) {
        require(styleFeatureTypes().contains(style.feature), "unknown style feature", input);
        require(styleElementTypes().contains(style.element), "unknown style element", input);
        require(!style.stylers.isEmpty(), "style without a styler", input);
        for (const Styler &styler : style.stylers) {
            // Asked of every styler, whatever its kind, so one whose kind has no range below must
            // hold a finite number too.
            require(std::isfinite(styler.number), "styler not a finite number", input);
            // Each range check reads as "another kind, or within range", so a styler is held only
            // to the range of its own kind. Both ends are included: a gamma of 0.01 passes and 0
            // fails, while a weight of 0 passes.
            require(styler.kind != Styler::Kind::Gamma ||
                        (styler.number >= 0.01 && styler.number <= 10),
                    "gamma outside its range", input);
            require(styler.kind != Styler::Kind::Weight ||
                        (styler.number >= 0 && styler.number <= maxStyleWeight),
                    "weight outside its range", input);
            require((styler.kind != Styler::Kind::Lightness &&
                     styler.kind != Styler::Kind::Saturation) ||
                        std::abs(styler.number) <= 100,
                    "lightness or saturation outside its range", input);
        }
    }
    // An empty language passes, and so does "en"; "EN" fails for its case and "en-us" for its
    // length.
    require(map.language.size() <= 3 && map.language == map.language.toLower(),
            "language not a primary subtag", input);
    // The same map is asked for its warnings with both values of the flag, so text that appears
    // under only one of them is checked as well. The range runs from space to tilde, which shuts
    // out the carriage return and line feed that would end a header line early.
    for (const bool vector : {true, false}) {
        for (const QString &warning : warningsFor(map, vector)) {
            // Each goes out as a header line.
            for (const QChar c : warning)
                require(c.unicode() >= 0x20 && c.unicode() < 0x7f, "warning not printable ASCII",
                        input);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The length is passed explicitly, so a zero byte inside the input does not cut it short.
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // As the service sees it: the request target decoded by QUrl, the way
    // Qt HttpServer builds the request's URL from the bytes on the wire ...
    check(QUrlQuery(QUrl::fromEncoded("/maps/api/staticmap?" + input)), input);
    // ... and as a query text handed to QUrlQuery directly, which keeps
    // what QUrl would have tidied away.
    check(QUrlQuery(QString::fromUtf8(input)), input);
    return 0;
}
