#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>

struct VectorFeature;

// How a vector map looks, as data: every colour and width the drawing uses
// is here, none in the drawing code. Each rule names the schema's layer and
// classes it draws (OpenMapTiles, as tilemaker writes it) and the Google
// feature type and element it belongs to, so that Google's style= stylers
// act on a copy of the default table: the default map and a styled one are
// drawn by the same code from different tables.

// A value that changes with the zoom: stops of (zoom, value), interpolated
// exponentially between them (a width doubles with each zoom where its
// stops say so), held beyond the first and the last.
struct ZoomStops {
    QList<QPointF> stops;

    double at(double zoom) const;
    // Every stop's value times factor (Google's weight acts so).
    void scale(double factor);
};

// A test on one of a feature's tags: the tag's text (numbers as their
// decimal text) is among values, or, where negated, is absent or not among
// them.
struct StyleFilter {
    QByteArray key;
    QStringList values;
    bool negated = false;

    bool matches(const VectorFeature &feature) const;
};

struct StyleRule {
    enum class Kind {
        // The whole map, before anything else: layer and filters unused.
        Background,
        // Polygons filled.
        Fill,
        // Lines stroked, and polygons' rings stroked (outlines).
        Line,
    };

    // Unique, for tests and for the README: "road-motorway-casing".
    QString id;
    Kind kind = Kind::Line;
    // The schema layer it draws, and the tests a feature of it must pass.
    QString layer;
    QList<StyleFilter> filters;
    // Drawn from minZoom on and below maxZoom.
    double minZoom = 0;
    double maxZoom = 99;

    QColor colour;
    // Line rules: the stroke's width in pixels at scale 1.
    ZoomStops width;
    // Line rules: dashes and gaps in multiples of the width; empty: solid.
    QList<qreal> dashes;
    Qt::PenCapStyle cap = Qt::RoundCap;
    Qt::PenJoinStyle join = Qt::RoundJoin;

    // Google's feature type (road.highway, water, landscape.man_made, ...)
    // and element (geometry.fill or geometry.stroke) this rule belongs to.
    QString featureType;
    QString element;
    // A casing (a road's outline under its fill): what Google's
    // visibility:simplified leaves out.
    bool casing = false;
    // Google's visibility:off clears it; the rule is then not drawn.
    bool visible = true;

    bool matches(const VectorFeature &feature) const;
};

// How the labels of one kind of feature are drawn: the labels' drawing reads
// these, and style= acts on them as on the geometry (elements labels.text.fill
// and labels.text.stroke).
struct LabelRule {
    QString id;
    QString layer;
    QList<StyleFilter> filters;
    double minZoom = 0;
    double maxZoom = 99;
    // Text size in pixels at scale 1.
    ZoomStops size;
    QColor textFill;
    // The halo around each glyph, in the background's colour by default.
    QColor textStroke;
    double haloWidth = 1.5;
    bool bold = false;
    // Placed before labels of a lower priority (a city before a village).
    int priority = 0;
    // Along the feature's line (roads, waterways) rather than at a point.
    bool alongLine = false;
    QString featureType;
    bool visible = true;

    bool matches(const VectorFeature &feature) const;
};

struct VectorStyle {
    // In drawing order: the first is drawn first, under all others.
    QList<StyleRule> rules;
    // In no particular order: the labels' placement orders them by priority.
    QList<LabelRule> labels;

    // The built-in style: a street map as readers know it (a light land,
    // blue water, green parks, yellow highways over white streets).
    static const VectorStyle &defaultStyle();

    const StyleRule *rule(QStringView id) const;
    const LabelRule *label(QStringView id) const;
};
