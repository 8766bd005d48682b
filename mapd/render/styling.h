#pragma once

#include <QList>
#include <QStringList>

struct MapStyle;
struct VectorStyle;

// Google's style= acting on the vector maps' style table: the table's rules
// and label rules each name the Google feature type and element they belong
// to (README: "Google's feature types on OpenMapTiles"), and every style
// selects those within its feature and element and applies its stylers, in
// order, to their colours, widths and visibility:
// - the colour stylers as styledColour() defines them, on a rule's colour
//   (geometry.fill, geometry.stroke), a label's text (labels.text.fill) and
//   its halo (labels.text.stroke);
// - weight: a line's width in pixels at scale 1 at every zoom (the drawing
//   multiplies it by the scale); on a road's casing (geometry.stroke) the
//   outline's width on each side of the road; on a label's halo its width;
// - visibility off and on: whether the rule is drawn; on a label's text
//   fill or stroke, that part alone;
// - visibility simplified: the detail dropped that Google's simplified maps
//   drop: road casings, and the labels of minor features (local streets,
//   points of interest, neighbourhoods and house numbers).
// The result is a copy of base; base itself is never changed.
VectorStyle styledVectorStyle(const VectorStyle &base, const QList<MapStyle> &styles);

// Once the map is drawn from the styled table: each style that selects no
// rule or label rule that met a feature of the map's tiles (a feature type
// the tiles hold no data for, a type the table draws nothing of, or
// labels.icon, which this map does not draw) changed nothing, and is named
// in a warning, in the styles' order. rulesMet and labelsMet are the
// drawing's (VectorMap), by the index of table's rules and label rules.
void noteStylesThatMetNothing(const QList<MapStyle> &styles, const VectorStyle &table,
                              const QList<bool> &rulesMet, const QList<bool> &labelsMet,
                              QStringList *warnings);
