#include "render/projection.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// Room kept between a fitted map's edge and the pins nearest to it.
constexpr double fitMargin = 8;

// A geodesic path is drawn through a point of its great circle at least
// every degree, which looks round at every zoom up to the whole world; the
// steps of all its segments together are bounded, so that a long path of
// many points stays as cheap to draw as the points themselves.
constexpr double geodesicStep = M_PI / 180;
constexpr int maxGeodesicSteps = 16384;

// Something a fitted map must show: a point of the world (in pixels at
// zoom 0) and how far it reaches around that point in the image's pixels at
// scale 1, which do not grow with the zoom (a pin's head, half a path's
// line).
struct FitItem {
    QPointF point;
    double left, top, right, bottom;
};

QList<FitItem> fitItems(const MapQuery &query)
{
    QList<FitItem> items;
    for (const MarkerGroup &group : query.markers) {
        // An icon's size is only known to the icon folder: it is fitted as
        // the normal pin, which is about Google's 64-pixel icon's size.
        const PinShape shape = pinShape(group.icon.isEmpty() ? group.size : MarkerSize::Normal);
        for (const GeoPoint &location : group.locations)
            items.append(
                {worldPixel(location, 0), shape.headRadius, shape.height, shape.headRadius, 0});
    }
    for (const MapPath &path : query.paths) {
        const double half = path.weight / 2.0;
        for (const GeoPoint &point : pathCourse(path))
            items.append({worldPixel(point, 0), half, half, half, half});
    }
    for (const GeoPoint &location : query.visible)
        items.append({worldPixel(location, 0), 0, 0, 0, 0});
    return items;
}

// Whether every item stands inside the map with a margin, at this zoom
// around that centre (in pixels at zoom 0).
bool itemsFit(const QList<FitItem> &items, const QSize &size, const QPointF &centre, int zoom)
{
    const double factor = std::ldexp(1.0, zoom);
    const double halfWidth = size.width() / 2.0;
    const double halfHeight = size.height() / 2.0;
    for (const FitItem &item : items) {
        const QPointF offset = (item.point - centre) * factor;
        if (offset.x() - item.left - fitMargin < -halfWidth ||
            offset.x() + item.right + fitMargin > halfWidth ||
            offset.y() - item.top - fitMargin < -halfHeight ||
            offset.y() + item.bottom + fitMargin > halfHeight)
            return false;
    }
    return true;
}

// What the items cover at a zoom, in pixels of that zoom's world. By their
// extremes rather than QRectF::united(), which passes over the empty
// rectangles of visible locations.
QRectF itemsBox(const QList<FitItem> &items, int zoom)
{
    const double factor = std::ldexp(1.0, zoom);
    double left = std::numeric_limits<double>::max(), top = left;
    double right = std::numeric_limits<double>::lowest(), bottom = right;
    for (const FitItem &item : items) {
        const QPointF at = item.point * factor;
        left = std::min(left, at.x() - item.left);
        right = std::max(right, at.x() + item.right);
        top = std::min(top, at.y() - item.top);
        bottom = std::max(bottom, at.y() + item.bottom);
    }
    return items.isEmpty() ? QRectF() : QRectF(QPointF(left, top), QPointF(right, bottom));
}

// The deepest zoom a fitted map may take: a path or visible locations that
// span some ground show it as closely as it fits; pins alone (or all on
// one spot) show their streets, not their rooftops.
int fittedZoomCap(const MapQuery &query)
{
    std::optional<QPointF> seen;
    const auto spans = [&seen](const GeoPoint &point) {
        const QPointF at = worldPixel(point, 0);
        if (!seen)
            seen = at;
        return at != *seen;
    };
    for (const MapPath &path : query.paths) {
        for (const GeoPoint &point : path.points) {
            if (spans(point))
                return maxZoom;
        }
    }
    for (const GeoPoint &location : query.visible) {
        if (spans(location))
            return maxZoom;
    }
    return maxFittedZoom;
}

// The deepest zoom from 0 to cap at which fits() holds, or 0. Whether the
// items fit only grows as the zoom falls (their spread halves, their sizes
// in pixels stay), so a bisection finds it in five tries where a walk down
// from the cap took up to twenty, each over every point of the paths.
template<typename Fits> int deepestZoom(int cap, const Fits &fits)
{
    int low = 0; // fits, or the answer anyway
    int high = cap; // the deepest still in question
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

} // namespace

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

QPoint origin(const MapView &view)
{
    return QPoint(int(std::floor(view.centre.x() - view.pixels.width() / 2.0)),
                  int(std::floor(view.centre.y() - view.pixels.height() / 2.0)));
}

int wrapped(int x, int side)
{
    return ((x % side) + side) % side;
}

TileSpan tileSpan(const MapView &view)
{
    const QPoint topLeft = origin(view);
    const int side = 1 << view.tileZoom;
    const int tilePixels = tileSize << (view.zoom - view.tileZoom);
    const double across = tilePixels;
    return {topLeft,
            side,
            tilePixels,
            int(std::floor(topLeft.x() / across)),
            int(std::floor((topLeft.x() + view.pixels.width() - 1) / across)),
            qMax(0, int(std::floor(topLeft.y() / across))),
            qMin(side - 1, int(std::floor((topLeft.y() + view.pixels.height() - 1) / across)))};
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

MapView viewFor(const MapQuery &query, int maxTileZoom)
{
    // Only a map fitted around its items needs them: a map of a centre and
    // a zoom would otherwise project every point of its paths for nothing.
    const QList<FitItem> items = query.centre && query.zoom ? QList<FitItem>() : fitItems(query);
    QPointF centre; // at zoom 0
    int zoom = query.zoom.value_or(0);
    if (query.centre) {
        centre = worldPixel(*query.centre, 0);
        if (!query.zoom)
            zoom = deepestZoom(fittedZoomCap(query), [&](int candidate) {
                return itemsFit(items, query.size, centre, candidate);
            });
    } else {
        // The items' box in the middle of the map, at the largest zoom at
        // which it fits with a margin all round.
        if (!query.zoom)
            zoom = deepestZoom(fittedZoomCap(query), [&](int candidate) {
                const QRectF box = itemsBox(items, candidate);
                return box.width() + 2 * fitMargin <= query.size.width() &&
                    box.height() + 2 * fitMargin <= query.size.height();
            });
        centre = itemsBox(items, zoom).center() / std::ldexp(1.0, zoom);
    }

    MapView view;
    view.scale = query.scale;
    view.zoom = zoom + query.scale - 1;
    view.tileZoom = std::clamp(maxTileZoom, 0, view.zoom);
    view.pixels = query.size * query.scale;
    view.centre = centre * std::ldexp(1.0, view.zoom);
    return view;
}

QList<GeoPoint> pathCourse(const MapPath &path)
{
    if (!path.plannedCourse.isEmpty())
        return path.plannedCourse;
    QList<GeoPoint> course;
    if (path.points.isEmpty())
        return course;
    const auto unwrapped = [](double longitude, double previous) {
        while (longitude - previous > 180)
            longitude -= 360;
        while (longitude - previous < -180)
            longitude += 360;
        return longitude;
    };
    course.append(path.points.first());
    if (!path.geodesic) {
        for (qsizetype i = 1; i < path.points.size(); ++i) {
            GeoPoint point = path.points.at(i);
            point.longitude = unwrapped(point.longitude, course.last().longitude);
            course.append(point);
        }
        return course;
    }

    struct Vector {
        double x, y, z;
    };
    const auto vector = [](const GeoPoint &point) {
        const double latitude = point.latitude * M_PI / 180;
        const double longitude = point.longitude * M_PI / 180;
        return Vector{std::cos(latitude) * std::cos(longitude),
                      std::cos(latitude) * std::sin(longitude), std::sin(latitude)};
    };
    const auto angle = [](const Vector &a, const Vector &b) {
        const Vector cross{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
        return std::atan2(std::sqrt(cross.x * cross.x + cross.y * cross.y + cross.z * cross.z),
                          a.x * b.x + a.y * b.y + a.z * b.z);
    };
    double total = 0;
    for (qsizetype i = 1; i < path.points.size(); ++i)
        total += angle(vector(path.points.at(i - 1)), vector(path.points.at(i)));
    const double step = std::max(geodesicStep, total / maxGeodesicSteps);
    for (qsizetype i = 1; i < path.points.size(); ++i) {
        const Vector a = vector(path.points.at(i - 1));
        const Vector b = vector(path.points.at(i));
        const double distance = angle(a, b);
        const double sine = std::sin(distance);
        // Antipodes have no one great circle, and a point repeated none at
        // all: the segment then runs straight.
        const int steps = sine < 1e-9 ? 1 : std::max(1, int(std::ceil(distance / step)));
        // The circle's point a quarter turn on from a, towards b: each step
        // is then a at one angle's cosine and this at its sine, one sine and
        // one cosine a point rather than two sines and a division.
        const double cosine = std::cos(distance);
        const Vector u = steps > 1
            ? Vector{(b.x - cosine * a.x) / sine, (b.y - cosine * a.y) / sine,
                     (b.z - cosine * a.z) / sine}
            : Vector{0, 0, 0};
        for (int k = 1; k <= steps; ++k) {
            GeoPoint point = path.points.at(i);
            if (k < steps) {
                const double along = distance * k / steps;
                const double c = std::cos(along);
                const double s = std::sin(along);
                const Vector v{c * a.x + s * u.x, c * a.y + s * u.y, c * a.z + s * u.z};
                point.latitude = std::atan2(v.z, std::sqrt(v.x * v.x + v.y * v.y)) * 180 / M_PI;
                point.longitude = std::atan2(v.y, v.x) * 180 / M_PI;
            }
            point.longitude = unwrapped(point.longitude, course.last().longitude);
            course.append(point);
        }
    }
    return course;
}

void planCourses(MapQuery *query)
{
    for (MapPath &path : query->paths)
        path.plannedCourse = pathCourse(path);
}

qint64 plannedCoursePoints(const MapQuery &query)
{
    qint64 points = 0;
    for (const MapPath &path : query.paths)
        points += path.plannedCourse.size();
    return points;
}

void dropPlannedCourses(MapQuery *query)
{
    for (MapPath &path : query->paths)
        path.plannedCourse = {};
}

QList<TileId> tilesFor(const MapView &view)
{
    const TileSpan span = tileSpan(view);
    QList<TileId> tiles;
    QSet<TileId> seen;
    for (int y = span.firstY; y <= span.lastY; ++y) {
        for (int x = span.firstX; x <= span.lastX; ++x) {
            const TileId tile{view.tileZoom, wrapped(x, span.side), y};
            if (!seen.contains(tile)) {
                seen.insert(tile);
                tiles.append(tile);
            }
        }
    }
    return tiles;
}
