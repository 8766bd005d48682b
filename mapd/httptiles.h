#pragma once

#include "tilesource.h"

#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkReply;
class QTimer;

// The disk cache of tile replies. A tile is served from it without asking
// the tile server for at least minimumFreshness after it was fetched, however
// short the lifetime the server gave, as OpenStreetMap's tile usage policy
// asks; past that, Qt revalidates it as usual (If-None-Match,
// If-Modified-Since). A reply the server marked no-store is never written.
class TileDiskCache : public QNetworkDiskCache {
    Q_OBJECT

public:
    static constexpr auto minimumFreshness = std::chrono::hours(7 * 24);

    using QNetworkDiskCache::QNetworkDiskCache;

    QIODevice *prepare(const QNetworkCacheMetaData &metaData) override;
    void updateMetaData(const QNetworkCacheMetaData &metaData) override;

private:
    static QNetworkCacheMetaData keptLonger(QNetworkCacheMetaData metaData);
};

// Tiles from a tile server by a URL template such as
// https://tile.openstreetmap.org/{z}/{x}/{y}.png, fetched as OpenStreetMap's
// tile usage policy asks: a User-Agent naming the service, no more than
// maxRequestsPerHost requests at once to a host, only the tiles a map needs,
// each fetched once however many maps want it at the same time, and kept in
// the disk cache and, decoded, in memory.
class HttpTileSource : public TileSource {
    Q_OBJECT

public:
    // Requests in flight to one tile host: the usage policy's limit. Qt opens
    // up to six connections per host and has no setting for it.
    static constexpr int maxRequestsPerHost = 2;

    // Whether source names a tile server (an http or https URL with {z}, {x}
    // and {y}) rather than an MBTiles file.
    static bool isUrlTemplate(const QString &source);
    // The user's cache folder for the service, such as ~/.cache/meridane-mapd.
    static QString defaultCacheDirectory();
    static QByteArray userAgent();

    // urlTemplate must pass isUrlTemplate().
    HttpTileSource(const QString &urlTemplate, const QString &attribution,
                   const QString &cacheDirectory, QObject *parent = nullptr);
    ~HttpTileSource() override;

    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override;
    QString attribution() const override { return attributionText; }

    QUrl tileUrl(const TileId &tile) const;
    TileDiskCache *diskCache() const { return cache; }

    void setTileTimeout(std::chrono::milliseconds timeout) { tileTimeout = timeout; }
    void setMapDeadline(std::chrono::milliseconds deadline) { mapDeadline = deadline; }
    // The time the in-memory tiles take as now. Tests move it; the disk
    // cache goes by the system clock, as Qt compares its expiration dates
    // with that.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { this->clock = std::move(clock); }

private:
    struct Waiter {
        quint64 map;
        int index;
    };
    // One tile on its way: queued for its host or in flight.
    struct PendingTile {
        QString host;
        QList<Waiter> waiters;
        QNetworkReply *reply = nullptr;
    };
    struct Map {
        QList<TileId> tiles;
        QList<QImage> images;
        int missing = 0;
        QPointer<QObject> context;
        Done done;
        QTimer *deadline = nullptr;
        QMetaObject::Connection contextGone;
    };
    struct MemoryTile {
        QImage image;
        QDateTime expires; // by clock
    };

    void startRequests(const QString &host);
    void tileFinished(const TileId &tile, QNetworkReply *reply);
    void deliver(quint64 mapId, int index, const QImage &image);
    void finishMap(quint64 mapId);
    void dropMap(quint64 mapId);
    void forgetWaiters(quint64 mapId, const Map &map);
    const QImage *memoryTile(const TileId &tile);

    QString urlTemplate;
    QString attributionText;
    std::chrono::milliseconds tileTimeout;
    std::chrono::milliseconds mapDeadline;
    Clock clock;

    QNetworkAccessManager network;
    TileDiskCache *cache; // owned by network
    QCache<TileId, MemoryTile> memory;

    QHash<TileId, PendingTile> pending;
    QHash<QString, QList<TileId>> queued; // by host, in the order the maps asked
    QHash<QString, int> inFlight; // by host
    QHash<quint64, Map> maps;
    quint64 nextMapId = 1;
};
