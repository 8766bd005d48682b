#pragma once

#include "places/placeresolver.h"
#include "render/mapdrawing.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class Gazetteer;
class Geocoder;
class IconSet;
class TileCache;

// Fetches, draws and encodes maps: tiles through the cache, drawing and
// encoding on a pool of threads, the answer back on the caller's thread.
//
// A budget of pixels bounds the memory and the work of the maps being
// drawn: a map is admitted only when its cost fits, and it stays counted
// from its tiles' fetch until it is encoded. What its answer then holds is
// the front's to bound (ServerLimits::maxUnsentBytes), so that clients that
// do not read hold no drawing back. Small maps have a lane of their own that
// is never lent: large maps together never take more than the large share,
// a large map dearer than that share is counted as the whole share and
// drawn alone in it, and a waiting small map goes before waiting large ones.
// Within the small lane, maps wait in the order of when they are due: when
// they came, plus an allowance in proportion to their cost (a map of the
// small lane's largest size is due smallMapAllowance after it came, one
// of leastAllowedPixels or fewer an eighth of that). A
// window's map then waits behind none of the larger maps that came shortly
// before it, however many connections sent those, and no map waits behind
// smaller ones that came longer after it than its allowance.
//
// A map comes in two steps: plan() works out what the query costs (the
// layer, the view fitted around its items, the cost), a pure function of
// the query that the front runs on its preparation pool; render() admits
// the plan against the budget, on the renderer's own thread.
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
    // The points of its planned courses (planCourses()) that a map keeps
    // while it waits for room: as many as a query's own path points, so
    // that the maps waiting at the connection cap hold at most twice the
    // points their queries do. A geodesic query of many long great circles
    // plans hundreds of thousands (about 5 MiB): waiting, it lets them go,
    // and its drawing works them out again.
    static constexpr qint64 maxWaitingCoursePoints = maxPathPoints;
    // A 640 x 640 map's allowance: half the wait limit, so that one
    // overtaken by smaller maps for all of it still has time to be drawn.
    static constexpr std::chrono::milliseconds smallMapAllowance{10000};
    // Maps that cost up to this are due alike, first come first served: a
    // window's map (171 x 165) and smaller ones, whose tiles, encoding and
    // connection weigh as much as their pixels.
    static constexpr qint64 leastAllowedPixels = smallMapPixels / 8;

    // Gives the map's pixels back to the budget when the last copy goes.
    class Ticket;

    // A query made ready for admission: its own warnings added, its view
    // and cost worked out.
    struct Plan {
        MapQuery query;
        TileCache *source = nullptr;
        QString attribution;
        MapView view;
        qint64 pixels = 0;
        bool vector = false; // drawn from vector tiles, by the style
        // Drawn without place names that a later answer may find.
        bool provisional = false;
    };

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
        // Not drawn: it waited for room longer than the wait limit.
        bool busy = false;
        // Drawn without place names that a later answer may find (the index
        // is being made): kept nowhere, as a map with a tile missing.
        bool provisional = false;
        // The share of the budget the map was drawn under.
        qint64 counted = 0;
    };
    using Done = std::function<void(const Result &result)>;

    explicit MapRenderer(TileCache *tiles, const QString &attribution,
                         qint64 pixelBudget = defaultPixelBudget, QObject *parent = nullptr);
    ~MapRenderer() override;

    // Maps of that type (`maptype`: roadmap, terrain, satellite, hybrid,
    // mobile) from tiles of their own; every other type is drawn from the
    // tiles the renderer was made with. Its names are looked up in places,
    // where they are vector tiles; else, as for a type without tiles of its
    // own, in the default tiles' (setPlaces). The cache and the gazetteer
    // outlive the renderer.
    void setMapType(const QString &type, TileCache *tiles, const QString &attribution,
                    const Gazetteer *places = nullptr);
    // How long a map may wait for room in the budget before it is given up
    // unmade: the window program gives up at 30 seconds, so a map that has
    // waited this long would be drawn for nobody, and a queue of such maps
    // (of clients that have gone, whose end of file looks like a
    // half-close's) would keep every later large map waiting.
    static constexpr std::chrono::milliseconds defaultWaitLimit{20000};
    void setWaitLimit(std::chrono::milliseconds limit) { waitLimit = limit; }
    // The marker icons an operator offers; none without.
    void setIcons(const IconSet *iconSet) { icons = iconSet; }
    // Where the default tiles' place names are looked up; without, they are
    // left out with a warning that they need a vector source. It outlives
    // the renderer.
    void setPlaces(const Gazetteer *names) { gazetteer = names; }
    // The operator's geocoder, for names the index lacks; none by default.
    void setGeocoder(Geocoder *upstream) { geocoder = upstream; }

    // Puts the query's place names where they were given, as the index of
    // the tiles its map type is drawn from finds them (placeresolver.h).
    // Runs on any thread, before plan().
    PlaceResolution resolvePlaces(MapQuery *query) const;
    // The query's plan. Reads only what is set before the service starts
    // (the layers, the icons), so that it may run on any thread.
    Plan plan(const MapQuery &query) const;
    // Calls done once, later, unless context is destroyed first.
    void render(Plan plan, QObject *context, Done done);
    void render(const MapQuery &query, QObject *context, Done done)
    {
        render(plan(query), context, std::move(done));
    }

    qint64 pixelsInFlight() const { return inFlight; }
    // What large maps may take of the budget together; the rest is the small
    // lane's, and at least smallLanePixels of a budget as large as that.
    qint64 largeShare() const;
    qint64 mostPixelsInFlight() const { return peakInFlight; }
    int mapsWaiting() const { return int(waitingSmall.size() + waitingLarge.size()); }
    QString attribution() const { return mapAttribution; }

private:
    struct Job;
    bool admits(const Job &job) const;
    static void keepCoursesWhileWaiting(MapQuery &query);
    bool admitsGrown(const Job &job, qint64 counted) const;
    bool recount(const std::shared_ptr<Job> &job);
    void start(const std::shared_ptr<Job> &job);
    void tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                      const QList<Tile> &arrivals);
    void draw(const std::shared_ptr<Job> &job);
    void drawOnPool(const std::shared_ptr<Job> &job);
    void finish(const std::shared_ptr<Job> &job, Result result);
    void release(qint64 pixels, bool small);
    void admitWaiting();
    void shedExpired();

    struct Layer {
        TileCache *tiles = nullptr;
        QString attribution;
        const Gazetteer *places = nullptr;
    };
    // The type's own layer; none (no tiles) where it has none.
    Layer ownLayer(const QString &type) const;
    Layer layerFor(const QString &type, QStringList *warnings) const;

    TileCache *tiles;
    QString mapAttribution;
    QHash<QString, Layer> layers;
    const IconSet *icons = nullptr;
    const Gazetteer *gazetteer = nullptr;
    Geocoder *geocoder = nullptr;
    qint64 pixelBudget;
    qint64 inFlight = 0;
    qint64 largeInFlight = 0;
    qint64 peakInFlight = 0;
    // Each in the order the maps are due (Job::due); of maps due at once,
    // the first to come stands first.
    using Queue = std::multimap<qint64, std::shared_ptr<Job>>;
    Queue waitingSmall;
    Queue waitingLarge;
    QElapsedTimer clock; // the time of Job::due
    // Maps whose tiles are in, to be drawn by the pool's next free thread:
    // small ones first, each lane in the order its maps are due.
    QMutex drawingMutex;
    std::multimap<std::pair<int, qint64>, std::shared_ptr<Job>> readyToDraw;
    // The pool's threads taking maps from readyToDraw.
    int drawers = 0;
    std::chrono::milliseconds waitLimit = defaultWaitLimit;
    QTimer shedTimer;
    QThreadPool pool;
    // Tickets outlive neither the renderer nor its thread: they reach it
    // through this.
    std::shared_ptr<MapRenderer *> self;
};
