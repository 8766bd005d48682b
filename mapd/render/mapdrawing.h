#pragma once

#include "query.h"
#include "tilesource.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointF>

class IconSet;
class TileCache;

// Web Mercator tiles are 256 pixels square.
constexpr int tileSize = 256;
// The latitude at which Web Mercator's square world ends.
constexpr double maxMercatorLatitude = 85.0511287798066;
// A lone pin (or pins on one spot) fits at every zoom; without a zoom of its
// own such a map shows the pin's streets, not its rooftop.
constexpr int maxFittedZoom = 15;

// The deepest zoom of the tiles a source has, unless it says otherwise:
// OpenStreetMap's.
constexpr int defaultMaxTileZoom = 19;

// Where a map stands in the world of its tiles.
struct MapView {
    int zoom = 0; // the zoom of the image's pixels: the query's, one deeper at scale 2
    // The zoom of the tiles drawn: `zoom`, or the source's deepest where
    // that is less, its tiles then drawn enlarged.
    int tileZoom = 0;
    int scale = 1;
    QSize pixels; // the image: the query's size times the scale
    QPointF centre; // in pixels of the world at `zoom`, 256 << zoom wide
};

// A point's position in the world at a zoom, in pixels from the north-west
// corner; latitudes beyond Web Mercator's end stand on its edge.
QPointF worldPixel(const GeoPoint &point, int zoom);

// The view the query asks for; without a centre or a zoom, the view fitted
// around the markers, paths and visible locations together, as Google fits
// them: the deepest zoom that shows them all, centred on their box in Web
// Mercator pixels. Tiles come from no zoom deeper than maxTileZoom.
MapView viewFor(const MapQuery &query, int maxTileZoom = defaultMaxTileZoom);

// What drawing and encoding the map costs, in pixels of an image of tiles
// alone: its pixels, and the strokes, fills and markers on top of them.
qint64 renderCost(const MapQuery &query, const MapView &view);

// The tiles that the image covers, at the view's tileZoom, each once, x
// wrapped across the antimeridian; none beyond the poles.
QList<TileId> tilesFor(const MapView &view);

// The map: tiles where there are tiles (at scale 2 the half zoom deeper
// ones upscaled where those are missing), a neutral background elsewhere,
// the paths, the markers (a custom icon where `icons` has it, the default
// pin otherwise), and the attribution at the bottom right.
QImage drawMap(const MapQuery &query, const MapView &view, const QHash<TileId, QImage> &tiles,
               const QString &attribution, const IconSet *icons = nullptr);

// The points a path is drawn through, in degrees: its own, and for a
// geodesic path the great circle between each two of them, in steps short
// enough to look round. Longitudes run on past +-180 where the path
// crosses the antimeridian, so that it takes the short way.
QList<GeoPoint> pathCourse(const MapPath &path);

// Tiles of 256 colours, all opaque (OpenStreetMap's are such), are kept and
// drawn as they are decoded, 8 bits a pixel: a quarter of the memory of
// 32-bit pixels, and drawn by a lookup of each pixel's colour (measured: a
// 1920 x 1080 map's 54 tiles in 1.4 ms, against 0.5 ms as 32-bit images
// and 4.9 ms through QPainter, which converts them first).
bool isPaletteTile(const QImage &tile);
// Draws such a tile with its top-left corner at `at` of an RGB32 image.
void drawPaletteTile(QImage &image, const QPoint &at, const QImage &tile);

// The image in the query's format.
QByteArray encodeMap(const QImage &image, ImageFormat format);
// The Content-Type of an answer in that format.
QByteArray contentTypeFor(ImageFormat format);

// The background where no tile can be had.
QRgb backgroundColour();
