#pragma once

#include "render/labels.h"
#include "render/projection.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QStringView>

struct VectorFeature;
struct VectorStyle;
struct VectorTile;

// Which features of OpenMapTiles vector tiles are named on a map, and how:
// the candidates that the style's label rules make of them for the placer.

// The name a feature is labelled with: `name:xx` for a language xx where the
// feature has it, else `name:latin`, where tilemaker's OpenMapTiles script
// writes the OpenStreetMap name (it writes no plain `name`); an empty
// language means `name:latin`. Empty where the feature has no name.
QString labelName(const VectorFeature &feature, QStringView language = {});

// A tile whose features are named, with where it stands on the image.
struct LabelTile {
    const VectorTile *tile = nullptr;
    QPointF topLeft; // of the tile, in the image's pixels
    double side = 256; // the tile's side in the image's pixels
};

// The candidates of the tiles' named features at a zoom (the query's, not
// doubled at scale 2), each by the style's most important visible label rule
// that takes it: along the line for a line, at the point for a point, inside
// the area for a polygon. In the tiles' order; the placer orders them by
// importance itself.
QList<LabelCandidate> labelCandidates(const QList<LabelTile> &tiles, int zoom,
                                      const VectorStyle &style, QStringView language = {});

// A vector map's labels: the candidates of its tiles' named features by the
// style, at the view's zoom and scale, placed clear of `obstacles` (the
// markers and the attribution), ready for drawLabels.
QList<PlacedLabel> placeMapLabels(const QList<LabelTile> &tiles, const MapView &view,
                                  const VectorStyle &style, const QList<QRectF> &obstacles,
                                  QStringView language = {});
