#pragma once

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

struct VectorTile;

// Web Mercator tiles are 256 pixels square.
constexpr int tileSize = 256;

// One 256-pixel Web Mercator tile in the XYZ scheme of OpenStreetMap and
// Google: y counts down from the north, x and y lie in 0 .. 2^z - 1.
struct TileId {
    int z = 0;
    int x = 0;
    int y = 0;
    friend bool operator==(const TileId &a, const TileId &b)
    {
        return a.z == b.z && a.x == b.x && a.y == b.y;
    }
};

inline size_t qHash(const TileId &tile, size_t seed = 0)
{
    return qHashMulti(seed, tile.z, tile.x, tile.y);
}

// One tile as the service holds it: an image from a raster source, or the
// decoded features of a vector source; null where it could not be had.
struct Tile {
    Tile() = default;
    Tile(const QImage &image)
        : image(image)
    {
    }
    Tile(std::shared_ptr<const VectorTile> features)
        : features(std::move(features))
    {
    }

    QImage image;
    std::shared_ptr<const VectorTile> features;

    bool isNull() const { return image.isNull() && !features; }
    // The memory it holds, for the tile cache's bound.
    qint64 costBytes() const;
};

// Where the map's tiles come from: an MBTiles file or a tile server. A map
// asks for all of its tiles at once and is drawn when they are all in.
class TileSource : public QObject {
    Q_OBJECT

public:
    // One image for each asked tile, in the order asked; a null image where
    // the tile could not be had.
    using Done = std::function<void(const QList<QImage> &tiles)>;
    // The same for tiles of either kind.
    using TilesDone = std::function<void(const QList<Tile> &tiles)>;

    using QObject::QObject;

    // Calls done exactly once, never before fetch() has returned, and not
    // at all once context is destroyed (the client that wanted the map has
    // gone).
    virtual void fetch(const QList<TileId> &tiles, QObject *context, Done done) = 0;
    // As fetch(), for tiles of either kind: a vector source's features, a
    // raster source's images (by default, fetch()'s).
    virtual void fetchTiles(const QList<TileId> &tiles, QObject *context, TilesDone done)
    {
        fetch(tiles, context, [done = std::move(done)](const QList<QImage> &images) {
            done(QList<Tile>(images.begin(), images.end()));
        });
    }
    // True where the tiles are vector tiles, drawn by the service itself.
    virtual bool holdsVectorTiles() const { return false; }

    // The text the map must carry at its bottom right, such as
    // "© OpenStreetMap contributors".
    virtual QString attribution() const = 0;

    // The deepest zoom the source has tiles for; the map is drawn from
    // these, upscaled, beyond it, and no deeper tile is asked for. 19, the
    // deepest of OpenStreetMap's standard tiles and of most tile servers,
    // unless a source knows better.
    virtual int maxZoom() const { return 19; }

    // Until when a tile that was just had stays fresh, as the source counts
    // it; invalid where the source's tiles do not age (a file's).
    virtual QDateTime freshUntil(const TileId &tile) const
    {
        Q_UNUSED(tile);
        return {};
    }
};

// A fetchTiles() callback that hands done the tiles' images, in the same
// order: fetch() for a source (or cache) whose own way is fetchTiles().
inline TileSource::TilesDone imagesOf(TileSource::Done done)
{
    return [done = std::move(done)](const QList<Tile> &arrivals) {
        QList<QImage> images;
        images.reserve(arrivals.size());
        for (const Tile &tile : arrivals)
            images.append(tile.image);
        done(images);
    };
}
