/*
 * Answers requests for map tiles from memory and asks the source only for those neither held nor
 * on their way. Each request collects its tiles in the order asked and counts the places still
 * empty; a table of tiles in flight links an arriving tile to the places waiting for it. The
 * arrival that fills the last place calls the request back.
 */
#include "tiles/tilecache.h"

#include "base/metrics.h"
#include "tiles/tileimage.h"
#include "tiles/vectortile.h"

#include <QPointer>

namespace {

// In KiB, rounded down but at least 1, so that no entry is free: 262144 bytes cost 256, 500 bytes
// cost 1.
qsizetype costOf(const Tile &tile)
{
    return qMax<qsizetype>(1, qsizetype(tile.costBytes() / 1024));
}

} // namespace

qint64 Tile::costBytes() const
{
    return (features ? features->costBytes() : 0) + image.sizeInBytes();
}

struct TileCache::Request {
    QList<Tile> tiles;
    // Places still to fill: a tile listed twice and not held counts twice.
    qsizetype missing = 0;
    QPointer<QObject> context;
    TileSource::TilesDone done;
};

TileCache::TileCache(TileSource *source, qint64 capacity, QObject *parent)
    : QObject(parent)
    , tileSource(source)
    , cache(qMax<qsizetype>(1, capacity / 1024))
{
}

void TileCache::fetch(const QList<TileId> &tiles, QObject *context, TileSource::Done done)
{
    fetchTiles(tiles, context, imagesOf(std::move(done)));
}

void TileCache::fetchTiles(const QList<TileId> &tiles, QObject *context, TileSource::TilesDone done)
{
    auto request = std::make_shared<Request>();
    request->tiles.resize(tiles.size());
    request->context = context;
    request->done = std::move(done);
    QList<TileId> ask;
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        const TileId &tile = tiles.at(i);
        if (const Tile *held = cache.object(tile)) {
            Metrics::instance().countTile(TileOutcome::Memory);
            request->tiles[i] = *held;
            continue;
        }
        // A repeat within this same list also finds the entry made here, so it waits too but is
        // asked for once.
        auto waiting = inFlight.find(tile);
        if (waiting == inFlight.end()) {
            waiting = inFlight.insert(tile, {});
            ask.append(tile);
        }
        waiting->append({request, i});
        ++request->missing;
    }
    if (request->missing == 0) {
        // Queued even when all is held, so that done never runs inside the caller's own call.
        QMetaObject::invokeMethod(
            context, [request] { request->done(request->tiles); }, Qt::QueuedConnection);
        return;
    }
    if (!ask.isEmpty()) {
        // The cache as the context: tiles on their way serve every map that
        // waits for them, and the cache, even when the first one's client has
        // gone.
        tileSource->fetchTiles(
            ask, this, [this, ask](const QList<Tile> &arrivals) { arrived(ask, arrivals); });
    }
}

void TileCache::arrived(const QList<TileId> &tiles, const QList<Tile> &arrivals)
{
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        // A null tile where the list is short: its waiters are still answered, but nothing is
        // cached, so the next request asks again.
        Tile tile = arrivals.value(i);
        QImage &image = tile.image;
        if (tile.features) {
            cache.insert(tiles.at(i), new Tile(tile), costOf(tile));
        } else if (!image.isNull()) {
            // Opaque tiles blit fastest as RGB32, others as premultiplied ARGB;
            // palette tiles stay as they are, at a quarter of the memory
            // (drawMap draws them itself).
            const QImage::Format format = image.hasAlphaChannel()
                ? QImage::Format_ARGB32_Premultiplied
                : QImage::Format_RGB32;
            if (image.format() != format && !isPaletteTile(image))
                image.convertTo(format);
            cache.insert(tiles.at(i), new Tile(tile), costOf(tile));
        }
        // Taken out before the callbacks run, since done may call fetchTiles again.
        for (const Waiter &waiter : inFlight.take(tiles.at(i))) {
            waiter.request->tiles[waiter.index] = tile;
            if (--waiter.request->missing == 0 && waiter.request->context)
                waiter.request->done(waiter.request->tiles);
        }
    }
}
