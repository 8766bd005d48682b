#include "mapdrawing.h"

#include "pngencoder.h"
#include "tilecache.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Room kept between a fitted map's edge and the pins nearest to it.
constexpr double fitMargin = 8;
// JPEG maps: street maps have sharp edges that lower qualities blur.
constexpr int jpegQuality = 90;
// The attribution's letters, in pixels at scale 1: the size Google and
// OpenStreetMap's own tiles use for theirs.
constexpr int attributionPixelSize = 10;

struct PinShape {
    double headRadius;
    double height; // from the tip to the top of the head
    int labelPixelSize; // 0: no label at this size
};

PinShape pinShape(MarkerSize size)
{
    switch (size) {
    case MarkerSize::Tiny:
        return {3.5, 11, 0};
    case MarkerSize::Small:
        return {5.5, 17, 0};
    case MarkerSize::Mid:
        return {8, 27, 10};
    case MarkerSize::Normal:
        break;
    }
    return {10.5, 35, 13};
}

double worldWidth(int zoom)
{
    return double(tileSize) * std::ldexp(1.0, zoom);
}

// Whether every pin, drawn upward from its tip, stands inside the map with a
// margin, at this zoom around that centre (both in pixels at zoom 0).
bool pinsFit(const MapQuery &query, const QPointF &centre, int zoom)
{
    const double factor = std::ldexp(1.0, zoom);
    const double halfWidth = query.size.width() / 2.0;
    const double halfHeight = query.size.height() / 2.0;
    for (const MarkerGroup &group : query.markers) {
        const PinShape shape = pinShape(group.size);
        for (const GeoPoint &location : group.locations) {
            const QPointF offset = (worldPixel(location, 0) - centre) * factor;
            if (std::abs(offset.x()) + shape.headRadius + fitMargin > halfWidth ||
                offset.y() - shape.height - fitMargin < -halfHeight ||
                offset.y() + fitMargin > halfHeight)
                return false;
        }
    }
    return true;
}

// What the pins cover at a zoom, in pixels of that zoom's world: each from
// its tip up to the top of its head.
QRectF pinsBox(const MapQuery &query, int zoom)
{
    const double factor = std::ldexp(1.0, zoom);
    QRectF box;
    bool first = true;
    for (const MarkerGroup &group : query.markers) {
        const PinShape shape = pinShape(group.size);
        for (const GeoPoint &location : group.locations) {
            const QPointF tip = worldPixel(location, 0) * factor;
            const QRectF pin(tip.x() - shape.headRadius, tip.y() - shape.height,
                             2 * shape.headRadius, shape.height);
            box = first ? pin : box.united(pin);
            first = false;
        }
    }
    return box;
}

QPainterPath pinPath(const PinShape &shape, double factor)
{
    // A round head above the tip, joined to it by the two tangents.
    const double radius = shape.headRadius * factor;
    const double distance = (shape.height - shape.headRadius) * factor; // tip to head centre
    const double tangentY = -distance + radius * radius / distance;
    const double tangentX = radius * std::sqrt(1 - (radius / distance) * (radius / distance));
    QPainterPath path;
    path.addEllipse(QPointF(0, -distance), radius, radius);
    QPainterPath tail;
    tail.moveTo(0, 0);
    tail.lineTo(-tangentX, tangentY);
    tail.lineTo(tangentX, tangentY);
    tail.closeSubpath();
    return path.united(tail);
}

void drawPin(QPainter &painter, const QPointF &tip, const MarkerGroup &group, double factor)
{
    const PinShape shape = pinShape(group.size);
    painter.save();
    painter.translate(tip);
    painter.setPen(QPen(group.colour.darker(160), factor));
    painter.setBrush(group.colour);
    painter.drawPath(pinPath(shape, factor));
    if (!group.label.isNull() && shape.labelPixelSize > 0) {
        QFont font;
        font.setPixelSize(qRound(shape.labelPixelSize * factor));
        font.setBold(true);
        painter.setFont(font);
        // Dark letters on light pins (yellow, white), light ones elsewhere.
        painter.setPen(qGray(group.colour.rgb()) > 150 ? Qt::black : Qt::white);
        const double radius = shape.headRadius * factor;
        const QPointF head(0, -(shape.height - shape.headRadius) * factor);
        painter.drawText(QRectF(head.x() - radius, head.y() - radius, 2 * radius, 2 * radius),
                         Qt::AlignCenter, QString(group.label));
    }
    painter.restore();
}

void drawAttribution(QPainter &painter, const QSize &size, const QString &text, int scale)
{
    if (text.isEmpty())
        return;
    QFont font;
    font.setPixelSize(attributionPixelSize * scale);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double padding = 2.0 * scale;
    const QString shown = metrics.elidedText(text, Qt::ElideRight, size.width() - 2 * padding);
    const QSizeF box(metrics.horizontalAdvance(shown) + 2 * padding, metrics.height() + padding);
    const QRectF rect(QPointF(size.width() - box.width(), size.height() - box.height()), box);
    painter.fillRect(rect, QColor(255, 255, 255, 190));
    painter.setPen(QColor(51, 51, 51));
    painter.drawText(rect, Qt::AlignCenter, shown);
}

QPoint origin(const MapView &view)
{
    return QPoint(int(std::floor(view.centre.x() - view.pixels.width() / 2.0)),
                  int(std::floor(view.centre.y() - view.pixels.height() / 2.0)));
}

int wrapped(int x, int side)
{
    return ((x % side) + side) % side;
}

// The tiles a view covers, in tile columns and rows: columns may run past
// the antimeridian (wrapped() brings them back), rows stop at the poles.
struct TileSpan {
    QPoint topLeft;
    int side;
    int firstX, lastX, firstY, lastY;
};

TileSpan tileSpan(const MapView &view)
{
    const QPoint topLeft = origin(view);
    const int side = 1 << view.zoom;
    return {topLeft,
            side,
            int(std::floor(topLeft.x() / double(tileSize))),
            int(std::floor((topLeft.x() + view.pixels.width() - 1) / double(tileSize))),
            qMax(0, int(std::floor(topLeft.y() / double(tileSize)))),
            qMin(side - 1,
                 int(std::floor((topLeft.y() + view.pixels.height() - 1) / double(tileSize))))};
}

} // namespace

bool isPaletteTile(const QImage &tile)
{
    return tile.format() == QImage::Format_Indexed8 && tile.size() == QSize(tileSize, tileSize) &&
        !tile.hasAlphaChannel();
}

void drawPaletteTile(QImage &image, const QPoint &at, const QImage &tile)
{
    // Every index has a colour, also those beyond a short palette.
    QRgb colours[256];
    std::fill(std::begin(colours), std::end(colours), qRgb(0, 0, 0));
    const QList<QRgb> table = tile.colorTable();
    for (qsizetype i = 0; i < qMin<qsizetype>(256, table.size()); ++i)
        colours[i] = table.at(i) | 0xff000000;
    const int firstX = qMax(0, -at.x());
    const int lastX = qMin(tile.width(), image.width() - at.x());
    const int firstY = qMax(0, -at.y());
    const int lastY = qMin(tile.height(), image.height() - at.y());
    for (int y = firstY; y < lastY; ++y) {
        const uchar *indices = tile.constScanLine(y);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(at.y() + y)) + at.x();
        for (int x = firstX; x < lastX; ++x)
            out[x] = colours[indices[x]];
    }
}

QRgb backgroundColour()
{
    return qRgb(0xdd, 0xdd, 0xdd);
}

QPointF worldPixel(const GeoPoint &point, int zoom)
{
    const double width = worldWidth(zoom);
    const double latitude =
        std::clamp(point.latitude, -maxMercatorLatitude, maxMercatorLatitude) * M_PI / 180;
    const double x = (point.longitude + 180) / 360 * width;
    const double y = (1 - std::log(std::tan(latitude) + 1 / std::cos(latitude)) / M_PI) / 2 * width;
    return QPointF(x, std::clamp(y, 0.0, width));
}

MapView viewFor(const MapQuery &query)
{
    QPointF centre; // at zoom 0
    int zoom = query.zoom.value_or(0);
    if (query.centre) {
        centre = worldPixel(*query.centre, 0);
        if (!query.zoom) {
            for (zoom = maxFittedZoom; zoom > 0; --zoom) {
                if (pinsFit(query, centre, zoom))
                    break;
            }
        }
    } else {
        // The pins' box in the middle of the map, at the largest zoom at
        // which it fits with a margin all round.
        if (!query.zoom) {
            for (zoom = maxFittedZoom; zoom > 0; --zoom) {
                const QRectF box = pinsBox(query, zoom);
                if (box.width() + 2 * fitMargin <= query.size.width() &&
                    box.height() + 2 * fitMargin <= query.size.height())
                    break;
            }
        }
        centre = pinsBox(query, zoom).center() / std::ldexp(1.0, zoom);
    }

    MapView view;
    view.scale = query.scale;
    view.zoom = zoom + query.scale - 1;
    view.pixels = query.size * query.scale;
    view.centre = centre * std::ldexp(1.0, view.zoom);
    return view;
}

QList<TileId> tilesFor(const MapView &view)
{
    const TileSpan span = tileSpan(view);
    const QPoint topLeft = span.topLeft;
    const int side = span.side;
    const int firstX = span.firstX, lastX = span.lastX, firstY = span.firstY, lastY = span.lastY;
    QList<TileId> tiles;
    QSet<TileId> seen;
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const TileId tile{view.zoom, wrapped(x, side), y};
            if (!seen.contains(tile)) {
                seen.insert(tile);
                tiles.append(tile);
            }
        }
    }
    return tiles;
}

QImage drawMap(const MapQuery &query, const MapView &view, const QHash<TileId, QImage> &tiles,
               const QString &attribution)
{
    QImage image(view.pixels, QImage::Format_RGB32);
    image.fill(backgroundColour());

    const TileSpan span = tileSpan(view);
    const QPoint topLeft = span.topLeft;
    const int side = span.side;
    const int firstX = span.firstX, lastX = span.lastX, firstY = span.firstY, lastY = span.lastY;
    // Palette tiles first, straight into the pixels, before a painter holds
    // the image; tiles never overlap, so the order does not show.
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const QImage tile = tiles.value(TileId{view.zoom, wrapped(x, side), y});
            if (isPaletteTile(tile))
                drawPaletteTile(
                    image, QPoint(x * tileSize - topLeft.x(), y * tileSize - topLeft.y()), tile);
        }
    }

    QPainter painter(&image);
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const TileId id{view.zoom, wrapped(x, side), y};
            const QRect target(x * tileSize - topLeft.x(), y * tileSize - topLeft.y(), tileSize,
                               tileSize);
            const QImage tile = tiles.value(id);
            if (isPaletteTile(tile))
                continue;
            if (!tile.isNull()) {
                if (tile.size() == QSize(tileSize, tileSize))
                    painter.drawImage(target.topLeft(), tile);
                else
                    painter.drawImage(target, tile);
                continue;
            }
            if (view.scale < 2 || view.zoom == 0)
                continue;
            // At scale 2, the quarter of the tile one zoom up, doubled.
            const QImage parent = tiles.value(TileId{id.z - 1, id.x / 2, id.y / 2});
            if (parent.isNull())
                continue;
            const double half = parent.width() / 2.0;
            const QRectF quarter((id.x % 2) * half, (id.y % 2) * half, half, parent.height() / 2.0);
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(target), parent, quarter);
            painter.restore();
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double world = worldWidth(view.zoom);
    for (const MarkerGroup &group : query.markers) {
        for (const GeoPoint &location : group.locations) {
            QPointF tip = worldPixel(location, view.zoom);
            // The copy of the world nearest the map's centre.
            tip.rx() += world * std::round((view.centre.x() - tip.x()) / world);
            drawPin(painter, tip - QPointF(topLeft), group, view.scale);
        }
    }

    drawAttribution(painter, view.pixels, attribution, view.scale);
    painter.end();
    return image;
}

QByteArray encodeMap(const QImage &image, ImageFormat format)
{
    if (format == ImageFormat::Png)
        return encodePng(image);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    writer.write(image);
    return bytes;
}
