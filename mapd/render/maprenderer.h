#pragma once

#include "render/mapdrawing.h"

#include <QDateTime>
#include <QObject>
#include <QQueue>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class IconSet;
class TileCache;

// Fetches, draws and encodes maps: tiles through the cache, drawing and
// encoding on a pool of threads, the answer back on the caller's thread.
//
// A budget of pixels bounds the memory of the maps in hand: a map is
// admitted only when its pixels fit, and they stay counted from its tiles'
// fetch until its encoded answer has left for the client (the Result's
// ticket), so that answers that clients do not read are bounded by the same
// budget. Small maps have a lane of their own: large ones may never fill
// the whole budget, and a waiting small map goes before waiting large ones.
class MapRenderer : public QObject {
    Q_OBJECT

public:
    // 32 million pixels are 128 MiB of images, with about as much again in
    // the tiles they hold and at most as much in their encoded answers; one
    // map of the largest size (4096 x 4096 at scale 2) fits twice.
    static constexpr qint64 defaultPixelBudget = qint64(32) * 1024 * 1024;
    // A map this size or smaller is small: Google's largest standard map.
    static constexpr qint64 smallMapPixels = 640 * 640;
    // The part of the budget that large maps leave to small ones: ten small
    // maps at once, more than the cores that draw them.
    static constexpr qint64 smallLanePixels = 10 * smallMapPixels;

    // Gives the map's pixels back to the budget when the last copy goes.
    class Ticket;

    struct Result {
        QByteArray image; // encoded; empty when no tile at all could be had
        // The parameters accepted but not honoured, for the answer's
        // X-Staticmap-API-Warning header fields.
        QStringList warnings;
        int tilesDrawn = 0;
        bool complete = false; // every tile of the map (or its parent) was had
        // When the first of its tiles goes stale; invalid where none ages.
        QDateTime freshUntil;
        QByteArray etag; // a strong validator: a hash of the image's bytes
        std::shared_ptr<Ticket> ticket;
        // Not drawn: it waited for room longer than the wait limit.
        bool busy = false;
    };
    using Done = std::function<void(const Result &result)>;

    explicit MapRenderer(TileCache *tiles, const QString &attribution,
                         qint64 pixelBudget = defaultPixelBudget, QObject *parent = nullptr);
    ~MapRenderer() override;

    // Maps of that type (`maptype`: roadmap, terrain, satellite, hybrid,
    // mobile) from tiles of their own; every other type is drawn from the
    // tiles the renderer was made with. The cache outlives the renderer.
    void setMapType(const QString &type, TileCache *tiles, const QString &attribution);
    // How long a map may wait for room in the budget before it is given up
    // unmade: the window program gives up at 30 seconds, so a map that has
    // waited this long would be drawn for nobody, and a queue of such maps
    // (of clients that have gone, whose end of file looks like a
    // half-close's) would keep every later large map waiting.
    static constexpr std::chrono::milliseconds defaultWaitLimit{20000};
    void setWaitLimit(std::chrono::milliseconds limit) { waitLimit = limit; }
    // The marker icons an operator offers; none without.
    void setIcons(const IconSet *iconSet) { icons = iconSet; }

    // Calls done once, later, unless context is destroyed first.
    void render(const MapQuery &query, QObject *context, Done done);

    qint64 pixelsInFlight() const { return inFlight; }
    qint64 mostPixelsInFlight() const { return peakInFlight; }
    int mapsWaiting() const { return int(waitingSmall.size() + waitingLarge.size()); }
    QString attribution() const { return mapAttribution; }

private:
    struct Job;
    bool admits(qint64 pixels) const;
    void start(const std::shared_ptr<Job> &job);
    void tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                      const QList<Tile> &arrivals);
    void draw(const std::shared_ptr<Job> &job);
    void finish(const std::shared_ptr<Job> &job, Result result);
    void release(qint64 pixels);
    void admitWaiting();
    void shedExpired();

    struct Layer {
        TileCache *tiles = nullptr;
        QString attribution;
    };
    Layer layerFor(const QString &type, QStringList *warnings) const;

    TileCache *tiles;
    QString mapAttribution;
    QHash<QString, Layer> layers;
    const IconSet *icons = nullptr;
    qint64 pixelBudget;
    qint64 inFlight = 0;
    qint64 peakInFlight = 0;
    QQueue<std::shared_ptr<Job>> waitingSmall;
    QQueue<std::shared_ptr<Job>> waitingLarge;
    std::chrono::milliseconds waitLimit = defaultWaitLimit;
    QTimer shedTimer;
    QThreadPool pool;
    // Tickets outlive neither the renderer nor its thread: they reach it
    // through this.
    std::shared_ptr<MapRenderer *> self;
};
