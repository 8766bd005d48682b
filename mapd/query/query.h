#pragma once

#include <QColor>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>

#include "query/mapstyle.h"

#include <optional>
#include <variant>

class QUrlQuery;

// The longest query the service reads, in characters as it came on the wire:
// Google's own limit on a Static Maps URL.
constexpr int maxQueryLength = 16384;
// The deepest zoom a map may ask for, whatever its source: Google's own maps
// go to 21. A map deeper than its source's tiles (OpenStreetMap's end at 19,
// --max-zoom and an MBTiles file say their own) is drawn from the deepest
// tiles enlarged, as a map at scale 2 is. Raster and vector maps alike.
constexpr int maxZoom = 21;
// Each side of the map in pixels: larger than Google's 640, so that a full
// screen window gets one map, small enough that a scale 2 map (4096 x 4096,
// 64 MiB of pixels) stays affordable.
constexpr int maxMapSide = 2048;
// All marker locations of one query together: more pins than this hide the
// map, and each one costs drawing time.
constexpr int maxMarkerLocations = 512;
// All path points of one query together (every `path` parameter, decoded
// polylines included): a route of a day's drive simplified as Google's own
// directions give it stays under a few thousand points, and each point is
// a segment to draw.
constexpr int maxPathPoints = 4096;
// A path's line, in pixels at scale 1: Google's default, and a bound that
// keeps one segment's stroke from covering a whole map many times over.
constexpr int defaultPathWeight = 5;
constexpr int minPathWeight = 1;
constexpr int maxPathWeight = 64;
// `visible` locations of one query: only their box counts, so more would
// only cost parsing.
constexpr int maxVisibleLocations = 512;
// Place names of one query, over every parameter that takes one: each is a
// search of the place index on the pool, so they are few, as Google's own
// geocoded locations per map are.
constexpr int maxPlaceNames = 16;
// One place name, in characters once decoded: the longest real addresses
// ("Brooklyn Bridge, New York, NY 10038, United States") are well under
// this, and each word is a term of the index's search.
constexpr int maxPlaceNameLength = 200;

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
};

enum class MarkerSize { Tiny, Small, Mid, Normal };

// One `markers` parameter: a style and the locations that carry it.
// Where an icon stands on its location: a point of the icon, as fractions
// of its width and height for Google's named anchors (bottom centre by
// default), or in the icon's own pixels for `anchor:x,y`.
struct IconAnchor {
    QPointF fraction{0.5, 1.0};
    std::optional<QPoint> pixel;
};

// One `markers` parameter: a style and the locations that carry it.
struct MarkerGroup {
    QColor colour;
    QChar label; // null without a label
    MarkerSize size = MarkerSize::Normal;
    // A custom icon: the file name in the operator's icon folder (the URL's
    // last path segment, percent-decoded), empty for the default pin.
    QString icon;
    IconAnchor anchor;
    int iconScale = 1; // the map scale the icon was drawn for: 1, 2 or 4
    QList<GeoPoint> locations;
};

// One `path` parameter: a line through its points, or a polygon where it
// has a fill.
struct MapPath {
    QColor colour; // alpha honoured
    QColor fill; // invalid: no fill
    int weight = defaultPathWeight; // pixels at scale 1
    bool geodesic = false;
    QList<GeoPoint> points;
    // The points it is drawn through (pathCourse(): for a geodesic path its
    // great circles' too), worked out once where the map is planned, so
    // that the fitting, the costing and the drawing read the same points
    // rather than each working them out; empty until then. The parser
    // leaves it empty; whoever changes `points` after the plan clears it.
    QList<GeoPoint> plannedCourse;
};

// A location given by its name ("Brooklyn Bridge,New York,NY") where Google
// takes an address. The parser carries it as given; it is looked up later,
// off the event loop, and goes into its list at its place (or is left out
// with a warning when it is not found).
struct PlaceName {
    enum class Slot { Centre, Marker, PathPoint, Visible };
    Slot slot = Slot::Centre;
    int list = 0; // which markers group or path
    // Its position in that list once every name is in: the locations given
    // as coordinates are there already, around it.
    int index = 0;
    QString text; // percent-decoded, `+` as a space
};

// Google's format names: `png` and `png8` are 8-bit palette PNGs.
enum class ImageFormat { Png, Png32, Gif, Jpeg, JpegBaseline };

// A map as the Google Static Maps query asks for it. Without a centre or a
// zoom the map is fitted around the markers.
struct MapQuery {
    std::optional<GeoPoint> centre;
    std::optional<int> zoom;
    QSize size;
    int scale = 1;
    ImageFormat format = ImageFormat::Png;
    QString mapType = QStringLiteral("roadmap"); // as asked: mobile stays mobile
    QList<MarkerGroup> markers;
    QList<MapPath> paths;
    QList<GeoPoint> visible;
    // Google's styling, applied where the map is drawn from vector tiles
    // (raster tiles have their colours and labels baked in): the styles in
    // their order, malformed ones left out.
    QList<MapStyle> styles;
    // The primary subtag of `language=`, lower case ("fr" for fr-CA): the
    // labels read the tiles' name:fr. Empty: the tiles' own names.
    QString language;
    // The locations given by name, in the order of the query.
    QList<PlaceName> places;
    // One text for each parameter accepted but not honoured, for the answer's
    // X-Staticmap-API-Warning headers.
    QStringList warnings;
    // Warnings that depend on the source the map is drawn from: `style=` and
    // `language=` are honoured on vector maps (where a malformed style is
    // named) and not on raster maps (where the parameters are).
    QStringList vectorWarnings;
    QStringList rasterWarnings;
};

// Warning headers of one answer: a query of many unknown parameters would
// otherwise send back a header for each.
constexpr int maxWarnings = 16;

// How every value of the query is read, styles included: where its meaning
// is clear (letter case, `jpeg` for `jpg`) it is taken without a word; where
// it cannot be honoured (a marker's shadow or alpha, a style key or value
// the service does not know) the map is drawn without it and a warning names
// it; only what leaves no meaningful map (no size or one out of range, a
// location or a zoom that cannot be read, too much of anything) gets the 400.
//
// Adds one warning, "PARAMETER: what is not honoured; what is drawn
// instead", for the answer's X-Staticmap-API-Warning headers: each text
// once, at most maxWarnings, then one line saying that more were left out.
void addWarning(QStringList *warnings, const QString &warning);
// A client's text inside a warning, which travels as a header: quoted,
// shortened, printable ASCII only.
QString warningQuoted(const QString &text);

// The warnings of a map drawn from a vector or a raster source.
QStringList warningsFor(const MapQuery &map, bool vectorSource);

// The colour of a marker without a `color:` style: Google's red.
QColor defaultMarkerColour();
// A path without a `color:` style: Google's blue at half opacity.
QColor defaultPathColour();

// Google's encoded polyline algorithm: the points, or nothing where the
// text is not a whole polyline of latitudes and longitudes within range.
std::optional<QList<GeoPoint>> decodePolyline(const QString &encoded);
// The file name an icon URL picks in the icon folder: the last path segment,
// percent-decoded; empty unless it is [A-Za-z0-9._-]+ not starting with a dot.
QString iconFileName(const QString &url);

// The map the query asks for, or the one-line message for the 400 answer,
// which names the parameter at fault.
std::variant<MapQuery, QString> parseMapQuery(const QUrlQuery &query);
