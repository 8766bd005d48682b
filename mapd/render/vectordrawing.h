#pragma once

#include "query/query.h"
#include "render/labels.h"
#include "render/projection.h"
#include "tiles/tilesource.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QImage>

#include <chrono>
#include <memory>

class IconSet;
struct VectorStyle;
struct VectorTile;

// Features and vertices of one map's tiles drawn at most. A 1920 x 1080 map
// of a dense city at zoom 14 holds some 100,000 features and a million
// vertices; the largest map (2048 x 2048 at scale 2) of such tiles a few
// times that. The tiles nearest the centre are drawn first; a tile that
// would pass either bound is left out, as a missing tile is.
constexpr qsizetype maxMapFeatures = 1000000;
constexpr qsizetype maxMapVertices = 8000000;
// The time the geometry of one map may take to draw: the largest map of
// dense tiles takes a few hundred milliseconds. Past it the rules not yet
// drawn are left out and the map is sent as incomplete.
constexpr std::chrono::milliseconds maxVectorDrawTime{2000};

using VectorTiles = QHash<TileId, std::shared_ptr<const VectorTile>>;

struct VectorMap {
    QImage image;
    // False where a bound cut the drawing short: the map is then not kept
    // by caches, as a map with a tile missing is not.
    bool complete = true;
    // What was drawn, of the map's tiles: their features and vertices.
    qsizetype features = 0;
    qsizetype vertices = 0;
    // The names placed on it, as they were drawn.
    QList<PlacedLabel> labels;
    // Which of the style's rules and label rules, by their index, met a
    // feature of the drawn tiles at the map's zoom, whether drawn or hidden
    // by the style: a style= that selects none of them changed nothing.
    QList<bool> rulesMet;
    QList<bool> labelsMet;
};

// The view of a vector source: tiles of the query's own zoom, at scale 2 as
// at scale 1 (drawn at twice the pixels, not enlarged), or the source's
// deepest zoom where that is less (its tiles drawn larger: vector tiles are
// made for this).
MapView vectorView(MapView view, int maxTileZoom);

// The zoom the style is read at: the query's, whatever the scale.
double styleZoom(const MapView &view);

// What a vector map is reckoned to cost before its tiles are in, in pixels
// of a map of tiles: its pixels, its paths and markers, and for each tile
// an allowance for the features drawn from it (a dense tile's vertices are
// about as many as its pixels at scale 2).
qint64 vectorRenderCost(const MapQuery &query, const MapView &view);

// What the map costs once its tiles are in: its pixels, its paths and
// markers, and the features and vertices it draws of them (of each tile the
// share that the map shows), in the same pixels. The renderer counts a map
// by this before drawing it.
qint64 vectorDrawCost(const MapQuery &query, const MapView &view, const VectorTiles &tiles);

// The map drawn from vector tiles: the style's rules in their order over
// every tile the view covers, each tile's geometry clipped to its own square
// so that nothing is drawn twice where tiles overlap, then the paths, the
// markers and the attribution as over raster tiles.
VectorMap drawVectorMap(const MapQuery &query, const MapView &view, const VectorTiles &tiles,
                        const VectorStyle &style, const QString &attribution,
                        const IconSet *icons = nullptr,
                        QDeadlineTimer deadline = QDeadlineTimer(maxVectorDrawTime.count()));
