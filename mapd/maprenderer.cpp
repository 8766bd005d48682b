/*
 * Takes each map request from query to encoded bytes while keeping the total pixels in progress
 * near a budget. A request is started at once or queued, its tiles are fetched, missing ones may
 * be replaced by tiles one zoom up, and a pool thread draws and encodes the image. The result
 * returns through the renderer's event loop to finish(), which answers the client and starts
 * queued jobs. Budget and queue are touched only outside the pool's task, so they have no lock.
 */
#include "maprenderer.h"

#include "tilecache.h"

#include <QPainter>
#include <QPointer>
#include <QSet>

struct MapRenderer::Job {
    MapQuery query;
    MapView view;
    QPointer<QObject> context;
    Done done;
    qint64 pixels = 0;
    QHash<TileId, QImage> tiles;
    int tilesAsked = 0;
};

MapRenderer::MapRenderer(TileCache *tiles, const QString &attribution, qint64 pixelBudget,
                         QObject *parent)
    : QObject(parent)
    , tiles(tiles)
    , mapAttribution(attribution)
    , pixelBudget(pixelBudget)
{
    // Loads the font database here, on the thread that owns the
    // application, before the pool's threads draw text.
    QImage warmUp(8, 8, QImage::Format_RGB32);
    QPainter painter(&warmUp);
    painter.drawText(QPointF(0, 8), QStringLiteral("©"));
}

MapRenderer::~MapRenderer()
{
    // Running draws capture this, so they must end before the members go.
    pool.waitForDone();
}

void MapRenderer::render(const MapQuery &query, QObject *context, Done done)
{
    auto job = std::make_shared<Job>();
    job->query = query;
    job->view = viewFor(query);
    job->context = context;
    job->done = std::move(done);
    job->pixels = qint64(job->view.pixels.width()) * job->view.pixels.height();
    // A map larger than the whole budget still starts when nothing else is in flight; otherwise it
    // could never run.
    if (inFlight > 0 && inFlight + job->pixels > pixelBudget) {
        waiting.enqueue(job);
        return;
    }
    start(job);
}

void MapRenderer::start(const std::shared_ptr<Job> &job)
{
    inFlight += job->pixels;
    peakInFlight = qMax(peakInFlight, inFlight);
    const QList<TileId> ids = tilesFor(job->view);
    job->tilesAsked = ids.size();
    // The renderer as context: the job's pixels are given back even when its
    // client has gone.
    tiles->fetch(ids, this,
                 [this, job, ids](const QList<QImage> &images) { tilesArrived(job, ids, images); });
}

void MapRenderer::tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                               const QList<QImage> &images)
{
    QList<TileId> parents;
    QSet<TileId> seen;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (!images.value(i).isNull()) {
            job->tiles.insert(ids.at(i), images.at(i));
        } else if (job->view.scale == 2 && ids.at(i).z > 0) {
            // Halving gives the covering tile: 5, 3 at zoom 4 lies in 2, 1 at zoom 3. Up to four
            // missing tiles share one parent, hence the set.
            const TileId parent{ids.at(i).z - 1, ids.at(i).x / 2, ids.at(i).y / 2};
            if (!seen.contains(parent) && !job->tiles.contains(parent)) {
                seen.insert(parent);
                parents.append(parent);
            }
        }
    }
    if (parents.isEmpty() || !job->context) {
        draw(job);
        return;
    }
    tiles->fetch(parents, this, [this, job, parents](const QList<QImage> &images) {
        for (qsizetype i = 0; i < parents.size(); ++i) {
            if (!images.value(i).isNull())
                job->tiles.insert(parents.at(i), images.at(i));
        }
        draw(job);
    });
}

void MapRenderer::draw(const std::shared_ptr<Job> &job)
{
    if (!job->context) {
        finish(job, {});
        return;
    }
    // A view that covers no tiles at all is still drawn, as background and pins.
    if (job->tiles.isEmpty() && job->tilesAsked > 0) {
        finish(job, {});
        return;
    }
    const QString attribution = mapAttribution;
    // The job travels on to the loop, so that it ends there, with its
    // client's answer.
    pool.start([this, job, attribution]() mutable {
        Result result;
        // Counts substituted parent tiles too.
        result.tilesDrawn = job->tiles.size();
        result.image =
            encodeMap(drawMap(job->query, job->view, job->tiles, attribution), job->query.format);
        QMetaObject::invokeMethod(
            this, [this, job = std::move(job), result] { finish(job, result); },
            Qt::QueuedConnection);
    });
}

void MapRenderer::finish(const std::shared_ptr<Job> &job, const Result &result)
{
    // Undoes what start() added, so each started job must come through here exactly once, client
    // or not.
    inFlight -= job->pixels;
    job->tiles.clear();
    if (job->context)
        job->done(result);
    while (!waiting.isEmpty() &&
           (inFlight == 0 || inFlight + waiting.head()->pixels <= pixelBudget)) {
        const std::shared_ptr<Job> next = waiting.dequeue();
        // Jobs whose client has gone are dropped here; they were never counted in flight.
        if (next->context)
            start(next);
    }
}
