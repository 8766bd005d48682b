#pragma once

#include "query.h"
#include "tilesource.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QQueue>
#include <QThreadPool>

#include <functional>

class TileCache;

// Web Mercator tiles are 256 pixels square.
constexpr int tileSize = 256;
// The latitude at which Web Mercator's square world ends.
constexpr double maxMercatorLatitude = 85.0511287798066;
// A lone pin (or pins on one spot) fits at every zoom; without a zoom of its
// own such a map shows the pin's streets, not its rooftop.
constexpr int maxFittedZoom = 15;

// Where a map stands in the world of its tiles.
struct MapView {
    int zoom = 0; // the zoom of the tiles drawn: the query's, one deeper at scale 2
    int scale = 1;
    QSize pixels; // the image: the query's size times the scale
    QPointF centre; // in pixels of the world at `zoom`, 256 << zoom wide
};

// A point's position in the world at a zoom, in pixels from the north-west
// corner; latitudes beyond Web Mercator's end stand on its edge.
QPointF worldPixel(const GeoPoint &point, int zoom);

// The view the query asks for; without a centre or a zoom, the view fitted
// around the markers.
MapView viewFor(const MapQuery &query);

// The tiles that the image covers, each once, x wrapped across the
// antimeridian; none beyond the poles.
QList<TileId> tilesFor(const MapView &view);

// The map: tiles where there are tiles (at scale 2 the half zoom deeper
// ones upscaled where those are missing), a neutral background elsewhere,
// the markers, and the attribution at the bottom right.
QImage drawMap(const MapQuery &query, const MapView &view, const QHash<TileId, QImage> &tiles,
               const QString &attribution);

// The image in the query's format.
QByteArray encodeMap(const QImage &image, ImageFormat format);

// The background where no tile can be had.
QRgb backgroundColour();

// Fetches, draws and encodes maps: tiles through the cache, drawing and
// encoding on a pool of threads, the answer back on the caller's thread.
class MapRenderer : public QObject {
    Q_OBJECT

public:
    // Pixels of the maps being drawn or waiting for their tiles at once. It
    // bounds the memory of many large maps together: 32 million pixels are
    // 128 MiB of images, with about as much again in the tiles they hold;
    // one map of the largest size (4096 x 4096 at scale 2) fits.
    static constexpr qint64 defaultPixelBudget = qint64(32) * 1024 * 1024;

    struct Result {
        QByteArray image; // encoded; empty when no tile at all could be had
        int tilesDrawn = 0;
    };
    using Done = std::function<void(const Result &result)>;

    explicit MapRenderer(TileCache *tiles, const QString &attribution,
                         qint64 pixelBudget = defaultPixelBudget, QObject *parent = nullptr);
    ~MapRenderer() override;

    // Calls done once, later, unless context is destroyed first.
    void render(const MapQuery &query, QObject *context, Done done);

    qint64 pixelsInFlight() const { return inFlight; }
    qint64 mostPixelsInFlight() const { return peakInFlight; }
    QString attribution() const { return mapAttribution; }

private:
    struct Job;
    void start(const std::shared_ptr<Job> &job);
    void tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                      const QList<QImage> &images);
    void draw(const std::shared_ptr<Job> &job);
    void finish(const std::shared_ptr<Job> &job, const Result &result);

    TileCache *tiles;
    QString mapAttribution;
    qint64 pixelBudget;
    qint64 inFlight = 0;
    qint64 peakInFlight = 0;
    QQueue<std::shared_ptr<Job>> waiting;
    QThreadPool pool;
};
