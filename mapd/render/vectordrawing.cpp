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

struct PlacedTile {
    const VectorTile *tile;
    // Its square in the image, on whole pixels, so that neighbours meet
    // without a gap or an overlap.
    QRect square;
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

VectorMap drawVectorMap(const MapQuery &query, const MapView &view, const VectorTiles &tiles,
                        const VectorStyle &style, const QString &attribution, const IconSet *icons,
                        QDeadlineTimer deadline)
{
    VectorMap map;
    map.image = QImage(view.pixels, QImage::Format_RGB32);
    map.image.fill(backgroundColour());

    // The tiles nearest the centre first, within the map's bounds.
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
    QList<PlacedTile> drawn;
    for (const PlacedTile &tile : std::as_const(placed)) {
        if (map.features + tile.tile->featureCount > maxMapFeatures ||
            map.vertices + tile.tile->vertexCount > maxMapVertices) {
            map.complete = false;
            continue;
        }
        map.features += tile.tile->featureCount;
        map.vertices += tile.tile->vertexCount;
        drawn.append(tile);
    }

    const double zoom = styleZoom(view);
    QPainter painter(&map.image);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const StyleRule &rule : style.rules) {
        if (!rule.visible || zoom < rule.minZoom || zoom >= rule.maxZoom)
            continue;
        if (rule.kind == StyleRule::Kind::Background) {
            painter.fillRect(map.image.rect(), rule.colour);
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
        for (const PlacedTile &tile : std::as_const(drawn)) {
            const VectorLayer *layer = tile.tile->layer(rule.layer);
            if (!layer || layer->features.isEmpty())
                continue;
            const double factor = double(tile.square.width()) / layer->extent;
            const QPointF at(tile.square.topLeft());
            QPainterPath path;
            path.setFillRule(Qt::WindingFill);
            for (const VectorFeature &feature : layer->features) {
                if (draws(rule, feature) && rule.matches(feature))
                    addParts(path, feature, at, factor,
                             feature.kind == VectorFeature::Kind::Polygon);
            }
            if (path.isEmpty())
                continue;
            painter.setClipRect(tile.square);
            painter.drawPath(path);
        }
        painter.setClipping(false);
    }
    painter.setClipping(false);

    // The names: over all the geometry, under the paths and markers that
    // the overlays draw next, and clear of the markers and the attribution.
    QList<LabelTile> labelTiles;
    for (const PlacedTile &tile : std::as_const(drawn))
        labelTiles.append({tile.tile, QPointF(tile.square.topLeft()), double(tile.square.width())});
    map.labels =
        placeMapLabels(labelTiles, view, style, overlayBoxes(query, view, attribution, icons));
    drawLabels(painter, map.labels);

    drawMapOverlays(painter, map.image, query, view, attribution, icons);
    painter.end();
    return map;
}
