#pragma once

#include "query/query.h"
#include "render/projection.h"
#include "tiles/tilesource.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QRectF>

class IconSet;
class QPainter;
class TileCache;

// What drawing and encoding the map costs, in pixels of an image of tiles
// alone: its pixels, and the strokes, fills and markers on top of them.
qint64 renderCost(const MapQuery &query, const MapView &view);

// The map: tiles where there are tiles (at scale 2 the half zoom deeper
// ones upscaled where those are missing), a neutral background elsewhere,
// the paths, the markers (a custom icon where `icons` has it, the default
// pin otherwise), and the attribution at the bottom right.
QImage drawMap(const MapQuery &query, const MapView &view, const QHash<TileId, QImage> &tiles,
               const QString &attribution, const IconSet *icons = nullptr);

// The paths, the markers and the attribution, drawn over a map's tiles or
// its vector geometry alike, onto the image the painter paints.
void drawMapOverlays(QPainter &painter, QImage &image, const MapQuery &query, const MapView &view,
                     const QString &attribution, const IconSet *icons);

// Where drawMapOverlays draws the markers and the attribution, in the
// image's pixels: what a map's labels keep clear of.
QList<QRectF> overlayBoxes(const MapQuery &query, const MapView &view, const QString &attribution,
                           const IconSet *icons);

// Draws a palette tile (see isPaletteTile) with its top-left corner at `at` of
// an RGB32 image.
void drawPaletteTile(QImage &image, const QPoint &at, const QImage &tile);

// The background where no tile can be had.
QRgb backgroundColour();
