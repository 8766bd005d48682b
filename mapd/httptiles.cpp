#include "httptiles.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A tile that has not arrived after this long is given up: a tile is some
// tens of kilobytes, which even a slow link carries in a few seconds, and a
// tile server that has stalled should not hold the map up.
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
// A tile's body beyond this is abandoned: real tiles are far smaller, and a
// broken server must not fill the memory.
constexpr qint64 maxTileBytes = 2 * 1024 * 1024;
// Tiles come at 256 pixels, high-density ones at 512; anything larger than
// this is refused before decoding, so that a hostile image cannot make the
// service allocate gigabytes.
constexpr int maxTileSide = 1024;
constexpr int tileSize = 256;

QList<QByteArray> cacheDirectives(const QNetworkCacheMetaData &metaData)
{
    QList<QByteArray> directives;
    for (const auto &[name, value] : metaData.rawHeaders()) {
        if (name.compare("Cache-Control", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &directive : value.split(','))
            directives.append(directive.trimmed());
    }
    return directives;
}

bool hasDirective(const QList<QByteArray> &directives, const char *name)
{
    return std::any_of(directives.begin(), directives.end(), [name](const QByteArray &directive) {
        return directive.compare(name, Qt::CaseInsensitive) == 0 ||
            directive.startsWith(QByteArray(name) + '=');
    });
}

bool hasDirective(const QNetworkReply *reply, const char *name)
{
    QList<QByteArray> directives;
    for (const QByteArray &directive : reply->rawHeader("Cache-Control").split(','))
        directives.append(directive.trimmed());
    return hasDirective(directives, name);
}

QImage decodeTile(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxTileSide || size.height() > maxTileSide)
        return {};
    QImage image = reader.read();
    if (image.isNull())
        return image;
    if (image.size() != QSize(tileSize, tileSize))
        image = image.scaled(tileSize, tileSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Kept in the formats QPainter draws without converting, so that a warm
    // map costs no conversion.
    image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                            : QImage::Format_RGB32);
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
    if (hasDirective(cacheDirectives(metaData), "no-store"))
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

    // Qt revalidates an entry whose stored Cache-Control says must-revalidate
    // on every use, fresh or not, so the raised lifetime would mean nothing.
    // The directive only forbids serving a stale entry, and the entry is
    // fresh for those days: drop it from what is stored. no-cache is kept:
    // the server asks for a revalidation on every use, and Qt stores such a
    // reply and sends it If-None-Match each time, which costs the server a
    // 304 without a body.
    QNetworkCacheMetaData::RawHeaderList headers;
    for (const auto &[name, value] : metaData.rawHeaders()) {
        if (name.compare("Cache-Control", Qt::CaseInsensitive) != 0) {
            headers.append({name, value});
            continue;
        }
        QList<QByteArray> kept;
        for (const QByteArray &directive : value.split(',')) {
            if (directive.trimmed().compare("must-revalidate", Qt::CaseInsensitive) != 0)
                kept.append(directive.trimmed());
        }
        if (!kept.isEmpty())
            headers.append({name, kept.join(", ")});
    }
    metaData.setRawHeaders(headers);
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

HttpTileSource::HttpTileSource(const QString &urlTemplate, const QString &attribution,
                               const QString &cacheDirectory, QObject *parent)
    : TileSource(parent)
    , urlTemplate(urlTemplate)
    , attributionText(attribution)
    , tileTimeout(defaultTileTimeout)
    , mapDeadline(defaultMapDeadline)
    , clock([] { return QDateTime::currentDateTimeUtc(); })
    , cache(new TileDiskCache)
{
    cache->setCacheDirectory(cacheDirectory);
    cache->setMaximumCacheSize(diskCacheBytes);
    network.setCache(cache);
    memory.setMaxCost(memoryCacheKiB);
}

HttpTileSource::~HttpTileSource()
{
    // The replies would otherwise finish into a half-destroyed source.
    for (const PendingTile &tile : std::as_const(pending)) {
        if (tile.reply) {
            tile.reply->disconnect(this);
            delete tile.reply;
        }
    }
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
    map.tiles = tiles;
    map.images.resize(tiles.size());
    map.context = context ? context : this;
    map.done = std::move(done);

    QSet<QString> hosts;
    for (int index = 0; index < tiles.size(); ++index) {
        const TileId &tile = tiles.at(index);
        if (const QImage *image = memoryTile(tile)) {
            map.images[index] = *image;
            continue;
        }
        ++map.missing;
        auto found = pending.find(tile);
        if (found == pending.end()) {
            const QString host = hostOf(tileUrl(tile));
            found = pending.insert(tile, PendingTile{host, {}, nullptr});
            queued[host].append(tile);
            hosts.insert(host);
        }
        found->waiters.append({mapId, index});
    }

    map.contextGone = connect(map.context, &QObject::destroyed, this, [this, mapId] {
        const auto found = maps.find(mapId);
        if (found != maps.end())
            found->context = nullptr;
        finishMap(mapId);
    });
    // Even a map whose tiles were all in memory is handed over from the
    // event loop, never from within fetch().
    map.deadline = new QTimer(this);
    map.deadline->setSingleShot(true);
    connect(map.deadline, &QTimer::timeout, this, [this, mapId] { finishMap(mapId); });
    map.deadline->start(map.missing > 0 ? mapDeadline : 0ms);

    for (const QString &host : std::as_const(hosts))
        startRequests(host);
}

void HttpTileSource::startRequests(const QString &host)
{
    auto queue = queued.find(host);
    if (queue == queued.end())
        return;
    int &running = inFlight[host];
    while (running < maxRequestsPerHost && !queue->isEmpty()) {
        const TileId tile = queue->takeFirst();
        QNetworkRequest request(tileUrl(tile));
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
        QNetworkReply *reply = network.get(request);
        pending[tile].reply = reply;
        ++running;
        connect(reply, &QNetworkReply::finished, this,
                [this, tile, reply] { tileFinished(tile, reply); });
        connect(reply, &QNetworkReply::readyRead, reply, [reply] {
            if (reply->bytesAvailable() > maxTileBytes)
                reply->abort();
        });
        QTimer::singleShot(tileTimeout, reply, [reply] { reply->abort(); });
    }
    if (queue->isEmpty())
        queued.erase(queue);
}

void HttpTileSource::tileFinished(const TileId &tile, QNetworkReply *reply)
{
    reply->deleteLater();
    const auto found = pending.find(tile);
    Q_ASSERT(found != pending.end() && found->reply == reply);
    const PendingTile done = std::move(*found);
    pending.erase(found);
    --inFlight[done.host];

    QImage image;
    if (reply->error() != QNetworkReply::NoError) {
        qWarning("meridane-mapd: tile %s: %s", qPrintable(reply->request().url().toString()),
                 qPrintable(reply->errorString()));
    } else {
        const QByteArray body = reply->read(maxTileBytes + 1);
        if (body.size() <= maxTileBytes)
            image = decodeTile(body);
        if (image.isNull()) {
            qWarning("meridane-mapd: tile %s: not an image of at most %d pixels a side in %lld "
                     "bytes",
                     qPrintable(reply->request().url().toString()), maxTileSide, maxTileBytes);
            // Qt has stored what the server sent; the next map asks again.
            cache->remove(reply->request().url());
        }
    }

    if (!image.isNull() && !hasDirective(reply, "no-store") && !hasDirective(reply, "no-cache")) {
        // In memory as long as on disk: a tile first found in the disk cache
        // is no fresher for having been read again.
        qint64 fresh =
            std::chrono::duration_cast<std::chrono::seconds>(TileDiskCache::minimumFreshness)
                .count();
        const QNetworkCacheMetaData stored = cache->metaData(reply->request().url());
        if (stored.isValid() && stored.expirationDate().isValid())
            fresh = QDateTime::currentDateTimeUtc().secsTo(stored.expirationDate());
        if (fresh > 0) {
            memory.insert(tile, new MemoryTile{image, clock().addSecs(fresh)},
                          std::max<qsizetype>(1, image.sizeInBytes() / 1024));
        }
    }

    for (const Waiter &waiter : done.waiters)
        deliver(waiter.map, waiter.index, image);
    startRequests(done.host);
}

void HttpTileSource::deliver(quint64 mapId, int index, const QImage &image)
{
    const auto found = maps.find(mapId);
    if (found == maps.end())
        return;
    found->images[index] = image;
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
    forgetWaiters(mapId, map);
    disconnect(map.contextGone);
    map.deadline->deleteLater();
    if (map.context)
        map.done(map.images);
}

// A map that is done with tiles still to come (its deadline passed, or its
// client went away) no longer waits for them; a tile no map waits for any
// more is not fetched.
void HttpTileSource::forgetWaiters(quint64 mapId, const Map &map)
{
    if (map.missing == 0)
        return;
    for (const TileId &tile : map.tiles) {
        const auto found = pending.find(tile);
        if (found == pending.end())
            continue;
        found->waiters.removeIf([mapId](const Waiter &waiter) { return waiter.map == mapId; });
        if (found->waiters.isEmpty() && !found->reply) {
            const auto queue = queued.find(found->host);
            if (queue != queued.end()) {
                queue->removeOne(tile);
                if (queue->isEmpty())
                    queued.erase(queue);
            }
            pending.erase(found);
        }
    }
}

const QImage *HttpTileSource::memoryTile(const TileId &tile)
{
    const MemoryTile *kept = memory.object(tile);
    if (!kept)
        return nullptr;
    if (kept->expires <= clock()) {
        memory.remove(tile);
        return nullptr;
    }
    return &kept->image;
}
