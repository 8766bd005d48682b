#include "render/vectordrawing.h"

#include "render/mapdrawing.h"
#include "render/maplabels.h"
#include "render/vectorstyle.h"
#include "tiles/vectortile.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// A dense tile's drawing work, in pixels of a map of tiles: about its
// vertices at zoom 14 of a city (see maxMapVertices).
constexpr qint64 vectorTileCost = 256 * 256;
// A vertex drawn costs about as much as a pixel of the image filled (a
// dense city's tile at scale 2 holds about as many vertices as pixels, and
// takes about as long again as the pixels alone); a feature, its own stroke
// or fill call and its rules looked up, about as much as sixteen vertices.
constexpr qint64 vectorVertexCost = 1;
constexpr qint64 vectorFeatureCost = 16;

struct PlacedTile {
    const VectorTile *tile;
    // Its square in the image, on whole pixels, so that neighbours meet
    // without a gap or an overlap.
    QRect square;
};

// The tiles a map draws: those the view covers that were had, the nearest
// the centre first, within the map's bounds on features and vertices.
struct Placement {
    QList<PlacedTile> drawn;
    qsizetype features = 0;
    qsizetype vertices = 0;
    bool complete = true;
};

Placement placeTiles(const MapView &view, const VectorTiles &tiles)
{
    const TileSpan span = tileSpan(view);
    QList<PlacedTile> placed;
    for (int y = span.firstY; y <= span.lastY; ++y) {
        for (int x = span.firstX; x <= span.lastX; ++x) {
            const auto tile = tiles.value(TileId{view.tileZoom, wrapped(x, span.side), y});
            if (!tile)
                continue;
            placed.append(
                {tile.get(),
                 QRect(x * span.tilePixels - span.topLeft.x(),
                       y * span.tilePixels - span.topLeft.y(), span.tilePixels, span.tilePixels)});
        }
    }
    const QPointF middle(view.pixels.width() / 2.0, view.pixels.height() / 2.0);
    std::stable_sort(placed.begin(), placed.end(), [&middle](const auto &a, const auto &b) {
        const QPointF da = QRectF(a.square).center() - middle;
        const QPointF db = QRectF(b.square).center() - middle;
        return QPointF::dotProduct(da, da) < QPointF::dotProduct(db, db);
    });
    Placement placement;
    for (const PlacedTile &tile : std::as_const(placed)) {
        if (placement.features + tile.tile->featureCount > maxMapFeatures ||
            placement.vertices + tile.tile->vertexCount > maxMapVertices) {
            placement.complete = false;
            continue;
        }
        placement.features += tile.tile->featureCount;
        placement.vertices += tile.tile->vertexCount;
        placement.drawn.append(tile);
    }
    return placement;
}

// The features one rule draws from one tile, with the tile's scale.
struct Bucket {
    QList<const VectorFeature *> features;
    double factor = 1;
};

bool draws(const StyleRule &rule, const VectorFeature &feature)
{
    switch (rule.kind) {
    case StyleRule::Kind::Fill:
        return feature.kind == VectorFeature::Kind::Polygon;
    case StyleRule::Kind::Line:
        return feature.kind == VectorFeature::Kind::Line ||
            feature.kind == VectorFeature::Kind::Polygon;
    case StyleRule::Kind::Background:
        return false;
    }
    return false;
}

void addParts(QPainterPath &path, const VectorFeature &feature, const QPointF &at, double factor,
              bool closed)
{
    for (const QPolygon &part : feature.parts) {
        path.moveTo(at + QPointF(part.first()) * factor);
        for (qsizetype i = 1; i < part.size(); ++i)
            path.lineTo(at + QPointF(part.at(i)) * factor);
        if (closed)
            path.closeSubpath();
    }
}

// Which label rules name a feature of the drawn tiles at this zoom, hidden
// or not (the placement looks only at the visible ones). Each rule stops at
// the first feature it names, so that this costs a pass over a layer only
// for the rules that name nothing in it.
QList<bool> labelRulesMet(const QList<PlacedTile> &drawn, const VectorStyle &style, double zoom,
                          QStringView language)
{
    QList<bool> met(style.labels.size(), false);
    for (qsizetype i = 0; i < style.labels.size(); ++i) {
        const LabelRule &rule = style.labels.at(i);
        if (zoom < rule.minZoom || zoom >= rule.maxZoom)
            continue;
        for (const PlacedTile &tile : drawn) {
            for (const VectorLayer &layer : tile.tile->layers) {
                if (met.at(i) || layer.name != rule.layer)
                    continue;
                met[i] = std::any_of(layer.features.begin(), layer.features.end(),
                                     [&rule, language](const VectorFeature &feature) {
                                         // As the placement takes them: lines by the rules
                                         // along lines, points and areas by the others.
                                         return feature.kind != VectorFeature::Kind::Unknown &&
                                             !feature.parts.isEmpty() &&
                                             rule.alongLine ==
                                             (feature.kind == VectorFeature::Kind::Line) &&
                                             rule.matches(feature) &&
                                             !labelName(feature, language).isEmpty();
                                     });
            }
        }
    }
    return met;
}

} // namespace

MapView vectorView(MapView view, int maxTileZoom)
{
    const int own = view.zoom - (view.scale == 2 ? 1 : 0);
    view.tileZoom = std::clamp(std::min(own, maxTileZoom), 0, view.zoom);
    return view;
}

double styleZoom(const MapView &view)
{
    return view.zoom - (view.scale == 2 ? 1 : 0);
}

qint64 vectorRenderCost(const MapQuery &query, const MapView &view)
{
    const qint64 tiles = tilesFor(view).size();
    return renderCost(query, view) + tiles * vectorTileCost;
}

qint64 vectorDrawCost(const MapQuery &query, const MapView &view, const VectorTiles &tiles)
{
    const QRect image(QPoint(0, 0), view.pixels);
    qint64 work = 0;
    for (const PlacedTile &tile : placeTiles(view, tiles).drawn) {
        // The share of the tile that the map shows: a map at zoom 21 of a
        // zoom-14 tile shows a fifteen-thousandth of it, and draws no more
        // of its features than that, whatever the tile holds.
        const QRect shown = tile.square & image;
        const double share = double(qint64(shown.width()) * shown.height()) /
            (double(tile.square.width()) * tile.square.height());
        work += qint64(std::ceil(share *
                                 double(tile.tile->vertexCount * vectorVertexCost +
                                        tile.tile->featureCount * vectorFeatureCost)));
        // Every feature of the tile is looked at once (its bounds worked
        // out from its vertices) to leave out what lies outside the map: a
        // sixteenth of drawing it.
        work += (tile.tile->vertexCount * vectorVertexCost +
                 tile.tile->featureCount * vectorFeatureCost) /
            16;
    }
    return renderCost(query, view) + work;
}

VectorMap drawVectorMap(const MapQuery &query, const MapView &view, const VectorTiles &tiles,
                        const VectorStyle &style, const QString &attribution, const IconSet *icons,
                        QDeadlineTimer deadline)
{
    VectorMap map;
    map.image = QImage(view.pixels, QImage::Format_RGB32);
    map.image.fill(backgroundColour());

    const Placement placement = placeTiles(view, tiles);
    const QList<PlacedTile> &drawn = placement.drawn;
    map.complete = placement.complete;
    map.features = placement.features;
    map.vertices = placement.vertices;

    const double zoom = styleZoom(view);
    // Which rules draw which features, worked out once per map: features of
    // a layer whose tags are the same pairs (most streets of one class, say)
    // are matched against the rules once, and features wholly outside the
    // image are left out before any drawing.
    // Rules hidden by a style are matched too, not drawn: what they would
    // have drawn tells which styles changed the map (rulesMet).
    QList<int> active;
    QHash<QString, QList<int>> rulesOfLayer;
    map.rulesMet = QList<bool>(style.rules.size(), false);
    for (qsizetype i = 0; i < style.rules.size(); ++i) {
        const StyleRule &rule = style.rules.at(i);
        if (zoom < rule.minZoom || zoom >= rule.maxZoom)
            continue;
        if (rule.visible)
            active.append(int(i));
        if (rule.kind != StyleRule::Kind::Background)
            rulesOfLayer[rule.layer].append(int(i));
        else
            map.rulesMet[i] = !drawn.isEmpty();
    }
    // buckets[rule][tile]
    QList<QList<Bucket>> buckets(style.rules.size(), QList<Bucket>(drawn.size()));
    const QRectF visible(QPointF(0, 0), QSizeF(view.pixels));
    for (qsizetype t = 0; t < drawn.size(); ++t) {
        const PlacedTile &tile = drawn.at(t);
        for (const VectorLayer &layer : tile.tile->layers) {
            const auto rules = rulesOfLayer.constFind(layer.name);
            if (rules == rulesOfLayer.constEnd())
                continue;
            const double factor = double(tile.square.width()) / layer.extent;
            // The image in the layer's coordinates, with a margin for the
            // widest stroke.
            const double margin = 64 * view.scale / factor;
            const QRectF seen((visible.left() - tile.square.left()) / factor - margin,
                              (visible.top() - tile.square.top()) / factor - margin,
                              visible.width() / factor + 2 * margin,
                              visible.height() / factor + 2 * margin);
            QHash<QList<quint32>, QList<int>> matched;
            for (const VectorFeature &feature : layer.features) {
                QRect bounds;
                for (const QPolygon &part : feature.parts)
                    bounds |= part.boundingRect();
                if (!seen.intersects(QRectF(bounds).adjusted(0, 0, 1, 1)))
                    continue;
                auto found = matched.find(feature.tags);
                if (found == matched.end()) {
                    QList<int> matching;
                    for (const int index : *rules) {
                        if (style.rules.at(index).matches(feature))
                            matching.append(index);
                    }
                    found = matched.insert(feature.tags, matching);
                }
                for (const int index : std::as_const(*found)) {
                    const StyleRule &rule = style.rules.at(index);
                    if (!draws(rule, feature))
                        continue;
                    map.rulesMet[index] = true;
                    if (!rule.visible)
                        continue;
                    Bucket &bucket = buckets[index][t];
                    bucket.factor = factor;
                    bucket.features.append(&feature);
                }
            }
        }
    }

    QPainter painter(&map.image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const int index : std::as_const(active)) {
        const StyleRule &rule = style.rules.at(index);
        if (rule.kind == StyleRule::Kind::Background) {
            // Over the tiles had: where the file has none the map stays
            // grey, as a raster map does.
            for (const PlacedTile &tile : std::as_const(drawn))
                painter.fillRect(tile.square, rule.colour);
            continue;
        }
        if (deadline.hasExpired()) {
            map.complete = false;
            break;
        }
        const bool fill = rule.kind == StyleRule::Kind::Fill;
        if (fill) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(rule.colour);
        } else {
            const double width = rule.width.at(zoom) * view.scale;
            if (width <= 0)
                continue;
            QPen pen(rule.colour, width, Qt::SolidLine, rule.cap, rule.join);
            if (!rule.dashes.isEmpty())
                pen.setDashPattern(rule.dashes);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
        }
        for (qsizetype t = 0; t < drawn.size(); ++t) {
            const PlacedTile &tile = drawn.at(t);
            const Bucket &bucket = buckets.at(index).at(t);
            if (bucket.features.isEmpty())
                continue;
            const QPointF at(tile.square.topLeft());
            painter.setClipRect(tile.square);
            // Feature by feature: Qt's antialiased rasteriser splits a path
            // of thousands of shapes into bands and goes over it again and
            // again (measured: a city's buildings at 1920 x 1080 in 54 ms
            // as one path, 5 ms one by one).
            QPolygonF points;
            for (const VectorFeature *feature : bucket.features) {
                const bool closed = feature->kind == VectorFeature::Kind::Polygon;
                if (fill && feature->parts.size() > 1) {
                    QPainterPath path;
                    path.setFillRule(Qt::WindingFill);
                    addParts(path, *feature, at, bucket.factor, true);
                    painter.drawPath(path);
                    continue;
                }
                for (const QPolygon &part : feature->parts) {
                    points.resize(part.size());
                    for (qsizetype i = 0; i < part.size(); ++i)
                        points[i] = at + QPointF(part.at(i)) * bucket.factor;
                    if (closed)
                        painter.drawPolygon(points);
                    else
                        painter.drawPolyline(points);
                }
            }
        }
        painter.setClipping(false);
    }
    painter.setClipping(false);

    // The names: over all the geometry, under the paths and markers that
    // the overlays draw next, and clear of the markers and the attribution.
    QList<LabelTile> labelTiles;
    for (const PlacedTile &tile : std::as_const(drawn))
        labelTiles.append({tile.tile, QPointF(tile.square.topLeft()), double(tile.square.width())});
    // In the query's language= where the tiles have it.
    map.labels = placeMapLabels(labelTiles, view, style,
                                overlayBoxes(query, view, attribution, icons), query.language);
    map.labelsMet = labelRulesMet(drawn, style, zoom, query.language);
    drawLabels(painter, map.labels);

    drawMapOverlays(painter, map.image, query, view, attribution, icons);
    painter.end();
    return map;
}
