#pragma once

#include "query/query.h"
#include "tiles/tilesource.h"

#include <QList>
#include <QPoint>
#include <QPointF>
#include <QSize>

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

// How far a pin of a size reaches from its tip, in pixels at scale 1: what
// a fitted map must leave room for, and what the drawing draws.
struct PinShape {
    double headRadius;
    double height; // from the tip to the top of the head
    int labelPixelSize; // 0: no label at this size
};
PinShape pinShape(MarkerSize size);

// The world's width at a zoom, in pixels.
double worldWidth(int zoom);

// The image's top-left corner in pixels of the world at the view's zoom.
QPoint origin(const MapView &view);
// A tile column brought back into the world of `side` columns.
int wrapped(int x, int side);

// The tiles a view covers, in tile columns and rows: columns may run past
// the antimeridian (wrapped() brings them back), rows stop at the poles.
struct TileSpan {
    QPoint topLeft;
    int side; // tiles across the world at the view's tileZoom
    int tilePixels; // a tile's side in the image: 256, more for tiles drawn enlarged
    int firstX, lastX, firstY, lastY;
};
TileSpan tileSpan(const MapView &view);

// The tiles that the image covers, at the view's tileZoom, each once, x
// wrapped across the antimeridian; none beyond the poles.
QList<TileId> tilesFor(const MapView &view);

// The points a path is drawn through, in degrees: its own, and for a
// geodesic path the great circle between each two of them, in steps short
// enough to look round. Longitudes run on past +-180 where the path
// crosses the antimeridian, so that it takes the short way.
// A path planned (planCourses()) gives back its planned course as it is.
QList<GeoPoint> pathCourse(const MapPath &path);
// Works out every path's course into its plannedCourse, once per query.
void planCourses(MapQuery *query);
// The points of the courses a query holds planned.
qint64 plannedCoursePoints(const MapQuery &query);
// Lets a query's planned courses go: the drawing then works them out again.
void dropPlannedCourses(MapQuery *query);
