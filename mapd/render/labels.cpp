#include "render/labels.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QSet>
#include <QTextLayout>
#include <QThread>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>
#include <queue>

namespace {

// Room kept free around a label's letters, in pixels at scale 1, beyond its
// halo: labels that touch read as one.
constexpr double labelPadding = 2;
// No label comes nearer the map's edge than this, in pixels at scale 1.
constexpr double edgeMargin = 2;
// Where a line's name is tried: positions this far apart along the line, in
// pixels at scale 1, outward from its middle.
constexpr double lineStep = 12;
// Pieces of one line whose ends lie this close, in pixels at scale 1, are
// one line; an end that lies on the other piece's first stretch (tiles
// drawn with a buffer overlap) joins it there.
constexpr double joinTolerance = 1.5;
constexpr double joinOverlap = 24;
// Pieces of one name joined at most: beyond it they are labelled apart
// (joining is quadratic in their number).
constexpr int maxJoinedPieces = 128;
// Where pieces of one line are chained through a shared vertex: onward
// along a segment that turns by less than this, in degrees.
constexpr double maxChainTurn = 60;
// The pole of inaccessibility's search, in cells looked at.
constexpr int maxPoleCells = 512;

constexpr double degrees = 180 / M_PI;

// The families tried first; fontconfig's fallback finds the rest (Noto's
// scripts, DejaVu's) by what each character needs.
QFont labelFont(const LabelStyle &style, int scale)
{
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(std::max(1, int(std::lround(style.pixelSize * scale))));
    font.setBold(style.bold);
    font.setItalic(style.italic);
    // Outlines are placed one by one (rotated along lines), so hinting to
    // the pixel grid would only shift them unevenly.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    return font;
}

struct Glyph {
    QRawFont font;
    quint32 index;
    QPointF position; // of its origin on the baseline, from the text's left end
    double advance;
};

struct ShapedText {
    std::vector<Glyph> glyphs; // in visual order, left to right
    double width = 0;
    double ascent = 0;
    double descent = 0;
    bool drawable = false; // every character has a glyph in some installed font
};

ShapedText shape(const QString &text, const QFont &font, int maxGlyphs)
{
    ShapedText shaped;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return shaped;
    }
    line.setLineWidth(1e6);
    layout.endLayout();
    shaped.width = line.naturalTextWidth();
    shaped.ascent = line.ascent();
    shaped.descent = line.descent();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    qsizetype count = 0;
    for (const QGlyphRun &run : runs)
        count += run.glyphIndexes().size();
    if (count == 0 || count > maxGlyphs)
        return shaped;
    shaped.drawable = true;
    for (const QGlyphRun &run : runs) {
        const QRawFont font = run.rawFont();
        const QList<quint32> indexes = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        const QList<QPointF> advances = font.advancesForGlyphIndexes(indexes);
        for (qsizetype i = 0; i < indexes.size(); ++i) {
            // Glyph 0 is the font's "missing" box: no installed font has
            // this character, and a name with boxes is worse than none.
            if (indexes.at(i) == 0)
                shaped.drawable = false;
            shaped.glyphs.push_back(Glyph{font, indexes.at(i),
                                          positions.at(i) - QPointF(0, line.ascent()),
                                          i < advances.size() ? advances.at(i).x() : 0.0});
        }
    }
    std::stable_sort(
        shaped.glyphs.begin(), shaped.glyphs.end(),
        [](const Glyph &a, const Glyph &b) { return a.position.x() < b.position.x(); });
    return shaped;
}

// Names shaped before on this thread, by text and look: a street's name is
// shaped once for all the maps that show it (shaping took about half of the
// placement's time on a warm map). Kept per thread, as Qt keeps its fonts;
// emptied when full, so that a thread holds at most some hundreds of KiB.
constexpr int shapedTextsKept = 1024;

struct ShapedKey {
    QString text;
    int pixelSize;
    bool bold, italic;
    int maxGlyphs;
    bool operator==(const ShapedKey &other) const
    {
        return text == other.text && pixelSize == other.pixelSize && bold == other.bold &&
            italic == other.italic && maxGlyphs == other.maxGlyphs;
    }
};

struct ShapedKeyHash {
    size_t operator()(const ShapedKey &key) const
    {
        return qHashMulti(0, key.text, key.pixelSize, key.bold, key.italic, key.maxGlyphs);
    }
};

using ShapedTexts = std::unordered_map<ShapedKey, ShapedText, ShapedKeyHash>;

ShapedTexts &shapedTexts()
{
    thread_local ShapedTexts kept;
    return kept;
}

const ShapedText &shapedText(const QString &text, const LabelStyle &style, int scale, int maxGlyphs)
{
    ShapedTexts &kept = shapedTexts();
    // The main thread's names hold fonts that must go before the
    // application does, not when the thread's storage goes after it.
    thread_local const bool emptiedAtExit = [] {
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread())
            qAddPostRoutine([] { shapedTexts().clear(); });
        return true;
    }();
    Q_UNUSED(emptiedAtExit);
    const QFont font = labelFont(style, scale);
    ShapedKey key{text, font.pixelSize(), style.bold, style.italic, maxGlyphs};
    const auto found = kept.find(key);
    if (found != kept.end())
        return found->second;
    if (kept.size() >= size_t(shapedTextsKept))
        kept.clear();
    return kept.emplace(std::move(key), shape(text, font, maxGlyphs)).first->second;
}

// The boxes placed so far, in square cells of the map: a box is looked for
// only among those of the cells it touches.
class CollisionGrid {
public:
    CollisionGrid(const QSize &size, double cell)
        : cell(cell)
        , columns(std::max(1, int(std::ceil(size.width() / cell))))
        , rows(std::max(1, int(std::ceil(size.height() / cell))))
        , cells(size_t(columns) * size_t(rows))
    {
    }

    bool collides(const QRectF &box) const
    {
        int x0, y0, x1, y1;
        span(box, x0, y0, x1, y1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                for (int index : cells[size_t(y) * columns + x])
                    if (boxes[size_t(index)].intersects(box))
                        return true;
        return false;
    }

    void insert(const QRectF &box)
    {
        const int index = int(boxes.size());
        boxes.push_back(box);
        int x0, y0, x1, y1;
        span(box, x0, y0, x1, y1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                cells[size_t(y) * columns + x].push_back(index);
    }

private:
    void span(const QRectF &box, int &x0, int &y0, int &x1, int &y1) const
    {
        x0 = std::clamp(int(std::floor(box.left() / cell)), 0, columns - 1);
        x1 = std::clamp(int(std::floor(box.right() / cell)), 0, columns - 1);
        y0 = std::clamp(int(std::floor(box.top() / cell)), 0, rows - 1);
        y1 = std::clamp(int(std::floor(box.bottom() / cell)), 0, rows - 1);
    }

    double cell;
    int columns, rows;
    std::vector<std::vector<int>> cells;
    std::vector<QRectF> boxes;
};

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// A polyline with its length measured along it.
class Course {
public:
    explicit Course(const QPolygonF &line)
    {
        for (const QPointF &point : line) {
            if (!points.empty() && distance(points.back(), point) < 1e-9)
                continue;
            lengths.push_back(points.empty() ? 0 : lengths.back() + distance(points.back(), point));
            points.push_back(point);
        }
    }

    double length() const { return lengths.empty() ? 0 : lengths.back(); }

    // The segment that holds arc length s.
    size_t segmentAt(double s) const
    {
        const auto it = std::upper_bound(lengths.begin(), lengths.end(), s);
        const size_t after = size_t(it - lengths.begin());
        return std::clamp<size_t>(after, 1, points.size() - 1) - 1;
    }

    QPointF pointAt(double s) const
    {
        const size_t i = segmentAt(s);
        const double run = lengths[i + 1] - lengths[i];
        const double t = run > 0 ? std::clamp((s - lengths[i]) / run, 0.0, 1.0) : 0.0;
        return points[i] + (points[i + 1] - points[i]) * t;
    }

    // How far the direction turns between arc lengths a and b: the spread
    // of the segments' headings, each turn taken the short way round.
    double bend(double a, double b) const
    {
        const size_t first = segmentAt(a), last = segmentAt(b);
        double heading = 0, low = 0, high = 0, previous = 0;
        for (size_t i = first; i <= last; ++i) {
            const QPointF d = points[i + 1] - points[i];
            const double h = std::atan2(d.y(), d.x()) * degrees;
            if (i == first) {
                previous = h;
                continue;
            }
            double turn = h - previous;
            turn -= 360 * std::round(turn / 360);
            heading += turn;
            previous = h;
            low = std::min(low, heading);
            high = std::max(high, heading);
        }
        return high - low;
    }

    std::vector<QPointF> points;
    std::vector<double> lengths;
};

QPolygonF reversed(const QPolygonF &line)
{
    QPolygonF out(line.rbegin(), line.rend());
    return out;
}

// The pieces of one line as the tiles hold them, each segment once. A tile
// may hold the whole segments that cross it (tilemaker keeps a line's
// vertices beyond its tile's edge where it can) or cut one a little beyond
// its edge, so that neighbouring tiles repeat a segment or lay a shorter one
// over it. The distinct segments are chained anew through shared vertices,
// each chain going on where a vertex offers a segment that turns by less
// than maxChainTurn (the straightest, and of two as straight the longer);
// a chain that lies all along a longer one is dropped. Vertices are the same
// where they round to the same 1/16 pixel (one world point reaches the image
// through each tile by the same arithmetic).
QList<QPolygonF> chainSegments(const QList<QPolygonF> &pieces, double tolerance)
{
    QHash<QPair<qint64, qint64>, int> nodeOf; // looked up only; ids in order of first sight
    std::vector<QPointF> nodes;
    std::vector<std::vector<int>> edgesAt; // each node's segments, in order of first sight
    std::vector<std::pair<int, int>> edges;
    QSet<QPair<int, int>> seen;
    const auto node = [&](const QPointF &p) {
        const QPair<qint64, qint64> key(qRound64(p.x() * 16), qRound64(p.y() * 16));
        const auto found = nodeOf.constFind(key);
        if (found != nodeOf.constEnd())
            return *found;
        const int id = int(nodes.size());
        nodeOf.insert(key, id);
        nodes.push_back(p);
        edgesAt.emplace_back();
        return id;
    };
    for (const QPolygonF &piece : pieces) {
        for (qsizetype i = 1; i < piece.size(); ++i) {
            const int a = node(piece.at(i - 1)), b = node(piece.at(i));
            const QPair<int, int> key(std::min(a, b), std::max(a, b));
            if (a == b || seen.contains(key))
                continue;
            seen.insert(key);
            edgesAt[size_t(a)].push_back(int(edges.size()));
            edgesAt[size_t(b)].push_back(int(edges.size()));
            edges.emplace_back(a, b);
        }
    }
    std::vector<bool> used(edges.size(), false);
    const auto otherEnd = [&](int edge, int from) {
        return edges[size_t(edge)].first == from ? edges[size_t(edge)].second
                                                 : edges[size_t(edge)].first;
    };
    // The unused segment at `at` that goes on most nearly the way `heading`
    // points; -1 where none turns by less than maxChainTurn.
    const auto onward = [&](int at, const QPointF &heading) {
        int best = -1;
        double bestTurn = 0, bestLength = 0;
        for (int edge : edgesAt[size_t(at)]) {
            if (used[size_t(edge)])
                continue;
            const QPointF d = nodes[size_t(otherEnd(edge, at))] - nodes[size_t(at)];
            const double length = std::hypot(d.x(), d.y());
            const double cosine =
                QPointF::dotProduct(d, heading) / (length * std::hypot(heading.x(), heading.y()));
            const double turn = std::acos(std::clamp(cosine, -1.0, 1.0)) * degrees;
            if (turn >= maxChainTurn)
                continue;
            if (best < 0 || turn < bestTurn - 1 || (turn < bestTurn + 1 && length > bestLength)) {
                best = edge;
                bestTurn = turn;
                bestLength = length;
            }
        }
        return best;
    };
    const auto walk = [&](int from, int edge, std::vector<int> &out) {
        while (edge >= 0) {
            used[size_t(edge)] = true;
            const int to = otherEnd(edge, from);
            out.push_back(to);
            edge = onward(to, nodes[size_t(to)] - nodes[size_t(from)]);
            from = to;
        }
    };
    QList<QPolygonF> chains;
    for (size_t e = 0; e < edges.size(); ++e) {
        if (used[e])
            continue;
        const int first = edges[e].first, second = edges[e].second;
        std::vector<int> ahead, behind;
        walk(first, int(e), ahead);
        walk(first, onward(first, nodes[size_t(first)] - nodes[size_t(second)]), behind);
        QPolygonF chain;
        for (auto it = behind.rbegin(); it != behind.rend(); ++it)
            chain.append(nodes[size_t(*it)]);
        chain.append(nodes[size_t(first)]);
        for (int id : ahead)
            chain.append(nodes[size_t(id)]);
        chains.append(chain);
    }
    if (chains.size() < 2 || chains.size() > maxJoinedPieces)
        return chains;
    // Chains that lie along a longer one: what a tile cut short of another's
    // whole segment.
    std::vector<double> lengths;
    for (const QPolygonF &chain : std::as_const(chains)) {
        double length = 0;
        for (qsizetype i = 1; i < chain.size(); ++i)
            length += distance(chain.at(i - 1), chain.at(i));
        lengths.push_back(length);
    }
    const auto near = [tolerance](const QPointF &p, const QPolygonF &line) {
        for (qsizetype i = 1; i < line.size(); ++i) {
            const QPointF a = line.at(i - 1), d = line.at(i) - a;
            const double run2 = QPointF::dotProduct(d, d);
            const double t =
                run2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / run2, 0.0, 1.0) : 0.0;
            if (distance(a + d * t, p) <= tolerance)
                return true;
        }
        return false;
    };
    std::vector<bool> dropped(size_t(chains.size()), false);
    for (qsizetype i = 0; i < chains.size(); ++i) {
        for (qsizetype j = 0; j < chains.size() && !dropped[size_t(i)]; ++j) {
            if (i == j || dropped[size_t(j)] || lengths[size_t(j)] < lengths[size_t(i)] ||
                (lengths[size_t(j)] == lengths[size_t(i)] && j > i))
                continue;
            dropped[size_t(i)] =
                std::all_of(chains.at(i).begin(), chains.at(i).end(),
                            [&](const QPointF &p) { return near(p, chains.at(j)); });
        }
    }
    QList<QPolygonF> kept;
    for (qsizetype i = 0; i < chains.size(); ++i)
        if (!dropped[size_t(i)])
            kept.append(chains.at(i));
    return kept;
}

// Joins the pieces of one line whose ends meet, or whose end lies on the
// other's first stretch going on the same way (tiles cut with a buffer
// overlap there); the others stay as they are.
// Each line running from west to east (north to south where it runs
// straight down), whichever way the tiles hold it, so that where its name
// goes does not depend on that.
QList<QPolygonF> oriented(QList<QPolygonF> lines)
{
    for (QPolygonF &line : lines) {
        const QPointF from = line.first(), to = line.last();
        if (to.x() < from.x() || (to.x() == from.x() && to.y() < from.y()))
            std::reverse(line.begin(), line.end());
    }
    return lines;
}

QList<QPolygonF> joinPieces(QList<QPolygonF> pieces, double tolerance, double overlap)
{
    pieces = chainSegments(pieces, tolerance);
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [](const QPolygonF &piece) { return piece.size() < 2; }),
                 pieces.end());
    if (pieces.size() < 2 || pieces.size() > maxJoinedPieces)
        return oriented(pieces);
    // Where `end` lies on `line` within its first `overlap` of length: the
    // arc length there, or -1.
    const auto onStart = [tolerance, overlap](const QPolygonF &line, const QPointF &end) {
        double walked = 0;
        for (qsizetype i = 1; i < line.size() && walked <= overlap; ++i) {
            const QPointF a = line.at(i - 1), b = line.at(i);
            const QPointF d = b - a;
            const double run2 = QPointF::dotProduct(d, d);
            const double t =
                run2 > 0 ? std::clamp(QPointF::dotProduct(end - a, d) / run2, 0.0, 1.0) : 0.0;
            const QPointF nearest = a + d * t;
            const double run = std::sqrt(run2);
            if (walked + t * run > overlap)
                break;
            if (distance(nearest, end) <= tolerance)
                return std::make_pair(i, nearest);
            walked += run;
        }
        return std::make_pair(qsizetype(-1), QPointF());
    };
    // `tail` continued by `head` where it meets it.
    const auto joined = [&](const QPolygonF &tail, const QPolygonF &head, QPolygonF &out) {
        const auto [segment, nearest] = onStart(head, tail.last());
        if (segment < 0)
            return false;
        // The head goes on the way the tail went, not back along it.
        const QPointF went = tail.last() - tail.at(tail.size() - 2);
        const QPointF goes = head.at(segment) - head.at(segment - 1);
        if (QPointF::dotProduct(went, goes) <= 0)
            return false;
        out = tail;
        if (distance(nearest, tail.last()) > 1e-9)
            out.append(nearest);
        for (qsizetype i = segment; i < head.size(); ++i)
            out.append(head.at(i));
        return true;
    };
    bool merged = true;
    while (merged) {
        merged = false;
        for (qsizetype i = 0; i < pieces.size() && !merged; ++i) {
            for (qsizetype j = 0; j < pieces.size() && !merged; ++j) {
                if (i == j)
                    continue;
                const QPolygonF &a = pieces.at(i);
                const QPolygonF &b = pieces.at(j);
                QPolygonF out;
                // a then b, a then b backwards, b backwards then a... all
                // four ways two pieces can meet end to end.
                if (joined(a, b, out) || joined(a, reversed(b), out) ||
                    joined(reversed(a), b, out)) {
                    pieces[i] = out;
                    pieces.removeAt(j);
                    merged = true;
                }
            }
        }
    }
    return oriented(pieces);
}

double signedArea(const QPolygonF &ring)
{
    double area = 0;
    for (qsizetype i = 0, n = ring.size(); i < n; ++i) {
        const QPointF &a = ring.at(i), &b = ring.at((i + 1) % n);
        area += a.x() * b.y() - b.x() * a.y();
    }
    return area / 2;
}

// The distance from p to the rings' outline, negative outside them (inside
// by the even-odd rule, as holes are).
double outlineDistance(const QPointF &p, const QList<QPolygonF> &rings)
{
    bool inside = false;
    double nearest2 = std::numeric_limits<double>::infinity();
    for (const QPolygonF &ring : rings) {
        for (qsizetype i = 0, n = ring.size(), j = n - 1; i < n; j = i++) {
            const QPointF &a = ring.at(i), &b = ring.at(j);
            if ((a.y() > p.y()) != (b.y() > p.y()) &&
                p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
                inside = !inside;
            const QPointF d = b - a;
            const double run2 = QPointF::dotProduct(d, d);
            const double t =
                run2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / run2, 0.0, 1.0) : 0.0;
            const QPointF q = a + d * t - p;
            nearest2 = std::min(nearest2, QPointF::dotProduct(q, q));
        }
    }
    const double d = std::sqrt(nearest2);
    return inside ? d : -d;
}

struct Placement {
    QList<QRectF> boxes;
    QRectF box;
    QList<PlacedGlyph> letters;
    QPointF position;
    double angle = 0;
};

} // namespace

QPointF poleOfInaccessibility(const QList<QPolygonF> &rings, double precision)
{
    if (rings.isEmpty())
        return QPointF();
    const QRectF bounds = rings.first().boundingRect();
    if (rings.first().size() < 3 || bounds.width() <= 0 || bounds.height() <= 0)
        return bounds.center();
    // Cells of the box, halved where a cell could hold a point farther from
    // the outline than the best found (its centre's distance plus its half
    // diagonal), best first: the polylabel search.
    struct Cell {
        QPointF centre;
        double half, distance, potential;
        bool operator<(const Cell &other) const { return potential < other.potential; }
    };
    const auto cellAt = [&rings](const QPointF &centre, double half) {
        const double d = outlineDistance(centre, rings);
        return Cell{centre, half, d, d + half * M_SQRT2};
    };
    std::priority_queue<Cell> queue;
    const double side = std::min(bounds.width(), bounds.height());
    const double half = side / 2;
    for (double x = bounds.left(); x < bounds.right(); x += side)
        for (double y = bounds.top(); y < bounds.bottom(); y += side)
            queue.push(cellAt(QPointF(x + half, y + half), half));
    Cell best = cellAt(bounds.center(), 0);
    int looked = 0;
    while (!queue.empty() && looked < maxPoleCells) {
        const Cell cell = queue.top();
        queue.pop();
        ++looked;
        if (cell.distance > best.distance)
            best = cell;
        if (cell.potential - best.distance <= precision)
            continue;
        const double h = cell.half / 2;
        for (const QPointF offset :
             {QPointF(-h, -h), QPointF(h, -h), QPointF(-h, h), QPointF(h, h)})
            queue.push(cellAt(cell.centre + offset, h));
    }
    return best.centre;
}

LabelPlacer::LabelPlacer(const QSize &size, int scale, const LabelLimits &limits)
    : size(size)
    , scale(std::max(1, scale))
    , limits(limits)
{
}

void LabelPlacer::addObstacle(const QRectF &box)
{
    obstacles.append(box);
}

QList<PlacedLabel> LabelPlacer::place(QList<LabelCandidate> candidates)
{
    QElapsedTimer clock;
    clock.start();
    outOfTime = false;
    QList<PlacedLabel> placed;

    // The order of importance, and for equals an order of their own (text,
    // then position), so that the tiles' order never decides.
    const auto firstPoint = [](const LabelCandidate &c) {
        return c.geometry.isEmpty() || c.geometry.first().isEmpty() ? QPointF()
                                                                    : c.geometry.first().first();
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const LabelCandidate &a, const LabelCandidate &b) {
                         if (a.priority != b.priority)
                             return a.priority < b.priority;
                         if (a.rank != b.rank)
                             return a.rank < b.rank;
                         if (a.style.pixelSize != b.style.pixelSize)
                             return a.style.pixelSize > b.style.pixelSize;
                         if (a.kind != b.kind)
                             return a.kind < b.kind;
                         if (a.text != b.text)
                             return a.text < b.text;
                         const QPointF pa = firstPoint(a), pb = firstPoint(b);
                         if (pa.y() != pb.y())
                             return pa.y() < pb.y();
                         return pa.x() < pb.x();
                     });

    // The pieces of one line (one name, one style) brought together: after
    // the sort they stand side by side.
    QList<LabelCandidate> merged;
    for (LabelCandidate &candidate : candidates) {
        if (candidate.text.trimmed().isEmpty() || candidate.geometry.isEmpty())
            continue;
        if (!merged.isEmpty() && candidate.kind == LabelKind::Line &&
            merged.last().kind == LabelKind::Line && merged.last().text == candidate.text &&
            merged.last().priority == candidate.priority && merged.last().rank == candidate.rank &&
            merged.last().style.pixelSize == candidate.style.pixelSize) {
            merged.last().geometry.append(candidate.geometry);
            continue;
        }
        merged.append(std::move(candidate));
    }

    const double s = scale;
    const QRectF inside =
        QRectF(QPointF(0, 0), QSizeF(size))
            .adjusted(edgeMargin * s, edgeMargin * s, -edgeMargin * s, -edgeMargin * s);
    CollisionGrid grid(size, 32.0 * s);
    for (const QRectF &box : std::as_const(obstacles))
        grid.insert(box);
    QHash<QString, std::vector<QPointF>> namesAt; // looked up only, never walked
    const double spacing = labelRepeatSpacing * s;
    int trials = 0;

    const auto fits = [&](const QList<QRectF> &boxes) {
        for (const QRectF &box : boxes)
            if (!inside.contains(box) || grid.collides(box))
                return false;
        return true;
    };
    const auto farFromItself = [&](const QString &text, const QPointF &at) {
        const auto found = namesAt.constFind(text);
        if (found == namesAt.constEnd())
            return true;
        for (const QPointF &other : *found)
            if (distance(other, at) < spacing)
                return false;
        return true;
    };
    const auto accept = [&](const LabelCandidate &candidate, const ShapedText &shaped,
                            Placement &&placement) {
        for (const QRectF &box : std::as_const(placement.boxes))
            grid.insert(box);
        namesAt[candidate.text].push_back(placement.position);
        PlacedLabel label;
        label.kind = candidate.kind;
        label.text = candidate.text;
        label.position = placement.position;
        label.angle = placement.angle;
        label.box = placement.box;
        label.glyphBoxes = std::move(placement.boxes);
        label.glyphs = int(shaped.glyphs.size());
        label.letters = std::move(placement.letters);
        label.colour = candidate.style.colour;
        label.halo = candidate.style.halo;
        label.haloWidth = candidate.style.haloWidth * s;
        placed.append(std::move(label));
    };

    // A label centred on a point, upright.
    const auto pointPlacement = [&](const ShapedText &shaped, const QPointF &at, double halo) {
        Placement p;
        const double height = shaped.ascent + shaped.descent;
        const QPointF topLeft(at.x() - shaped.width / 2, at.y() - height / 2);
        for (const Glyph &glyph : shaped.glyphs)
            p.letters.append({glyph.font, glyph.index,
                              topLeft + glyph.position + QPointF(0, shaped.ascent), 0.0});
        const double pad = halo + labelPadding * s;
        p.box = QRectF(topLeft, QSizeF(shaped.width, height)).adjusted(-pad, -pad, pad, pad);
        p.boxes = {p.box};
        p.position = at;
        return p;
    };

    for (const LabelCandidate &candidate : std::as_const(merged)) {
        if (placed.size() >= limits.labels)
            break;
        if (clock.elapsed() >= limits.milliseconds) {
            outOfTime = true;
            break;
        }
        const ShapedText &shaped =
            shapedText(candidate.text, candidate.style, scale, limits.glyphs);
        if (!shaped.drawable)
            continue;
        const double halo = candidate.style.haloWidth * s;

        if (candidate.kind == LabelKind::Point || candidate.kind == LabelKind::Area) {
            QPointF at;
            if (candidate.kind == LabelKind::Point) {
                if (candidate.geometry.first().isEmpty())
                    continue;
                at = candidate.geometry.first().first();
            } else {
                // An area's name fits inside its box, at the point farthest
                // from its outline.
                const QPolygonF &outer = candidate.geometry.first();
                const QRectF bounds = outer.boundingRect();
                if (outer.size() < 3 || bounds.width() < shaped.width ||
                    bounds.height() < shaped.ascent + shaped.descent)
                    continue;
                at = poleOfInaccessibility(candidate.geometry, 0.5 * s);
                if (outlineDistance(at, candidate.geometry) <= 0)
                    continue;
            }
            ++trials;
            if (!farFromItself(candidate.text, at))
                continue;
            Placement p = pointPlacement(shaped, at, halo);
            if (fits(p.boxes))
                accept(candidate, shaped, std::move(p));
            continue;
        }

        // A line's name: along each of its joined pieces, at the middle
        // first and then outward, wherever the line is straight enough,
        // the name clear of others and as far from its own last copy as
        // the spacing.
        const double height = shaped.ascent + shaped.descent;
        const double pad = halo + labelPadding * s;
        const QList<QPolygonF> lines =
            joinPieces(candidate.geometry, joinTolerance * s, joinOverlap * s);
        for (const QPolygonF &line : lines) {
            if (placed.size() >= limits.labels || trials >= limits.trials)
                break;
            Course forward(line);
            const double length = forward.length();
            if (forward.points.size() < 2 || shaped.width + 2 * pad > length)
                continue;
            const Course backward(
                reversed(QPolygonF(forward.points.begin(), forward.points.end())));
            const double half = shaped.width / 2;
            const double step = lineStep * s;
            // Two positions, going out from the middle by turns; where a
            // copy is placed, both go on from a spacing beyond it (along
            // the line at least as far as across).
            const double lowest = half + pad, highest = length - half - pad;
            double ahead = length / 2, behind = length / 2 - step;
            for (bool forth = true; ahead <= highest || behind >= lowest; forth = !forth) {
                if (placed.size() >= limits.labels || ++trials > limits.trials)
                    break;
                if (forth ? ahead > highest : behind < lowest)
                    continue;
                const double middle = forth ? ahead : behind;
                (forth ? ahead : behind) += forth ? step : -step;
                const double start = middle - half, end = middle + half;
                // The cheapest test first: most positions near a copy
                // already placed.
                const QPointF centre = forward.pointAt(middle);
                if (!farFromItself(candidate.text, centre) ||
                    forward.bend(start, end) > maxLabelBendDegrees)
                    continue;
                const QPointF from = forward.pointAt(start), to = forward.pointAt(end);
                // Upright: letters run left to right, the line taken the
                // other way where it runs leftward; up a line straight up
                // and down, as printed maps turn their vertical names.
                const bool flip = to.x() < from.x() || (to.x() == from.x() && to.y() > from.y());
                const Course &course = flip ? backward : forward;
                const double first = flip ? length - end : start;
                Placement p;
                bool clear = true;
                for (const Glyph &glyph : shaped.glyphs) {
                    const double at = first + glyph.position.x() + glyph.advance / 2;
                    const QPointF a = course.pointAt(at - glyph.advance / 2 - 0.5);
                    const QPointF b = course.pointAt(at + glyph.advance / 2 + 0.5);
                    // In whole degrees, so that letters of one direction
                    // share the rasterised glyphs that Qt caches for it.
                    const double angle =
                        std::round(std::atan2(b.y() - a.y(), b.x() - a.x()) * degrees);
                    QTransform t;
                    t.translate(course.pointAt(at).x(), course.pointAt(at).y());
                    t.rotate(angle);
                    const QRectF local(-glyph.advance / 2 - pad, -height / 2 - pad,
                                       glyph.advance + 2 * pad, height + 2 * pad);
                    const QRectF box = t.mapRect(local);
                    if (!inside.contains(box) || grid.collides(box)) {
                        clear = false;
                        break;
                    }
                    p.boxes.append(box);
                    p.box = p.box.isNull() ? box : p.box.united(box);
                    const QPointF origin =
                        t.map(QPointF(-glyph.advance / 2,
                                      glyph.position.y() + (shaped.ascent - shaped.descent) / 2));
                    p.letters.append({glyph.font, glyph.index, origin, angle});
                }
                if (!clear)
                    continue;
                p.position = centre;
                p.angle = std::atan2(to.y() - from.y(), to.x() - from.x()) * degrees;
                if (flip)
                    p.angle += p.angle > 0 ? -180 : 180;
                ahead = std::max(ahead, middle + spacing);
                behind = std::min(behind, middle - spacing);
                accept(candidate, shaped, std::move(p));
            }
        }
        if (trials >= limits.trials)
            break;
    }
    return placed;
}

void drawLabels(QPainter &painter, const QList<PlacedLabel> &labels)
{
    // Letters of one font, direction and colour drawn as one glyph run under
    // one rotation, so that Qt draws them from the glyphs it rasterised once
    // for that font and rotation (its paths, filled and stroked one by one,
    // took several times the geometry's time on a dense map). A halo is the
    // letters drawn in its colour around their place, before any letter.
    struct Run {
        QRawFont font;
        double angle;
        QRgb colour;
        double halo; // 0: the letters themselves
        QList<quint32> indexes;
        QList<QPointF> positions; // in the run's rotated coordinates
    };
    std::vector<Run> runs; // in order of first use, so that the order is the same every time
    std::vector<QRawFont> fonts;
    QHash<QPair<quint64, quint64>, size_t> runOf; // looked up only
    const auto add = [&](const PlacedGlyph &glyph, QRgb colour, double halo) {
        const auto font = std::find(fonts.begin(), fonts.end(), glyph.font);
        const quint64 fontId = quint64(font - fonts.begin());
        if (font == fonts.end())
            fonts.push_back(glyph.font);
        // Angles are whole degrees; halos in 1/64 pixel.
        const QPair<quint64, quint64> key(fontId << 32 | quint32(qint32(glyph.angle) + 720),
                                          quint64(colour) << 32 | quint32(qRound(halo * 64)));
        auto found = runOf.constFind(key);
        if (found == runOf.constEnd()) {
            found = runOf.insert(key, runs.size());
            runs.push_back({glyph.font, glyph.angle, colour, halo, {}, {}});
        }
        Run &run = runs[*found];
        run.indexes.append(glyph.index);
        run.positions.append(QTransform().rotate(-glyph.angle).map(glyph.origin));
    };
    for (const PlacedLabel &label : labels)
        if (label.haloWidth > 0)
            for (const PlacedGlyph &glyph : label.letters)
                add(glyph, label.halo, label.haloWidth);
    for (const PlacedLabel &label : labels)
        for (const PlacedGlyph &glyph : label.letters)
            add(glyph, label.colour, 0);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QTransform base = painter.transform();
    for (const Run &run : runs) {
        QGlyphRun glyphs;
        glyphs.setRawFont(run.font);
        glyphs.setGlyphIndexes(run.indexes);
        glyphs.setPositions(run.positions);
        painter.setPen(QColor::fromRgba(run.colour));
        const QTransform turned = QTransform().rotate(run.angle);
        if (run.halo <= 0) {
            painter.setTransform(turned * base);
            painter.drawGlyphRun(QPointF(0, 0), glyphs);
            continue;
        }
        // The letters moved by the halo's width: in the four diagonal
        // directions for a thin halo (the letters' strokes fill between
        // them), in eight for a wide one, and eight more between at half
        // the width where gaps would show.
        const int directions = run.halo > 2 ? 8 : 4;
        const int rings = run.halo > 2.5 ? 2 : 1;
        for (int ring = 1; ring <= rings; ++ring) {
            const double r = run.halo * ring / rings;
            for (int k = 0; k < directions; ++k) {
                const double a = (2 * k + (directions == 4 ? 1 : 0) + (ring == rings ? 0 : 1)) *
                    M_PI / directions;
                painter.setTransform(
                    turned * QTransform::fromTranslate(r * std::cos(a), r * std::sin(a)) * base);
                painter.drawGlyphRun(QPointF(0, 0), glyphs);
            }
        }
    }
    painter.restore();
}

QPainterPath labelOutline(const PlacedLabel &label)
{
    QPainterPath outline;
    for (const PlacedGlyph &glyph : label.letters) {
        QTransform t;
        t.translate(glyph.origin.x(), glyph.origin.y());
        t.rotate(glyph.angle);
        outline.addPath(t.map(glyph.font.pathForGlyph(glyph.index)));
    }
    return outline;
}
