#pragma once

#include "base/metrics.h"
#include "tiles/tileclient.h"
#include "tiles/tilesource.h"
#include "tiles/tiletrouble.h"

#include <QCache>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkDiskCache>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTimer;

// The disk cache of tile replies. A tile is served from it without asking
// the tile server for at least minimumFreshness after it was fetched, however
// short the lifetime the server gave, as OpenStreetMap's tile usage policy
// asks; past that, the fetcher revalidates it (If-None-Match,
// If-Modified-Since). A reply the server marked no-store, or `Vary: *`
// (it depends on more than its URL), is never written.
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

// The network side of tiles over HTTP, one for the whole service however
// many tile servers' map types it draws: one disk cache keyed by URL, the
// decoded tiles in memory, and no more than maxRequestsPerHost requests at
// once to a host, counted across every source on that host, as
// OpenStreetMap's tile usage policy asks. Each tile is fetched once however
// many maps want it at the same time.
class TileFetcher : public QObject {
    Q_OBJECT

public:
    // Requests in flight to one tile host: the usage policy's limit.
    static constexpr int maxRequestsPerHost = 2;
    // Redirects followed for one tile; a tile server that moves its tiles
    // needs one, a loop would need them all.
    static constexpr int maxRedirects = 3;

    explicit TileFetcher(const QString &cacheDirectory, QObject *parent = nullptr);
    ~TileFetcher() override;

    // Whether a tile at from may be fetched from to: the same host (and
    // port), or the same host over https. Anything else would let a tile
    // server send the service's requests wherever it liked.
    static bool redirectAllowed(const QUrl &from, const QUrl &to);

    // The tile decoded, if it is kept fresh in memory; null otherwise.
    QImage memoryTile(const QUrl &url);
    // Until when the tile at url stays fresh, in memory or on disk.
    QDateTime freshUntil(const QUrl &url);

    // The tile from the disk cache if it is fresh there, without waiting for
    // the host (a stalled host holds up no tile that is already here), else
    // from the tile server. arrived is called once, from the event loop,
    // with the image or a null one and where it came from, unless cancel()
    // is called first; a request to the server is given up tileTimeout after
    // it was sent, whatever the server sends or does not.
    using Arrived = std::function<void(const QImage &image, TileOutcome outcome)>;
    quint64 request(const QUrl &url, Arrived arrived);
    // timedOut: the map gave the tile up at its timeout, which counts against
    // the host, rather than for a client that has gone.
    void cancel(quint64 ticket, bool timedOut);

    TileDiskCache *diskCache() const { return cache; }
    void setTileTimeout(std::chrono::milliseconds timeout) { tileTimeout = timeout; }
    std::chrono::milliseconds timeout() const { return tileTimeout; }
    // The time the in-memory tiles take as now. Tests move it; the disk
    // cache goes by the system clock, as Qt compares its expiration dates
    // with that.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { this->clock = std::move(clock); }

private:
    // One tile on its way: queued for its host or in flight.
    struct PendingTile {
        QString host;
        QList<std::pair<quint64, Arrived>> waiters;
        quint64 exchange = 0; // the client's request while in flight
        QUrl location; // where the request went: the tile's URL or a redirect's
        QElapsedTimer sent;
        int hops = 0; // redirects followed
    };
    struct MemoryTile {
        QImage image;
        QDateTime expires; // by clock
    };

    void startRequests(const QString &host);
    void send(const QUrl &url, const QUrl &location);
    void answered(const QUrl &url, const TileResponse &response);
    // The entry kept for the tile, with what the server's answer says of
    // its lifetime; invalid for an answer not to be kept.
    QNetworkCacheMetaData metaDataFor(const QUrl &url, const TileResponse::Headers &headers) const;
    QByteArray freshOnDisk(const QUrl &url, QDateTime *expiresUtc);
    // keepUntilUtc invalid: not kept in memory.
    void decode(const QUrl &url, const QByteArray &body, TileOutcome outcome,
                const QDateTime &keepUntilUtc);
    void decoded(const QUrl &url, const QImage &image, TileOutcome outcome,
                 const QDateTime &keepUntilUtc);
    void giveUp(const QUrl &url, quint64 exchange, const QString &reason);
    void failQueued(const QString &host, const QString &reason);
    void complete(PendingTile tile, const QImage &image, TileOutcome outcome);
    void keepInMemory(const QUrl &url, const QImage &image, const QDateTime &expiresUtc);
    TroubleLog &trouble(const QString &host);

    std::chrono::milliseconds tileTimeout;
    Clock clock;

    TileClient client;
    TileDiskCache *cache; // a child
    QCache<QUrl, MemoryTile> memory;

    QHash<QUrl, PendingTile> pending;
    QHash<QString, QList<QUrl>> queued; // by host, in the order the maps asked
    QHash<QString, int> inFlight; // by host
    QHash<quint64, QUrl> tickets;
    quint64 nextTicket = 1;
    std::map<QString, TroubleLog> troubles; // by host
    QThreadPool decoders;
};

// Tiles from a tile server by a URL template such as
// https://tile.openstreetmap.org/{z}/{x}/{y}.png, through a TileFetcher that
// several such sources (one per map type) may share: a User-Agent naming the
// service, only the tiles a map needs, none beyond the zoom the server has,
// kept in the disk cache and, decoded, in memory.
class HttpTileSource : public TileSource {
    Q_OBJECT

public:
    static constexpr int maxRequestsPerHost = TileFetcher::maxRequestsPerHost;
    // OpenStreetMap's standard tiles, and most servers', end at zoom 19.
    static constexpr int defaultMaxZoom = 19;

    // Whether source names a tile server (an http or https URL with {z}, {x}
    // and {y}) rather than an MBTiles file.
    static bool isUrlTemplate(const QString &source);
    // The user's cache folder for the service, such as ~/.cache/meridane-mapd.
    static QString defaultCacheDirectory();
    static QByteArray userAgent();

    // urlTemplate must pass isUrlTemplate(); fetcher outlives the source.
    HttpTileSource(const QString &urlTemplate, const QString &attribution, TileFetcher *fetcher,
                   int maxZoom = defaultMaxZoom, QObject *parent = nullptr);
    // A source with a fetcher of its own on cacheDirectory.
    HttpTileSource(const QString &urlTemplate, const QString &attribution,
                   const QString &cacheDirectory, int maxZoom = defaultMaxZoom,
                   QObject *parent = nullptr);
    ~HttpTileSource() override;

    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override;
    QString attribution() const override { return attributionText; }
    int maxZoom() const override { return deepestZoom; }
    QDateTime freshUntil(const TileId &tile) const override;

    QUrl tileUrl(const TileId &tile) const;
    TileFetcher *tileFetcher() const { return fetcher; }
    TileDiskCache *diskCache() const { return fetcher->diskCache(); }

    // A tile not in by this long after its map asked for it is given up;
    // also the fetcher's bound on a request once sent.
    void setTileTimeout(std::chrono::milliseconds timeout);
    // The whole map is drawn with what has arrived by then at the latest.
    void setMapDeadline(std::chrono::milliseconds deadline) { mapDeadline = deadline; }
    void setClock(TileFetcher::Clock clock) { fetcher->setClock(std::move(clock)); }

private:
    struct Map {
        QList<QImage> images;
        QList<quint64> tickets; // by index; 0 where no request is open
        int missing = 0;
        QPointer<QObject> context;
        Done done;
        QTimer *deadline = nullptr;
        QMetaObject::Connection contextGone;
    };

    void deliver(quint64 mapId, int index, const QImage &image, TileOutcome outcome);
    void finishMap(quint64 mapId);

    QString urlTemplate;
    QString attributionText;
    int deepestZoom;
    std::chrono::milliseconds tileTimeout;
    std::chrono::milliseconds mapDeadline;
    std::unique_ptr<TileFetcher> ownFetcher;
    TileFetcher *fetcher;

    QHash<quint64, Map> maps;
    quint64 nextMapId = 1;
};
