#include "render/maprenderer.h"

#include "base/metrics.h"
#include "encode/mapencoding.h"
#include "places/gazetteer.h"
#include "places/placeresolver.h"
#include "render/icons.h"
#include "render/styling.h"
#include "render/vectordrawing.h"
#include "render/vectorstyle.h"
#include "tiles/tilecache.h"
#include "tiles/vectortile.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QSet>

class MapRenderer::Ticket {
public:
    Ticket(std::weak_ptr<MapRenderer *> renderer, qint64 pixels, bool small)
        : renderer(std::move(renderer))
        , pixels(pixels)
        , small(small)
    {
    }
    ~Ticket()
    {
        if (const std::shared_ptr<MapRenderer *> owner = renderer.lock())
            (*owner)->release(pixels, small);
    }
    // The map is counted anew, its difference already taken or given back.
    void recount(qint64 counted) { pixels = counted; }
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;

private:
    std::weak_ptr<MapRenderer *> renderer;
    qint64 pixels;
    bool small;
};

struct MapRenderer::Job {
    MapQuery query;
    TileCache *source = nullptr;
    QString attribution;
    MapView view;
    QPointer<QObject> context;
    Done done;
    qint64 pixels = 0; // its cost
    bool small = false;
    qint64 counted = 0; // what it holds of the budget while it is drawn
    QHash<TileId, QImage> tiles;
    // A vector source's tiles, drawn by the style instead of laid side by
    // side.
    bool vector = false;
    VectorTiles vectorTiles;
    // Given back its share once, to wait for room for what its tiles cost.
    bool requeued = false;
    int tilesAsked = 0;
    int tilesMissing = 0;
    QDateTime freshUntil;
    bool provisional = false;
    QElapsedTimer clock;
    qint64 due = 0; // on the renderer's clock, in ms: see waitingSmall
    std::shared_ptr<Ticket> ticket;
};

MapRenderer::MapRenderer(TileCache *tiles, const QString &attribution, qint64 pixelBudget,
                         QObject *parent)
    : QObject(parent)
    , tiles(tiles)
    , mapAttribution(attribution)
    , pixelBudget(pixelBudget)
    , self(std::make_shared<MapRenderer *>(this))
{
    // Loads the font database here, on the thread that owns the
    // application, before the pool's threads draw text.
    QImage warmUp(8, 8, QImage::Format_RGB32);
    QPainter painter(&warmUp);
    painter.drawText(QPointF(0, 8), QStringLiteral("©"));
    clock.start();
    // Often enough that a map is given up within a second of its limit.
    shedTimer.setInterval(250);
    connect(&shedTimer, &QTimer::timeout, this, &MapRenderer::shedExpired);
}

MapRenderer::~MapRenderer()
{
    pool.waitForDone();
    self.reset();
}

qint64 MapRenderer::largeShare() const
{
    // A budget too small for the whole small lane (a test's) is halved.
    return qMax(pixelBudget - smallLanePixels, pixelBudget / 2);
}

bool MapRenderer::admits(const Job &job) const
{
    if (job.small) {
        // Large maps never take the small lane, so that this is room that
        // they cannot hold; a small map dearer than a small budget is drawn
        // alone in it.
        return inFlight + job.counted <= pixelBudget || inFlight == largeInFlight;
    }
    return largeInFlight + job.counted <= largeShare() && inFlight + job.counted <= pixelBudget;
}

bool MapRenderer::admitsGrown(const Job &job, qint64 counted) const
{
    // As admits(), with what the job holds already taken out.
    const qint64 others = inFlight - job.counted;
    const qint64 largeOthers = largeInFlight - (job.small ? 0 : job.counted);
    if (job.small)
        return others + counted <= pixelBudget || others == largeOthers;
    return largeOthers + counted <= largeShare() && others + counted <= pixelBudget;
}

void MapRenderer::setMapType(const QString &type, TileCache *typeTiles, const QString &attribution,
                             const Gazetteer *places)
{
    layers.insert(type, {typeTiles, attribution, places});
}

MapRenderer::Layer MapRenderer::ownLayer(const QString &type) const
{
    if (layers.contains(type))
        return layers.value(type);
    // mobile is Google's old name for roadmap, which the window program
    // still sends on every request.
    if (type == QLatin1String("mobile") && layers.contains(QStringLiteral("roadmap")))
        return layers.value(QStringLiteral("roadmap"));
    return {};
}

MapRenderer::Layer MapRenderer::layerFor(const QString &type, QStringList *warnings) const
{
    if (const Layer own = ownLayer(type); own.tiles)
        return own;
    if (type != QLatin1String("roadmap") && type != QLatin1String("mobile")) {
        warnings->append(
            QStringLiteral("maptype=%1 has no tiles of its own here; drawn from the default tiles")
                .arg(type));
    }
    return {tiles, mapAttribution, gazetteer};
}

PlaceResolution MapRenderer::resolvePlaces(MapQuery *query) const
{
    // The names of the tiles the map is drawn from; a type of raster tiles
    // has none, and its map's names are the default tiles', as a type
    // without tiles of its own.
    Gazetteer::Snapshot names;
    if (const Gazetteer *own = ownLayer(query->mapType).places)
        names = own->snapshot();
    if (names.state == PlaceNames::NoVectorSource && gazetteer)
        names = gazetteer->snapshot();
    return ::resolvePlaces(query, names.index.get(), names.state, geocoder);
}

MapRenderer::Plan MapRenderer::plan(const MapQuery &query) const
{
    Plan plan;
    plan.query = query;
    // Here, on the preparation pool: the fitting and the costing below and
    // the drawing later read these points rather than work them out again.
    planCourses(&plan.query);
    const Layer layer = layerFor(query.mapType, &plan.query.warnings);
    plan.source = layer.tiles;
    plan.attribution = layer.attribution;
    noteMissingIcons(plan.query, icons);
    plan.view = viewFor(plan.query, plan.source->source()->maxZoom());
    plan.vector = plan.source->source()->holdsVectorTiles();
    if (plan.vector)
        plan.view = vectorView(plan.view, plan.source->source()->maxZoom());
    plan.pixels = renderCost(plan.query, plan.view);
    // A vector map weighs its tiles' features too; one small by its pixels
    // stays in the small lane (its tiles are few, drawn in milliseconds).
    if (plan.vector) {
        const qint64 cost = vectorRenderCost(plan.query, plan.view);
        plan.pixels = plan.pixels <= smallMapPixels ? qMin(cost, smallMapPixels) : cost;
    }
    return plan;
}

void MapRenderer::render(Plan plan, QObject *context, Done done)
{
    auto job = std::make_shared<Job>();
    job->clock.start();
    job->query = std::move(plan.query);
    job->source = plan.source;
    job->attribution = std::move(plan.attribution);
    job->view = plan.view;
    job->vector = plan.vector;
    job->context = context;
    job->done = std::move(done);
    job->pixels = plan.pixels;
    job->provisional = plan.provisional;
    job->small = job->pixels <= smallMapPixels;
    // A large map dearer than the large share is counted as all of it, and
    // so drawn alone there.
    job->counted = job->small ? job->pixels : qMin(job->pixels, largeShare());
    const bool small = job->small;
    job->due = clock.elapsed();
    if (small)
        job->due +=
            smallMapAllowance.count() * qMax(job->pixels, leastAllowedPixels) / smallMapPixels;
    // A map that fits still waits behind the maps of its lane due before it.
    Queue &lane = small ? waitingSmall : waitingLarge;
    if ((lane.empty() || lane.begin()->first > job->due) && admits(*job)) {
        start(job);
        return;
    }
    keepCoursesWhileWaiting(job->query);
    lane.emplace(job->due, job);
    if (!shedTimer.isActive())
        shedTimer.start();
}

void MapRenderer::keepCoursesWhileWaiting(MapQuery &query)
{
    if (plannedCoursePoints(query) > maxWaitingCoursePoints)
        dropPlannedCourses(&query);
}

void MapRenderer::shedExpired()
{
    for (Queue *queue : {&waitingSmall, &waitingLarge}) {
        // The oldest need not stand first: the whole queue is looked at,
        // a few hundred maps at most.
        QList<std::shared_ptr<Job>> expired;
        for (auto it = queue->begin(); it != queue->end();) {
            if (!it->second->context ||
                std::chrono::milliseconds(it->second->clock.elapsed()) > waitLimit) {
                expired.append(it->second);
                it = queue->erase(it);
            } else {
                ++it;
            }
        }
        for (const std::shared_ptr<Job> &job : std::as_const(expired)) {
            if (!job->context)
                continue;
            Result result;
            result.busy = true;
            job->done(result);
        }
    }
    if (waitingSmall.empty() && waitingLarge.empty())
        shedTimer.stop();
}

void MapRenderer::start(const std::shared_ptr<Job> &job)
{
    inFlight += job->counted;
    if (!job->small)
        largeInFlight += job->counted;
    peakInFlight = qMax(peakInFlight, inFlight);
    job->ticket = std::make_shared<Ticket>(self, job->counted, job->small);
    const QList<TileId> ids = tilesFor(job->view);
    job->tilesAsked = int(ids.size());
    // The renderer as context: the job's pixels are given back even when its
    // client has gone.
    job->source->fetchTiles(ids, this, [this, job, ids](const QList<Tile> &arrivals) {
        tilesArrived(job, ids, arrivals);
    });
}

void MapRenderer::tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                               const QList<Tile> &arrivals)
{
    QList<TileId> parents;
    QSet<TileId> seen;
    TileSource *source = job->source->source();
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const Tile tile = arrivals.value(i);
        if (tile.features) {
            job->vectorTiles.insert(ids.at(i), tile.features);
            if (!tile.features->complete)
                ++job->tilesMissing;
        } else if (!tile.image.isNull()) {
            job->tiles.insert(ids.at(i), tile.image);
            const QDateTime fresh = source->freshUntil(ids.at(i));
            if (fresh.isValid() && (!job->freshUntil.isValid() || fresh < job->freshUntil))
                job->freshUntil = fresh;
        } else if (!job->vector && job->view.scale == 2 && job->view.tileZoom == job->view.zoom &&
                   ids.at(i).z > 0) {
            const TileId parent{ids.at(i).z - 1, ids.at(i).x / 2, ids.at(i).y / 2};
            if (!seen.contains(parent) && !job->tiles.contains(parent)) {
                seen.insert(parent);
                parents.append(parent);
            }
            ++job->tilesMissing;
        } else {
            ++job->tilesMissing;
        }
    }
    if (job->vector && job->context && !recount(job))
        return;
    if (parents.isEmpty() || !job->context) {
        draw(job);
        return;
    }
    job->source->fetch(parents, this, [this, job, parents](const QList<QImage> &images) {
        for (qsizetype i = 0; i < parents.size(); ++i) {
            if (!images.value(i).isNull())
                job->tiles.insert(parents.at(i), images.at(i));
        }
        // Every missing tile whose parent came is drawn from it.
        int covered = 0;
        for (const TileId &id : tilesFor(job->view)) {
            if (!job->tiles.contains(id) && job->tiles.contains({id.z - 1, id.x / 2, id.y / 2}))
                ++covered;
        }
        job->tilesMissing -= covered;
        draw(job);
    });
}

bool MapRenderer::recount(const std::shared_ptr<Job> &job)
{
    // A vector map was admitted at a reckoning of its tiles (their features
    // are known only once they are decoded); now it is counted by what they
    // cost to draw, within its lane as before: a map small by its pixels
    // stays small, a large one is counted as the large share at most.
    const qint64 cost = vectorDrawCost(job->query, job->view, job->vectorTiles);
    const qint64 counted = job->small ? qMin(cost, smallMapPixels) : qMin(cost, largeShare());
    // Once given back, a map is admitted at its tiles' cost, and its tiles
    // are the same when they come again: it is drawn under that share.
    if (counted <= job->counted || job->requeued || admitsGrown(*job, counted)) {
        const qint64 change =
            job->requeued ? qMin<qint64>(0, counted - job->counted) : counted - job->counted;
        inFlight += change;
        if (!job->small)
            largeInFlight += change;
        peakInFlight = qMax(peakInFlight, inFlight);
        job->counted += change;
        job->ticket->recount(job->counted);
        if (change < 0)
            QMetaObject::invokeMethod(this, &MapRenderer::admitWaiting, Qt::QueuedConnection);
        return true;
    }
    // Dearer than the room beside the maps being drawn: rather than draw
    // past the budget, or hold a share while waiting for more (two such maps
    // would wait for each other), it gives its share back and waits at the
    // head of its lane, where it was admitted, without its tiles (the cache
    // keeps them warm).
    job->ticket.reset();
    job->counted = counted;
    job->requeued = true;
    job->vectorTiles.clear();
    job->tilesAsked = 0;
    job->tilesMissing = 0;
    keepCoursesWhileWaiting(job->query);
    Queue &lane = job->small ? waitingSmall : waitingLarge;
    lane.emplace_hint(lane.lower_bound(job->due), job->due, job);
    if (!shedTimer.isActive())
        shedTimer.start();
    return false;
}

void MapRenderer::draw(const std::shared_ptr<Job> &job)
{
    if (!job->context ||
        (job->tiles.isEmpty() && job->vectorTiles.isEmpty() && job->tilesAsked > 0)) {
        finish(job, {});
        return;
    }
    // A small map is drawn before large ones waiting for a thread, as it is
    // admitted before them: behind a large map's drawing it would wait for
    // as long as that takes. Each thread takes the first map when it is
    // free, rather than the one it was started for.
    // A thread is started only while fewer draw than the pool has: the
    // ones drawing take the next map as they finish, and a stream of maps
    // costs the loop no wakeup of a thread while they are busy.
    QMutexLocker locked(&drawingMutex);
    readyToDraw.emplace(std::pair(job->small ? 0 : 1, job->due), job);
    if (drawers >= pool.maxThreadCount())
        return;
    ++drawers;
    locked.unlock();
    pool.start([this] {
        for (;;) {
            std::shared_ptr<Job> first;
            {
                QMutexLocker locked(&drawingMutex);
                if (readyToDraw.empty()) {
                    --drawers;
                    return;
                }
                first = std::move(readyToDraw.begin()->second);
                readyToDraw.erase(readyToDraw.begin());
            }
            drawOnPool(first);
        }
    });
}

void MapRenderer::drawOnPool(const std::shared_ptr<Job> &job)
{
    const QString attribution = job->attribution;
    const IconSet *iconSet = icons;
    Result result;
    // style= and language= are honoured on vector maps only.
    result.warnings = warningsFor(job->query, job->vector);
    result.tilesDrawn = int(job->tiles.size() + job->vectorTiles.size());
    result.complete = job->tilesMissing == 0;
    result.counted = job->counted;
    result.provisional = job->provisional;
    result.freshUntil = job->freshUntil;
    if (job->vector) {
        // A styled map draws a copy of the default table with the
        // query's styles applied; an unstyled one the table itself.
        const VectorStyle styled = job->query.styles.isEmpty()
            ? VectorStyle()
            : styledVectorStyle(VectorStyle::defaultStyle(), job->query.styles);
        const VectorStyle &table =
            job->query.styles.isEmpty() ? VectorStyle::defaultStyle() : styled;
        const VectorMap map =
            drawVectorMap(job->query, job->view, job->vectorTiles, table, attribution, iconSet);
        // From what the drawing met of the tiles: a style of a
        // feature type they hold none of is named.
        noteStylesThatMetNothing(job->query.styles, table, map.rulesMet, map.labelsMet,
                                 &result.warnings);
        result.complete = result.complete && map.complete;
        result.image = encodeMap(map.image, job->query.format);
    } else {
        result.image = encodeMap(drawMap(job->query, job->view, job->tiles, attribution, iconSet),
                                 job->query.format);
    }
    // Here, off the loop: hashing the largest map takes tens of ms.
    result.etag = '"' +
        QCryptographicHash::hash(result.image, QCryptographicHash::Sha256).toHex().left(32) + '"';
    job->tiles.clear();
    job->vectorTiles.clear();
    // The job travels on to the loop, so that it ends there, with
    // its client's answer.
    QMetaObject::invokeMethod(
        this, [this, job, result]() mutable { finish(job, std::move(result)); },
        Qt::QueuedConnection);
}

void MapRenderer::finish(const std::shared_ptr<Job> &job, Result result)
{
    job->tiles.clear();
    Metrics::instance().observeRender(double(job->clock.nsecsElapsed()) / 1e9);
    // The map is encoded: its pixels go back, and its answer's bytes are the
    // front's to bound.
    job->ticket.reset();
    if (job->context)
        job->done(result);
}

void MapRenderer::release(qint64 pixels, bool small)
{
    inFlight -= pixels;
    if (!small)
        largeInFlight -= pixels;
    // Tickets may go inside a client's callback: admitting the next maps
    // from the loop keeps that callback short and free of re-entry.
    QMetaObject::invokeMethod(this, &MapRenderer::admitWaiting, Qt::QueuedConnection);
}

void MapRenderer::admitWaiting()
{
    for (;;) {
        bool started = false;
        for (Queue *queue : {&waitingSmall, &waitingLarge}) {
            while (!queue->empty() && !queue->begin()->second->context)
                queue->erase(queue->begin());
            if (!started && !queue->empty() && admits(*queue->begin()->second)) {
                const std::shared_ptr<Job> job = queue->begin()->second;
                queue->erase(queue->begin());
                start(job);
                started = true;
            }
        }
        if (!started)
            return;
    }
}
