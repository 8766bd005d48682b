/*
 * Answers requests for tiles from decoded images held in memory and asks another source only for
 * the misses. fetch() sorts the list into hits and misses, passes the misses on in one call, then
 * puts what arrives back at the positions the caller asked for and keeps it. The list handed to
 * done has one entry per requested tile, null where no image came.
 */
#include "tilecache.h"

#include <QPointer>

namespace {

qsizetype costOf(const QImage &image)
{
    // In KiB, as the capacity is: 256 by 256 pixels at 4 bytes cost 256. The minimum of 1 keeps
    // tiny images from counting as free.
    return qMax<qsizetype>(1, image.sizeInBytes() / 1024);
}

} // namespace

TileCache::TileCache(TileSource *source, qint64 capacity, QObject *parent)
    : QObject(parent)
    , tileSource(source)
    , cache(qMax<qsizetype>(1, capacity / 1024))
{
}

void TileCache::fetch(const QList<TileId> &tiles, QObject *context, TileSource::Done done)
{
    QList<QImage> found(tiles.size());
    QList<TileId> missing;
    // The position in tiles of each entry of missing: with only the second of three tiles cached
    // it holds 0 and 2, so fetched[1] lands in found[2].
    QList<qsizetype> missingAt;
    for (qsizetype i = 0; i < tiles.size(); ++i) {
        if (const QImage *image = cache.object(tiles.at(i))) {
            found[i] = *image;
        } else {
            missing.append(tiles.at(i));
            missingAt.append(i);
        }
    }
    if (missing.isEmpty()) {
        // Queued even when every tile is a hit, so that done does not run inside fetch().
        QMetaObject::invokeMethod(
            context, [found, done = std::move(done)] { done(found); }, Qt::QueuedConnection);
        return;
    }
    // Becomes null if this cache is destroyed before the source answers; the tiles are then still
    // handed over, but not kept.
    QPointer<TileCache> self(this);
    tileSource->fetch(missing, context,
                      [self, found, missing, missingAt,
                       done = std::move(done)](const QList<QImage> &fetched) mutable {
                          for (qsizetype i = 0; i < fetched.size() && i < missing.size(); ++i) {
                              QImage image = fetched.at(i);
                              if (image.isNull())
                                  continue;
                              // Opaque tiles blit fastest as RGB32, others as
                              // premultiplied ARGB.
                              const QImage::Format format = image.hasAlphaChannel()
                                  ? QImage::Format_ARGB32_Premultiplied
                                  : QImage::Format_RGB32;
                              if (image.format() != format)
                                  image.convertTo(format);
                              found[missingAt.at(i)] = image;
                              if (self)
                                  self->cache.insert(missing.at(i), new QImage(image),
                                                     costOf(image));
                          }
                          done(found);
                      });
}
