#include "tiles/httptiles.h"

#include "base/metrics.h"
#include "tiles/httpcache.h"
#include "tiles/tileimage.h"

#include <QIODevice>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A tile that has not arrived this long after its map asked for it is given
// up, and so is a request this long after it was sent: a tile is some tens
// of kilobytes, which even a slow link carries in a few seconds, and a tile
// server that has stalled should not hold the map up.
constexpr auto defaultTileTimeout = 10s;
// The whole map is drawn with what has arrived by then. The window program
// gives up on a map after 30 s; this leaves it ten for drawing and sending.
constexpr auto defaultMapDeadline = 20s;

// Decoded tiles kept in memory, in KiB (a 256-pixel tile in 32 bits is 256
// KiB): 512 tiles, more than the 289 of the largest map at scale 2, so that
// a map asked again is drawn without decoding.
constexpr int memoryCacheKiB = 128 * 1024;
// The disk cache: OpenStreetMap's tiles are 5 to 50 KB each, so this holds
// some ten thousand, the streets around many places at many zoom levels.
constexpr qint64 diskCacheBytes = qint64(256) * 1024 * 1024;
// A tile's body beyond this is abandoned as it arrives: real tiles are far
// smaller, and a broken server must not fill the memory.
constexpr qint64 maxTileBytes = 2 * 1024 * 1024;
constexpr int tileSize = 256;

QImage decodeHttpTile(const QByteArray &bytes)
{
    QImage image = decodeTile(bytes);
    // The map is drawn from 256-pixel tiles; a server's high-density ones
    // are kept at that size.
    if (!image.isNull() && image.size() != QSize(tileSize, tileSize))
        image = image.scaled(tileSize, tileSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QString hostOf(const QUrl &url)
{
    return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':') +
        QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

} // namespace

QIODevice *TileDiskCache::prepare(const QNetworkCacheMetaData &metaData)
{
    if (HttpCache::noStore(metaData.rawHeaders()) ||
        HttpCache::variesOnEverything(metaData.rawHeaders()))
        return nullptr;
    return QNetworkDiskCache::prepare(keptLonger(metaData));
}

// Qt calls this when the server has answered a revalidation with 304: the
// tile counts as fetched again.
void TileDiskCache::updateMetaData(const QNetworkCacheMetaData &metaData)
{
    QNetworkDiskCache::updateMetaData(keptLonger(metaData));
}

QNetworkCacheMetaData TileDiskCache::keptLonger(QNetworkCacheMetaData metaData)
{
    const QDateTime floor = QDateTime::currentDateTimeUtc().addSecs(
        std::chrono::duration_cast<std::chrono::seconds>(minimumFreshness).count());
    if (!metaData.expirationDate().isValid() || metaData.expirationDate() < floor)
        metaData.setExpirationDate(floor);

    // must-revalidate only forbids serving a stale entry, and the entry is
    // fresh for those days: dropped from what is stored, so that no reader
    // of the cache (Qt's own revalidates such an entry on every use) takes
    // the raised lifetime for nothing. no-cache is kept: the server asks for
    // a revalidation on every use, and the fetcher sends it If-None-Match
    // each time, which costs the server a 304 without a body.
    metaData.setRawHeaders(HttpCache::withoutMustRevalidate(metaData.rawHeaders()));
    return metaData;
}

bool HttpTileSource::isUrlTemplate(const QString &source)
{
    if (!source.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !source.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return false;
    for (const char *field : {"{z}", "{x}", "{y}"}) {
        if (!source.contains(QLatin1String(field)))
            return false;
    }
    QString filled = source;
    filled.replace(QLatin1String("{z}"), QLatin1String("0"))
        .replace(QLatin1String("{x}"), QLatin1String("0"))
        .replace(QLatin1String("{y}"), QLatin1String("0"));
    const QUrl url(filled, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
        url.fragment().isEmpty();
}

QString HttpTileSource::defaultCacheDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return base.isEmpty() ? QString() : base + QLatin1String("/meridane-mapd");
}

QByteArray HttpTileSource::userAgent()
{
    return QByteArrayLiteral("meridane-mapd/" MERIDANE_VERSION " (+" MERIDANE_CONTACT ")");
}

TileFetcher::TileFetcher(const QString &cacheDirectory, QObject *parent)
    : QObject(parent)
    , tileTimeout(defaultTileTimeout)
    , clock([] { return QDateTime::currentDateTimeUtc(); })
    , client(maxTileBytes)
    , cache(new TileDiskCache(this))
{
    cache->setCacheDirectory(cacheDirectory);
    cache->setMaximumCacheSize(diskCacheBytes);
    memory.setMaxCost(memoryCacheKiB);
}

// The client's answers still to come are dropped with it.
TileFetcher::~TileFetcher()
{
    // Their answers come back through the loop, to a fetcher that is gone.
    decoders.waitForDone();
}

bool TileFetcher::redirectAllowed(const QUrl &from, const QUrl &to)
{
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    if (!to.isValid() || !to.userInfo().isEmpty() || to.host().isEmpty() ||
        to.host().compare(from.host(), Qt::CaseInsensitive) != 0)
        return false;
    const auto port = [](const QUrl &url, const QString &scheme) {
        return url.port(scheme == QLatin1String("https") ? 443 : 80);
    };
    if (toScheme == fromScheme)
        return (toScheme == QLatin1String("http") || toScheme == QLatin1String("https")) &&
            port(to, toScheme) == port(from, fromScheme);
    // Up to https on its own port, or on the same one.
    return fromScheme == QLatin1String("http") && toScheme == QLatin1String("https") &&
        (port(to, toScheme) == 443 || port(to, toScheme) == port(from, fromScheme));
}

QImage TileFetcher::memoryTile(const QUrl &url)
{
    const MemoryTile *inMemory = memory.object(url);
    if (!inMemory)
        return {};
    if (inMemory->expires > clock())
        return inMemory->image;
    memory.remove(url);
    return {};
}

QDateTime TileFetcher::freshUntil(const QUrl &url)
{
    if (const MemoryTile *inMemory = memory.object(url))
        return inMemory->expires.toUTC();
    const QNetworkCacheMetaData stored = cache->metaData(url);
    // A tile that was not kept (no-store, a failure) is fresh for no time.
    return stored.isValid() ? stored.expirationDate().toUTC() : QDateTime::currentDateTimeUtc();
}

QDateTime HttpTileSource::freshUntil(const TileId &tile) const
{
    return fetcher->freshUntil(tileUrl(tile));
}

// Read before the request's turn among the host's has come, so that a
// stalled host holds up no tile that is here already.
QByteArray TileFetcher::freshOnDisk(const QUrl &url, QDateTime *expiresUtc)
{
    const QNetworkCacheMetaData stored = cache->metaData(url);
    if (!stored.isValid() || !stored.expirationDate().isValid() ||
        stored.expirationDate() <= QDateTime::currentDateTimeUtc() ||
        HttpCache::noCache(stored.rawHeaders()) ||
        HttpCache::variesOnEverything(stored.rawHeaders()))
        return {};
    const std::unique_ptr<QIODevice> device(cache->data(url));
    if (!device)
        return {};
    const QByteArray body = device->read(maxTileBytes + 1);
    if (body.isEmpty() || body.size() > maxTileBytes)
        return {};
    *expiresUtc = stored.expirationDate();
    return body;
}

void TileFetcher::keepInMemory(const QUrl &url, const QImage &image, const QDateTime &expiresUtc)
{
    // In memory as long as on disk: a tile first found in the disk cache is
    // no fresher for having been read again.
    const qint64 fresh = QDateTime::currentDateTimeUtc().secsTo(expiresUtc);
    if (fresh > 0) {
        memory.insert(url, new MemoryTile{image, clock().addSecs(fresh)},
                      std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    }
}

quint64 TileFetcher::request(const QUrl &url, Arrived arrived)
{
    const quint64 ticket = nextTicket++;
    tickets.insert(ticket, url);
    auto found = pending.find(url);
    if (found != pending.end()) {
        found->waiters.append({ticket, std::move(arrived)});
        return ticket;
    }
    const QString host = hostOf(url);
    found = pending.insert(url, PendingTile{host, {}, 0, url, {}, 0});
    found->waiters.append({ticket, std::move(arrived)});
    QDateTime expires;
    const QByteArray stored = freshOnDisk(url, &expires);
    if (!stored.isEmpty()) {
        decode(url, stored, TileOutcome::Disk, expires);
        return ticket;
    }
    queued[host].append(url);
    // Started from the event loop, so that a map's tiles are all queued
    // before the first of them goes out.
    QMetaObject::invokeMethod(
        this, [this, host] { startRequests(host); }, Qt::QueuedConnection);
    return ticket;
}

// A tile no map waits for any more is not fetched.
void TileFetcher::cancel(quint64 ticket, bool timedOut)
{
    const QUrl url = tickets.take(ticket);
    const auto found = pending.find(url);
    if (found == pending.end())
        return;
    // Each map's tile given up at its deadline is a failed tile, as /metrics
    // counts it, whether it was on its way or still waiting for one of the
    // host's connections.
    if (timedOut) {
        const QString seconds = QString::number(tileTimeout.count() / 1000.0);
        trouble(found->host)
            .failed(found->exchange ? QStringLiteral("no whole answer within %1 s").arg(seconds)
                                    : QStringLiteral("not sent within %1 s, the host's connections "
                                                     "busy with the tiles before it")
                                          .arg(seconds));
    }
    found->waiters.removeIf([ticket](const auto &waiter) { return waiter.first == ticket; });
    if (!found->waiters.isEmpty())
        return;
    if (!found->exchange) {
        const auto queue = queued.find(found->host);
        if (queue != queued.end()) {
            queue->removeOne(url);
            if (queue->isEmpty())
                queued.erase(queue);
        }
        pending.erase(found);
        return;
    }
    // In flight with no map waiting: given up at once rather than at its own
    // timeout, so that its place among the host's requests goes to a map
    // that still waits, and a tile asked again is asked anew.
    PendingTile tile = std::move(*found);
    pending.erase(found);
    client.abort(tile.exchange);
    --inFlight[tile.host];
    QMetaObject::invokeMethod(
        this, [this, host = tile.host] { startRequests(host); }, Qt::QueuedConnection);
}

void TileFetcher::startRequests(const QString &host)
{
    auto queue = queued.find(host);
    if (queue == queued.end())
        return;
    int &running = inFlight[host];
    while (running < maxRequestsPerHost && !queue->isEmpty()) {
        const QUrl url = queue->takeFirst();
        ++running;
        pending[url].sent.start();
        send(url, url);
    }
    if (queue->isEmpty())
        queued.erase(queue);
}

// One hop of the tile's request; a redirect's hop takes the same place among
// the host's requests, and the time left of the first.
void TileFetcher::send(const QUrl &url, const QUrl &location)
{
    TileResponse::Headers fields{{"User-Agent", HttpTileSource::userAgent()},
                                 {"Accept", "image/png,image/*;q=0.8,*/*;q=0.5"}};
    if (location == url) {
        // A tile kept but stale, or one the server wants asked about on
        // every use: the server answers 304 without the body if it is
        // unchanged.
        const QNetworkCacheMetaData stored = cache->metaData(url);
        if (stored.isValid())
            fields.append(HttpCache::conditionalFields(stored.rawHeaders()));
    }
    PendingTile &tile = pending[url];
    tile.location = location;
    tile.exchange = client.get(
        location, fields, [this, url](const TileResponse &response) { answered(url, response); });
    const auto left = std::max<std::chrono::milliseconds>(
        0ms, tileTimeout - std::chrono::milliseconds(tile.sent.elapsed()));
    QTimer::singleShot(
        left, Qt::PreciseTimer, this,
        [this, url, exchange = tile.exchange, seconds = tileTimeout.count() / 1000.0] {
            giveUp(url, exchange, QStringLiteral("no whole answer within %1 s").arg(seconds));
        });
}

void TileFetcher::giveUp(const QUrl &url, quint64 exchange, const QString &reason)
{
    const auto found = pending.find(url);
    if (found == pending.end() || found->exchange != exchange)
        return;
    client.abort(exchange);
    PendingTile tile = std::move(*found);
    pending.erase(found);
    --inFlight[tile.host];
    trouble(tile.host).failed(reason, tile.waiters.size());
    const QString host = tile.host;
    complete(std::move(tile), {}, TileOutcome::Failed);
    startRequests(host);
}

TroubleLog &TileFetcher::trouble(const QString &host)
{
    auto found = troubles.find(host);
    if (found == troubles.end())
        found = troubles.emplace(host, TroubleLog(QStringLiteral("tile host ") + host)).first;
    return found->second;
}

QNetworkCacheMetaData TileFetcher::metaDataFor(const QUrl &url,
                                               const TileResponse::Headers &headers) const
{
    const HttpCache::Fields kept = HttpCache::keptFields(headers);
    QNetworkCacheMetaData metaData;
    metaData.setUrl(url);
    metaData.setRawHeaders(kept);
    metaData.setAttributes({{QNetworkRequest::HttpStatusCodeAttribute, 200}});
    metaData.setLastModified(HttpCache::httpDate(HttpCache::field(kept, "Last-Modified")));
    metaData.setExpirationDate(HttpCache::freshUntil(kept, QDateTime::currentDateTimeUtc()));
    metaData.setSaveToDisk(true);
    return metaData;
}

void TileFetcher::answered(const QUrl &url, const TileResponse &response)
{
    const auto found = pending.find(url);
    if (found == pending.end())
        return;
    PendingTile tile = std::move(*found);
    pending.erase(found);
    --inFlight[tile.host];
    tile.exchange = 0;

    QString reason;
    QByteArray body;
    QNetworkCacheMetaData kept;
    bool forget = false; // served, kept neither on disk nor in memory
    const int status = response.status;
    const QByteArray location = response.header("Location");
    // A 304 stands for the tile kept under its URL, if one is.
    const QNetworkCacheMetaData revalidated =
        status == 304 && tile.location == url ? cache->metaData(url) : QNetworkCacheMetaData();
    if (status == 0) {
        reason = response.failure;
        if (response.hostUnreachable)
            failQueued(tile.host, reason);
    } else if (status >= 300 && status < 400 && status != 304 && !location.isEmpty()) {
        const QUrl to = tile.location.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
        if (tile.hops < maxRedirects && redirectAllowed(url, to)) {
            ++tile.hops;
            pending.insert(url, std::move(tile));
            ++inFlight[hostOf(url)];
            send(url, to);
            return;
        }
        reason = tile.hops < maxRedirects
            ? QStringLiteral("a redirect to another host")
            : QStringLiteral("more than %1 redirects").arg(maxRedirects);
    } else if (revalidated.isValid()) {
        // Unchanged: the kept tile is fresh again, its fields updated by the
        // answer's (RFC 9111 4.3.4).
        kept = revalidated;
        const std::unique_ptr<QIODevice> device(cache->data(url));
        body = device ? device->read(maxTileBytes + 1) : QByteArray();
        const HttpCache::Fields merged =
            HttpCache::mergedAfter304(kept.rawHeaders(), response.headers);
        kept.setRawHeaders(merged);
        kept.setExpirationDate(HttpCache::freshUntil(merged, QDateTime::currentDateTimeUtc()));
        if (body.isEmpty() || body.size() > maxTileBytes) {
            reason = QStringLiteral("no image in at most %1 bytes").arg(maxTileBytes);
            cache->remove(url);
        } else if (merged.size() > TileClient::maxHeaderFields) {
            // A server that adds fields with every revalidation would have
            // the entry grow without end: this one is served and forgotten.
            cache->remove(url);
            kept = {};
            forget = true;
        } else {
            cache->updateMetaData(kept);
        }
    } else if (status >= 200 && status < 300) {
        body = response.body;
        if (body.isEmpty() || body.size() > maxTileBytes) {
            reason = QStringLiteral("no image in at most %1 bytes").arg(maxTileBytes);
            cache->remove(url);
        } else {
            kept = metaDataFor(url, response.headers);
            if (QIODevice *device = cache->prepare(kept)) {
                device->write(body);
                cache->insert(device);
            } else {
                // An older answer must not outlive one that may not be kept.
                cache->remove(url);
            }
        }
    } else {
        reason = QStringLiteral("HTTP %1").arg(status);
    }

    if (reason.isEmpty()) {
        Metrics::instance().observeTileFetch(tile.sent.nsecsElapsed() / 1e9);
        QDateTime expires;
        if (!forget && HttpCache::keptInMemory(kept.rawHeaders())) {
            const QNetworkCacheMetaData stored = cache->metaData(url);
            expires = stored.isValid() && stored.expirationDate().isValid()
                ? stored.expirationDate()
                : QDateTime::currentDateTimeUtc().addSecs(
                      std::chrono::duration_cast<std::chrono::seconds>(
                          TileDiskCache::minimumFreshness)
                          .count());
        }
        const QString host = tile.host;
        // Waits for its image on the pool with its place among the host's
        // requests given to the next.
        pending.insert(url, std::move(tile));
        decode(url, body, TileOutcome::Fetched, expires);
        startRequests(host);
        return;
    }
    trouble(tile.host).failed(reason, tile.waiters.size());
    const QString host = tile.host;
    complete(std::move(tile), {}, TileOutcome::Failed);
    startRequests(host);
}

// Decoding a tile takes a millisecond or two, a cold map of 289 tiles most
// of a second: done on the pool, beside the loop.
void TileFetcher::decode(const QUrl &url, const QByteArray &body, TileOutcome outcome,
                         const QDateTime &keepUntilUtc)
{
    decoders.start([this, url, body, outcome, keepUntilUtc] {
        const QImage image = decodeHttpTile(body);
        QMetaObject::invokeMethod(
            this, [=] { decoded(url, image, outcome, keepUntilUtc); }, Qt::QueuedConnection);
    });
}

void TileFetcher::decoded(const QUrl &url, const QImage &image, TileOutcome outcome,
                          const QDateTime &keepUntilUtc)
{
    const QString host = hostOf(url);
    if (image.isNull()) {
        // What the server sent was stored; the next map asks again.
        cache->remove(url);
    } else if (keepUntilUtc.isValid()) {
        keepInMemory(url, image, keepUntilUtc);
    }
    const auto found = pending.find(url);
    if (found == pending.end())
        return; // no map waits for it any more
    if (image.isNull() && outcome == TileOutcome::Disk) {
        // A broken entry on disk: the server is asked after all.
        queued[host].append(url);
        startRequests(host);
        return;
    }
    PendingTile tile = std::move(*found);
    pending.erase(found);
    if (outcome == TileOutcome::Fetched) {
        if (image.isNull()) {
            trouble(host).failed(
                QStringLiteral("not an image of at most %1 pixels a side").arg(maxTileSide),
                tile.waiters.size());
        } else {
            trouble(host).succeeded();
        }
    }
    complete(std::move(tile), image, image.isNull() ? TileOutcome::Failed : outcome);
}

// A host that cannot be reached fails the tiles queued for it at once: they
// would each meet the same error, and Qt 6.4 now and then leaves a request
// sent right after a failed host lookup without any answer until its
// timeout.
void TileFetcher::failQueued(const QString &host, const QString &reason)
{
    const QList<QUrl> waiting = queued.take(host);
    for (const QUrl &url : waiting) {
        const auto found = pending.find(url);
        if (found == pending.end())
            continue;
        PendingTile tile = std::move(*found);
        pending.erase(found);
        trouble(host).failed(reason, tile.waiters.size());
        complete(std::move(tile), {}, TileOutcome::Failed);
    }
}

void TileFetcher::complete(PendingTile tile, const QImage &image, TileOutcome outcome)
{
    for (const auto &[ticket, arrived] : tile.waiters) {
        tickets.remove(ticket);
        arrived(image, outcome);
    }
}

HttpTileSource::HttpTileSource(const QString &urlTemplate, const QString &attribution,
                               TileFetcher *fetcher, int maxZoom, QObject *parent)
    : TileSource(parent)
    , urlTemplate(urlTemplate)
    , attributionText(attribution)
    , deepestZoom(maxZoom)
    , tileTimeout(defaultTileTimeout)
    , mapDeadline(defaultMapDeadline)
    , fetcher(fetcher)
{
}

HttpTileSource::HttpTileSource(const QString &urlTemplate, const QString &attribution,
                               const QString &cacheDirectory, int maxZoom, QObject *parent)
    : HttpTileSource(urlTemplate, attribution, nullptr, maxZoom, parent)
{
    ownFetcher = std::make_unique<TileFetcher>(cacheDirectory);
    fetcher = ownFetcher.get();
}

HttpTileSource::~HttpTileSource()
{
    for (const Map &map : std::as_const(maps)) {
        for (quint64 ticket : map.tickets) {
            if (ticket)
                fetcher->cancel(ticket, false);
        }
    }
}

void HttpTileSource::setTileTimeout(std::chrono::milliseconds timeout)
{
    tileTimeout = timeout;
    fetcher->setTileTimeout(timeout);
}

QUrl HttpTileSource::tileUrl(const TileId &tile) const
{
    QString url = urlTemplate;
    url.replace(QLatin1String("{z}"), QString::number(tile.z))
        .replace(QLatin1String("{x}"), QString::number(tile.x))
        .replace(QLatin1String("{y}"), QString::number(tile.y));
    return QUrl(url, QUrl::StrictMode);
}

void HttpTileSource::fetch(const QList<TileId> &tiles, QObject *context, Done done)
{
    const quint64 mapId = nextMapId++;
    Map &map = maps[mapId];
    map.images.resize(tiles.size());
    map.tickets.fill(0, tiles.size());
    map.context = context ? context : this;
    map.done = std::move(done);

    for (int index = 0; index < tiles.size(); ++index) {
        const TileId &tile = tiles.at(index);
        // The server has nothing beyond its zoom range or outside the world.
        if (tile.z < 0 || tile.z > deepestZoom || tile.x < 0 || tile.y < 0 ||
            tile.x >= (qint64(1) << tile.z) || tile.y >= (qint64(1) << tile.z)) {
            Metrics::instance().countTile(TileOutcome::Failed);
            continue;
        }
        const QUrl url = tileUrl(tile);
        const QImage image = fetcher->memoryTile(url);
        if (!image.isNull()) {
            Metrics::instance().countTile(TileOutcome::Memory);
            map.images[index] = image;
            continue;
        }
        ++map.missing;
        map.tickets[index] =
            fetcher->request(url, [this, mapId, index](const QImage &image, TileOutcome outcome) {
                deliver(mapId, index, image, outcome);
            });
    }

    map.contextGone = connect(map.context, &QObject::destroyed, this, [this, mapId] {
        const auto found = maps.find(mapId);
        if (found != maps.end())
            found->context = nullptr;
        finishMap(mapId);
    });
    // Even a map whose tiles were all kept is handed over from the event
    // loop, never from within fetch(). Its tiles were all asked for now, so
    // that each tile's timeout ends at the same time.
    map.deadline = new QTimer(this);
    map.deadline->setSingleShot(true);
    map.deadline->setTimerType(Qt::PreciseTimer);
    connect(map.deadline, &QTimer::timeout, this, [this, mapId] { finishMap(mapId); });
    map.deadline->start(map.missing > 0 ? std::min(tileTimeout, mapDeadline) : 0ms);
}

void HttpTileSource::deliver(quint64 mapId, int index, const QImage &image, TileOutcome outcome)
{
    const auto found = maps.find(mapId);
    if (found == maps.end())
        return;
    found->tickets[index] = 0;
    found->images[index] = image;
    Metrics::instance().countTile(outcome);
    if (--found->missing == 0)
        finishMap(mapId);
}

void HttpTileSource::finishMap(quint64 mapId)
{
    const auto found = maps.find(mapId);
    if (found == maps.end())
        return;
    Map map = std::move(*found);
    maps.erase(found);
    // The tiles still to come are given up for this map.
    for (quint64 ticket : std::as_const(map.tickets)) {
        if (ticket) {
            fetcher->cancel(ticket, map.context != nullptr);
            Metrics::instance().countTile(TileOutcome::Failed);
        }
    }
    disconnect(map.contextGone);
    map.deadline->deleteLater();
    if (map.context)
        map.done(map.images);
}
