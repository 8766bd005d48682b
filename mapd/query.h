#pragma once

#include <QColor>
#include <QList>
#include <QSize>
#include <QString>

#include <optional>
#include <variant>

class QUrlQuery;

// The longest query the service reads, in characters as it came on the wire:
// Google's own limit on a Static Maps URL.
constexpr int maxQueryLength = 16384;
// Zoom levels of OpenStreetMap's raster tiles.
constexpr int maxZoom = 19;
// Each side of the map in pixels: larger than Google's 640, so that a full
// screen window gets one map, small enough that a scale 2 map (4096 x 4096,
// 64 MiB of pixels) stays affordable.
constexpr int maxMapSide = 2048;
// All marker locations of one query together: more pins than this hide the
// map, and each one costs drawing time.
constexpr int maxMarkerLocations = 512;

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
};

enum class MarkerSize { Tiny, Small, Mid, Normal };

// One `markers` parameter: a style and the locations that carry it.
struct MarkerGroup {
    QColor colour;
    QChar label; // null without a label
    MarkerSize size = MarkerSize::Normal;
    QList<GeoPoint> locations;
};

enum class ImageFormat { Png, Jpeg };

// A map as the Google Static Maps query asks for it. Without a centre or a
// zoom the map is fitted around the markers.
struct MapQuery {
    std::optional<GeoPoint> centre;
    std::optional<int> zoom;
    QSize size;
    int scale = 1;
    ImageFormat format = ImageFormat::Png;
    QList<MarkerGroup> markers;
};

// The colour of a marker without a `color:` style: Google's red.
QColor defaultMarkerColour();

// The map the query asks for, or the one-line message for the 400 answer,
// which names the parameter at fault.
std::variant<MapQuery, QString> parseMapQuery(const QUrlQuery &query);
