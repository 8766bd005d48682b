#include "tiles/tilecache.h"

#include "base/metrics.h"
#include "tiles/tileimage.h"

#include <QPointer>

namespace {

qsizetype costOf(const QImage &image)
{
    return qMax<qsizetype>(1, image.sizeInBytes() / 1024);
}

} // namespace

struct TileCache::Request {
    QList<QImage> tiles;
    qsizetype missing = 0;
    QPointer<QObject> context;
    TileSource::Done done;
};

TileCache::TileCache(TileSource *source, qint64 capacity, QObject *parent)
    : QObject(parent)
    , tileSource(source)
    , cache(qMax<qsizetype>(1, capacity / 1024))
{
}

void TileCache::fetch(const QList<TileId> &tiles, QObject *context, TileSource::Done done)
{
    auto request = std::make_shared<Request>();
    request->tiles.resize(tiles.size());
    request->context = context;
    request->done = std::move(done);
    QList<TileId> ask;
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        const TileId &tile = tiles.at(i);
        if (const QImage *image = cache.object(tile)) {
            Metrics::instance().countTile(TileOutcome::Memory);
            request->tiles[i] = *image;
            continue;
        }
        auto waiting = inFlight.find(tile);
        if (waiting == inFlight.end()) {
            waiting = inFlight.insert(tile, {});
            ask.append(tile);
        }
        waiting->append({request, i});
        ++request->missing;
    }
    if (request->missing == 0) {
        QMetaObject::invokeMethod(
            context, [request] { request->done(request->tiles); }, Qt::QueuedConnection);
        return;
    }
    if (!ask.isEmpty()) {
        // The cache as the context: tiles on their way serve every map that
        // waits for them, and the cache, even when the first one's client has
        // gone.
        tileSource->fetch(ask, this,
                          [this, ask](const QList<QImage> &images) { arrived(ask, images); });
    }
}

void TileCache::arrived(const QList<TileId> &tiles, const QList<QImage> &images)
{
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        QImage image = images.value(i);
        if (!image.isNull()) {
            // Opaque tiles blit fastest as RGB32, others as premultiplied ARGB;
            // palette tiles stay as they are, at a quarter of the memory
            // (drawMap draws them itself).
            const QImage::Format format = image.hasAlphaChannel()
                ? QImage::Format_ARGB32_Premultiplied
                : QImage::Format_RGB32;
            if (image.format() != format && !isPaletteTile(image))
                image.convertTo(format);
            cache.insert(tiles.at(i), new QImage(image), costOf(image));
        }
        for (const Waiter &waiter : inFlight.take(tiles.at(i))) {
            waiter.request->tiles[waiter.index] = image;
            if (--waiter.request->missing == 0 && waiter.request->context)
                waiter.request->done(waiter.request->tiles);
        }
    }
}
