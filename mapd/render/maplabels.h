#pragma once

#include "render/labels.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <QStringView>

#include <memory>

struct VectorFeature;
struct VectorTile;

// Which features of OpenMapTiles vector tiles are named on a map, and how:
// the label rules of the style, and the candidates they make for the
// placer.

// The name a feature is labelled with: `name:xx` for a language xx where the
// feature has it, else `name:latin`, where tilemaker's OpenMapTiles script
// writes the OpenStreetMap name (it writes no plain `name`); an empty
// language means `name:latin`. Empty where the feature has no name.
QString labelName(const VectorFeature &feature, QStringView language = {});

// One rule: the features of a layer (of one of its classes, or of every
// class where `classes` is empty) named from a zoom on, with a kind of label,
// an order of importance (lower first) and a look.
struct LabelRule {
    QString layer;
    QStringList classes;
    LabelKind kind = LabelKind::Point;
    int minZoom = 0;
    int priority = 0;
    LabelStyle style;
};

// The default style's rules: places by class (a city before a town before a
// village ...), then peaks, water, roads by class, parks.
QList<LabelRule> defaultLabelRules();

// A tile whose features are named, with where it stands on the image.
struct LabelTile {
    std::shared_ptr<const VectorTile> tile;
    QPointF topLeft; // of the tile, in the image's pixels
    double side = 256; // the tile's side in the image's pixels
};

// The candidates of the tiles' named features at a zoom (the query's, not
// doubled at scale 2), in the tiles' order; the placer orders them by
// importance itself.
QList<LabelCandidate> labelCandidates(const QList<LabelTile> &tiles, int zoom,
                                      const QList<LabelRule> &rules, QStringView language = {});
