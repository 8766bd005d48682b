#pragma once

#include "tiles/tilesource.h"

#include <QCache>
#include <QHash>
#include <QObject>

#include <memory>

// Decoded tiles kept in memory, in front of the tile source: a warm map is
// drawn without touching the source or decoding anything. A tile already on
// its way for one map is not asked for again by the next.
class TileCache : public QObject {
    Q_OBJECT

public:
    // Decoded tiles held at most, in bytes: 512 tiles of 256 KiB, a few
    // screens of maps at every zoom a user scrolls through, and small beside
    // the memory of one machine.
    static constexpr qint64 defaultCapacity = qint64(128) * 1024 * 1024;

    explicit TileCache(TileSource *source, qint64 capacity = defaultCapacity,
                       QObject *parent = nullptr);

    // As TileSource::fetch: done is called once, later, from the event loop,
    // unless context is destroyed first. The tiles come in a format that
    // QPainter draws without converting, or as the palette tiles that
    // drawMap draws itself.
    void fetch(const QList<TileId> &tiles, QObject *context, TileSource::Done done);
    // The same for tiles of either kind: a vector source's decoded features,
    // kept here as they are and costed by the memory they hold.
    void fetchTiles(const QList<TileId> &tiles, QObject *context, TileSource::TilesDone done);

    TileSource *source() const { return tileSource; }
    qint64 bytesHeld() const { return cache.totalCost(); }

private:
    struct Request;
    struct Waiter {
        std::shared_ptr<Request> request;
        qsizetype index;
    };
    void arrived(const QList<TileId> &tiles, const QList<Tile> &arrivals);

    TileSource *tileSource;
    // Costs are in KiB, so that a cache of many GiB still fits QCache's int.
    QCache<TileId, Tile> cache;
    // The tiles asked of the source and not yet in, with who waits for them.
    QHash<TileId, QList<Waiter>> inFlight;
};
