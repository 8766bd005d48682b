#pragma once

#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRawFont>
#include <QRectF>
#include <QRgb>
#include <QSize>
#include <QString>

class QPainter;

// Labels placed on one map: every candidate name, most important first, is
// laid out through Qt's text layout (which shapes Arabic and finds fallback
// fonts through fontconfig), given the one position its rule allows, and
// dropped where it would collide with a label already placed, an obstacle
// (a marker, the attribution) or the map's edge. Pure geometry on the
// image's pixels: the caller turns features into candidates and draws what
// comes back.

// A map holds at most this many labels: a 2048x2048 map at scale 2 is
// filled by about 300 street names; past the bound the least important go.
constexpr int maxLabelsPerMap = 1000;
// A name of more glyphs than this is not printed: OpenStreetMap's longest
// real street names are about 60 characters, and a longer one is bulk text
// whose shaping and outlines would cost the map's time for one label.
constexpr int maxGlyphsPerLabel = 96;
// The placement of one map's labels stops after this long and keeps what it
// placed. Placing the names of a dense 1920x1080 map takes some 15 ms, and
// loading a script's font for its first name on a thread some tens more on a
// busy machine; only a hostile tile's millions of names reach this guard, and
// up to it the same query always places the same labels.
constexpr int labelPlacementMs = 1000;
// Positions along a line tried for its name, for all the lines of a map
// together: what bounds the work on maps of very many roads, the same on
// every run (unlike the time guard).
constexpr int maxLabelTrials = 200000;

// A road's name is repeated along it no closer than this, in pixels at
// scale 1: about once per a screen's hand-width, as printed street maps do.
// The same name is kept as far from itself elsewhere too, which also drops
// the copies of one feature that several tiles hold.
constexpr double labelRepeatSpacing = 250;
// A line's name is laid only along a stretch whose direction turns by no
// more than this over the name's length: more, and its letters fan out or
// crowd into each other.
constexpr double maxLabelBendDegrees = 30;

enum class LabelKind {
    Point, // centred on a point: places, peaks, a lake's label point
    Line, // along a line: roads, waterways
    Area, // inside a polygon: parks, water areas without a label point
};

// How a label looks, in pixels at scale 1: from the style table.
struct LabelStyle {
    double pixelSize = 12;
    QRgb colour = qRgb(0x33, 0x33, 0x33);
    QRgb halo = qRgb(0xff, 0xff, 0xff);
    double haloWidth = 1.5;
    bool bold = false;
    bool italic = false;
};

struct LabelCandidate {
    LabelKind kind = LabelKind::Point;
    QString text;
    // Candidates are placed in the order of priority, then rank, lower
    // first: the priority from the style table (a city before a town, a
    // motorway's name before a street's), the rank from the tiles.
    int priority = 0;
    int rank = 0;
    LabelStyle style;
    // In the image's pixels. A point: the first point of the first
    // polygon. A line: its polylines; the pieces of one road cut at tile
    // edges may come as several candidates of the same name and style, and
    // are joined where their ends meet. An area: its rings.
    QList<QPolygonF> geometry;
};

// One glyph where it stands: drawn from its font at `origin` (its origin on
// the baseline), turned by `angle` degrees about it.
struct PlacedGlyph {
    QRawFont font;
    quint32 index = 0;
    QPointF origin;
    double angle = 0;
};

// What was placed, so that tests read it and the drawing draws it.
struct PlacedLabel {
    LabelKind kind = LabelKind::Point;
    QString text;
    QPointF position; // the label's middle (on the line for a line label)
    double angle = 0; // degrees, clockwise from the image's x axis; 0 for points
    QRectF box; // every glyph with its halo
    QList<QRectF> glyphBoxes; // what collides: one box a label, one a glyph along a line
    int glyphs = 0;
    QList<PlacedGlyph> letters;
    QRgb colour = 0;
    QRgb halo = 0;
    double haloWidth = 0; // in the image's pixels
};

struct LabelLimits {
    int labels = maxLabelsPerMap;
    int glyphs = maxGlyphsPerLabel;
    int milliseconds = labelPlacementMs;
    int trials = maxLabelTrials;
};

class LabelPlacer {
public:
    // A map of `size` pixels at `scale` (1 or 2): sizes and spacings of the
    // style are in pixels at scale 1.
    explicit LabelPlacer(const QSize &size, int scale = 1, const LabelLimits &limits = {});

    // A box no label may overlap: a marker, the attribution.
    void addObstacle(const QRectF &box);

    QList<PlacedLabel> place(QList<LabelCandidate> candidates);

    // Whether the last place() stopped at the time guard.
    bool ranOutOfTime() const { return outOfTime; }

private:
    QSize size;
    int scale;
    LabelLimits limits;
    QList<QRectF> obstacles;
    bool outOfTime = false;
};

// The labels' halos, then their letters (labels never overlap, but a
// letter's halo may reach its neighbour in the same name).
void drawLabels(QPainter &painter, const QList<PlacedLabel> &labels);

// The label's letters as outlines where they stand on the image.
QPainterPath labelOutline(const PlacedLabel &label);

// A point inside a polygon (its rings in any order of winding, the outer
// one first) as far from its outline as can be found to `precision`: where
// an area's name goes. The centre of the first ring's box for a ring of
// fewer than three points.
QPointF poleOfInaccessibility(const QList<QPolygonF> &rings, double precision);
