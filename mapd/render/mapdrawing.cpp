#include "render/mapdrawing.h"

#include "base/bands.h"
#include "render/icons.h"
#include "tiles/tilecache.h"
#include "tiles/tileimage.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPolygonF>
#include <QRectF>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// The attribution's letters, in pixels at scale 1: the size Google and
// OpenStreetMap's own tiles use for theirs.
constexpr int attributionPixelSize = 10;
// A path is drawn once and, where it reaches across the antimeridian, once
// each a world to the west and to the east.
constexpr int pathCopies = 3;
// The render cost of a path's point beyond the pixels its stroke covers
// (the join, the clipping), and of a marker: in pixels of tiles drawn.
constexpr qint64 pathPointCost = 64;
constexpr qint64 markerCost = 2048;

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

QRectF iconRect(const QPointF &at, const MarkerGroup &group, const QImage &icon, int scale)
{
    // An icon made for scale 2 maps is drawn at half its pixels on a scale
    // 1 map, and the anchor in its own pixels shrinks with it.
    const double factor = double(scale) / group.iconScale;
    const QSizeF drawn = QSizeF(icon.size()) * factor;
    const QPointF anchor = group.anchor.pixel ? QPointF(*group.anchor.pixel) * factor
                                              : QPointF(group.anchor.fraction.x() * drawn.width(),
                                                        group.anchor.fraction.y() * drawn.height());
    return QRectF(at - anchor, drawn);
}

void drawIcon(QPainter &painter, const QPointF &at, const MarkerGroup &group, const QImage &icon,
              int scale)
{
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(iconRect(at, group, icon, scale), icon);
    painter.restore();
}

// Rows of the coverage a line is worked out in at a time: one band's bytes
// are used again for the next on the same thread, so that a long line on a
// large map costs the memory (and the page faults) of a few rows, not of a
// whole layer.
constexpr int strokeBandRows = 32;

struct StrokeSegment {
    QPointF from;
    double dx, dy, inverseLength2;
    int firstRow, lastRow; // of the area
};

// The line's coverage of rows [top, bottom] of the area, a byte a pixel
// (width a row), each the most of any segment's; false where no segment
// comes near, the bytes then untouched.
bool coverRows(const std::vector<StrokeSegment> &segments, int top, int bottom, int width,
               double reach, uchar *cover)
{
    const double reach2 = reach * reach;
    // Within half the weight less half a pixel all is covered.
    const double inner = std::max(0.0, reach - 1);
    const double inner2 = inner * inner;
    bool touched = false;
    for (const StrokeSegment &segment : segments) {
        if (segment.lastRow < top || segment.firstRow > bottom)
            continue;
        if (!touched) {
            std::fill(cover, cover + qsizetype(width) * (bottom - top + 1), uchar(0));
            touched = true;
        }
        const QPointF &from = segment.from;
        const double dx = segment.dx, dy = segment.dy;
        for (int row = std::max(top, segment.firstRow); row <= std::min(bottom, segment.lastRow);
             ++row) {
            const double cy = row + 0.5;
            // The part of the segment within reach of this row, and so the
            // columns its pixels can cover.
            double low = 0, high = 1;
            if (dy != 0) {
                low = (cy - reach - from.y()) / dy;
                high = (cy + reach - from.y()) / dy;
                if (low > high)
                    std::swap(low, high);
                low = std::max(low, 0.0);
                high = std::min(high, 1.0);
                if (low > high)
                    continue;
            } else if (std::abs(from.y() - cy) > reach) {
                continue;
            }
            const double x1 = from.x() + dx * low, x2 = from.x() + dx * high;
            const int firstColumn = std::max(0, int(std::floor(std::min(x1, x2) - reach - 0.5)));
            const int lastColumn =
                std::min(width - 1, int(std::ceil(std::max(x1, x2) + reach - 0.5)));
            uchar *out = cover + qsizetype(row - top) * width;
            const double py = cy - from.y();
            for (int column = firstColumn; column <= lastColumn; ++column) {
                const double px = column + 0.5 - from.x();
                const double t = std::clamp((px * dx + py * dy) * segment.inverseLength2, 0.0, 1.0);
                const double ex = px - t * dx, ey = py - t * dy;
                const double distance2 = ex * ex + ey * ey;
                if (distance2 >= reach2)
                    continue;
                const int value =
                    distance2 <= inner2 ? 255 : int((reach - std::sqrt(distance2)) * 255 + 0.5);
                if (value > out[column])
                    out[column] = uchar(value);
            }
        }
    }
    return touched;
}

// Pixels of the area a thread of its own is worth: below this, waking one
// costs more than the rows it would take.
constexpr int strokeJobPixels = 64 * 1024;

// The line through the points (in the image's pixels), weight pixels wide
// with round caps and joins, laid on within area at the colour's alpha, so
// that where its segments overlap (at the joins, or where the path crosses
// itself) it is no darker. Drawn here rather than by QPainter's stroker,
// which works out the outline of every segment and join and then fills it
// (2.7 ms for a 500-point route on a 640 x 640 map): each pixel near a
// segment takes the coverage its centre's distance from the segment gives
// (exact along a straight edge, antialiased over one pixel), the most of any
// segment over it, which is the union of round-capped segments, the
// round-joined line.
void drawStroke(QImage &image, const QPolygonF &points, double weight, const QColor &colour,
                const QRect &area)
{
    const int width = area.width();
    // Beyond half the weight and half a pixel nothing is covered.
    const double reach = weight / 2 + 0.5;
    const QPointF origin = area.topLeft();

    std::vector<StrokeSegment> segments;
    segments.reserve(size_t(points.size()));
    const auto add = [&](const QPointF &a, const QPointF &b) {
        const QPointF from = a - origin, to = b - origin;
        const double dx = to.x() - from.x(), dy = to.y() - from.y();
        const double length2 = dx * dx + dy * dy;
        const int firstRow = std::max(0, int(std::floor(std::min(from.y(), to.y()) - reach - 0.5)));
        const int lastRow =
            std::min(area.height() - 1, int(std::ceil(std::max(from.y(), to.y()) + reach - 0.5)));
        if (firstRow <= lastRow)
            segments.push_back({from, dx, dy, length2 > 0 ? 1 / length2 : 0, firstRow, lastRow});
    };
    if (points.size() == 1)
        add(points.first(), points.first());
    for (qsizetype i = 1; i < points.size(); ++i)
        add(points.at(i - 1), points.at(i));
    const int bands = (area.height() + strokeBandRows - 1) / strokeBandRows;

    // Onto the map's own pixels, the bands on several threads at once: each
    // band's rows are its own. The colour laid on at each coverage as Qt
    // would lay the coverage at the colour's alpha: a = coverage x alpha,
    // then source over.
    Q_ASSERT(image.format() == QImage::Format_RGB32 && image.rect().contains(area));
    int alphas[256];
    for (int c = 0; c < 256; ++c)
        alphas[c] = (c * colour.alpha() + 127) / 255;
    const int red = colour.red(), green = colour.green(), blue = colour.blue();
    const int jobs = std::clamp(int(qint64(width) * area.height() / strokeJobPixels), 1, bands);
    uchar *const bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    forEachBand(bands, jobs, [&](int, int firstBand, int lastBand) {
        std::vector<uchar> cover(size_t(width) * strokeBandRows);
        for (int band = firstBand; band < lastBand; ++band) {
            const int top = band * strokeBandRows;
            const int bottom = std::min(area.height(), top + strokeBandRows) - 1;
            if (!coverRows(segments, top, bottom, width, reach, cover.data()))
                continue;
            for (int row = top; row <= bottom; ++row) {
                const uchar *in = cover.data() + qsizetype(row - top) * width;
                auto *out =
                    reinterpret_cast<QRgb *>(bits + (area.top() + row) * stride) + area.left();
                for (int column = 0; column < width; ++column) {
                    // Most of the reach is far from the line: eight bytes of
                    // no coverage are passed over at once.
                    quint64 eight = 1;
                    if (column + 8 <= width)
                        std::memcpy(&eight, in + column, sizeof eight);
                    if (eight == 0) {
                        column += 7;
                        continue;
                    }
                    const int a = alphas[in[column]];
                    if (a == 0)
                        continue;
                    const QRgb under = out[column];
                    const auto mix = [a](int over, int below) {
                        const int t = over * a + below * (255 - a) + 128;
                        return (t + (t >> 8)) >> 8;
                    };
                    out[column] = qRgb(mix(red, qRed(under)), mix(green, qGreen(under)),
                                       mix(blue, qBlue(under)));
                }
            }
        }
    });
}

// A path's line through its course (a polygon where it has a fill), the
// copy nearest the map's centre and its neighbours one world away, where a
// map wider than the world or near the antimeridian shows them.
void drawPath(QPainter &painter, QImage &image, const MapPath &path, const MapView &view,
              const QPointF &topLeft)
{
    const QList<GeoPoint> course = pathCourse(path);
    QPolygonF line;
    line.reserve(course.size() + 1);
    for (const GeoPoint &point : course)
        line.append(worldPixel(point, view.zoom) - topLeft);
    if (path.fill.isValid() && line.size() > 2)
        line.append(line.first()); // a polygon's outline closes
    const double world = worldWidth(view.zoom);
    const double weight = path.weight * view.scale;
    const QRectF bounds = line.boundingRect();
    line.translate(world * std::round((view.pixels.width() / 2.0 - bounds.center().x()) / world),
                   0);
    const QRectF imageRect(QPointF(0, 0), QSizeF(view.pixels));
    for (int copy = -pathCopies / 2; copy <= pathCopies / 2; ++copy) {
        const QPolygonF shifted = line.translated(copy * world, 0);
        const QRectF reach = shifted.boundingRect().adjusted(-weight, -weight, weight, weight);
        if (!reach.intersects(imageRect))
            continue;
        if (path.fill.isValid()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(path.fill);
            painter.drawPolygon(shifted);
        }
        const QRect area = reach.toAlignedRect().intersected(imageRect.toAlignedRect());
        if (area.isEmpty())
            continue;
        drawStroke(image, shifted, weight, path.colour, area);
    }
}

// The attribution's box at the bottom right, and its text elided to fit.
QRectF attributionRect(const QSize &size, const QString &text, int scale, QString *shown = nullptr)
{
    QFont font;
    font.setPixelSize(attributionPixelSize * scale);
    const QFontMetricsF metrics(font);
    const double padding = 2.0 * scale;
    const QString elided = metrics.elidedText(text, Qt::ElideRight, size.width() - 2 * padding);
    if (shown)
        *shown = elided;
    const QSizeF box(metrics.horizontalAdvance(elided) + 2 * padding, metrics.height() + padding);
    return QRectF(QPointF(size.width() - box.width(), size.height() - box.height()), box);
}

void drawAttribution(QPainter &painter, const QSize &size, const QString &text, int scale)
{
    if (text.isEmpty())
        return;
    QFont font;
    font.setPixelSize(attributionPixelSize * scale);
    painter.setFont(font);
    QString shown;
    const QRectF rect = attributionRect(size, text, scale, &shown);
    painter.fillRect(rect, QColor(255, 255, 255, 190));
    painter.setPen(QColor(51, 51, 51));
    painter.drawText(rect, Qt::AlignCenter, shown);
}

} // namespace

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

qint64 renderCost(const MapQuery &query, const MapView &view)
{
    const qint64 pixels = qint64(view.pixels.width()) * view.pixels.height();
    qint64 cost = pixels;
    const double diagonal = std::hypot(view.pixels.width(), view.pixels.height());
    for (const MapPath &path : query.paths) {
        // A segment's stroke is rasterised where it lies in the image, at
        // most a diagonal long, and every point costs the work of a join.
        const double weight = path.weight * view.scale;
        const QList<GeoPoint> course = pathCourse(path);
        const double most = double(pixels) * pathCopies;
        double covered = 0;
        QPointF previous = course.isEmpty() ? QPointF() : worldPixel(course.first(), view.zoom);
        // Past the most a path can cost, the rest of its points would change
        // nothing but the time taken here.
        for (qsizetype i = 1; i < course.size() && covered < most; ++i) {
            const QPointF at = worldPixel(course.at(i), view.zoom);
            const QPointF step = at - previous;
            previous = at;
            covered += std::min(std::hypot(step.x(), step.y()), diagonal) * weight;
        }
        cost += qint64(std::min(covered, most)) + qint64(course.size()) * pathPointCost;
        if (path.fill.isValid())
            cost += pixels;
    }
    for (const MarkerGroup &group : query.markers)
        cost += qint64(group.locations.size()) * markerCost * view.scale * view.scale;
    return cost;
}

QImage drawMap(const MapQuery &query, const MapView &view, const QHash<TileId, QImage> &tiles,
               const QString &attribution, const IconSet *icons)
{
    QImage image(view.pixels, QImage::Format_RGB32);
    image.fill(backgroundColour());

    const TileSpan span = tileSpan(view);
    const QPoint topLeft = span.topLeft;
    const int side = span.side;
    const int tilePixels = span.tilePixels;
    const int firstX = span.firstX, lastX = span.lastX, firstY = span.firstY, lastY = span.lastY;
    const auto drawnAsTheyAre = [tilePixels](const QImage &tile) {
        return tilePixels == tileSize && isPaletteTile(tile);
    };
    // Palette tiles first, straight into the pixels, before a painter holds
    // the image; tiles never overlap, so the order does not show.
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const QImage tile = tiles.value(TileId{view.tileZoom, wrapped(x, side), y});
            if (drawnAsTheyAre(tile))
                drawPaletteTile(
                    image, QPoint(x * tileSize - topLeft.x(), y * tileSize - topLeft.y()), tile);
        }
    }

    QPainter painter(&image);
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const TileId id{view.tileZoom, wrapped(x, side), y};
            const QRect target(x * tilePixels - topLeft.x(), y * tilePixels - topLeft.y(),
                               tilePixels, tilePixels);
            const QImage tile = tiles.value(id);
            if (drawnAsTheyAre(tile))
                continue;
            if (!tile.isNull()) {
                if (tile.size() == target.size()) {
                    painter.drawImage(target.topLeft(), tile);
                } else {
                    // Tiles of another size (512-pixel MBTiles), or tiles of
                    // a source whose deepest zoom is less than the map's.
                    painter.save();
                    painter.setRenderHint(QPainter::SmoothPixmapTransform);
                    painter.drawImage(target, tile);
                    painter.restore();
                }
                continue;
            }
            if (view.scale < 2 || view.tileZoom == 0)
                continue;
            // At scale 2, the quarter of the tile one zoom up, doubled.
            const QImage parent = tiles.value(TileId{id.z - 1, id.x / 2, id.y / 2});
            if (parent.isNull())
                continue;
            const double half = parent.width() / 2.0;
            const QRectF quarter((id.x % 2) * half, (id.y % 2) * parent.height() / 2.0, half,
                                 parent.height() / 2.0);
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(target), parent, quarter);
            painter.restore();
        }
    }

    drawMapOverlays(painter, image, query, view, attribution, icons);
    painter.end();
    return image;
}

QList<QRectF> overlayBoxes(const MapQuery &query, const MapView &view, const QString &attribution,
                           const IconSet *icons)
{
    QList<QRectF> boxes;
    const QPoint topLeft = origin(view);
    const double world = worldWidth(view.zoom);
    for (const MarkerGroup &group : query.markers) {
        const QImage icon = icons && !group.icon.isEmpty() ? icons->icon(group.icon) : QImage();
        const PinShape shape = pinShape(group.size);
        for (const GeoPoint &location : group.locations) {
            QPointF tip = worldPixel(location, view.zoom);
            tip.rx() += world * std::round((view.centre.x() - tip.x()) / world);
            tip -= QPointF(topLeft);
            if (icon.isNull()) {
                // The pin's head and tail, with its outline.
                const double radius = (shape.headRadius + 1) * view.scale;
                boxes.append(QRectF(tip.x() - radius, tip.y() - (shape.height + 1) * view.scale,
                                    2 * radius, (shape.height + 2) * view.scale));
            } else {
                boxes.append(iconRect(tip, group, icon, view.scale));
            }
        }
    }
    if (!attribution.isEmpty())
        boxes.append(attributionRect(view.pixels, attribution, view.scale));
    return boxes;
}

void drawMapOverlays(QPainter &painter, QImage &image, const MapQuery &query, const MapView &view,
                     const QString &attribution, const IconSet *icons)
{
    const QPoint topLeft = origin(view);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double world = worldWidth(view.zoom);
    for (const MapPath &path : query.paths)
        drawPath(painter, image, path, view, QPointF(topLeft));

    for (const MarkerGroup &group : query.markers) {
        const QImage icon = icons && !group.icon.isEmpty() ? icons->icon(group.icon) : QImage();
        for (const GeoPoint &location : group.locations) {
            QPointF tip = worldPixel(location, view.zoom);
            // The copy of the world nearest the map's centre.
            tip.rx() += world * std::round((view.centre.x() - tip.x()) / world);
            if (icon.isNull())
                drawPin(painter, tip - QPointF(topLeft), group, view.scale);
            else
                drawIcon(painter, tip - QPointF(topLeft), group, icon, view.scale);
        }
    }

    drawAttribution(painter, view.pixels, attribution, view.scale);
}
