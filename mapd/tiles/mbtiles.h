#pragma once

#include "tiles/tilesource.h"

#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <memory>

// Tiles from an MBTiles file: an SQLite database whose `tiles` table holds
// one encoded image per zoom_level, tile_column and tile_row, the rows
// counted from the south as in TMS; or, where its metadata's format is
// pbf, one vector tile (gzip-compressed or not) per place, decoded into
// features. The lookups run on a thread of their own
// with its own connection (Qt's connections belong to the thread that opened
// them), each within a time bound, so that a file whose `tiles` is a slow
// view fails its tiles instead of stalling the service.
class MBTilesSource : public TileSource {
    Q_OBJECT

public:
    // One lookup through an index takes microseconds, a few milliseconds
    // from a cold disk; a lookup still running after this scans the table.
    static constexpr auto lookupTimeBound = std::chrono::milliseconds(250);
    // All the lookups of one map: the largest map has 289 tiles, which a
    // slow file would otherwise hold for over a minute.
    static constexpr auto fetchTimeBound = std::chrono::seconds(2);
    // The checks at start, the deepest zoom among them, which without an
    // index reads the whole table.
    static constexpr auto openTimeBound = std::chrono::seconds(20);

    ~MBTilesSource() override;

    // The file opened read-only, or null and the reason in *error.
    static std::unique_ptr<MBTilesSource> open(const QString &path, QString *error);

    // A vector file's tiles come as null images here: they are drawn from
    // fetchTiles()' features.
    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override;
    void fetchTiles(const QList<TileId> &tiles, QObject *context, TilesDone done) override;
    bool holdsVectorTiles() const override { return vectorTiles; }
    // The metadata's attribution; for a vector file without one (tilemaker
    // writes none) its data's, OpenStreetMap's.
    QString attribution() const override { return tilesAttribution; }
    // The metadata's maxzoom, else the deepest zoom_level in the file.
    int maxZoom() const override { return deepestZoom; }

    // The tile as stored, null when the file has none or the lookup ran past
    // its bound; waits for the lookup thread.
    QByteArray tileData(const TileId &tile);

private:
    struct Lookups;

    MBTilesSource();
    QString openOnLookupThread(const QString &path);

    QString tilesAttribution;
    int deepestZoom = 0;
    bool vectorTiles = false;
    QThread lookupThread;
    // Lives on lookupThread: the context of the work sent there.
    QObject lookupContext;
    // Touched only on lookupThread.
    std::unique_ptr<Lookups> lookups;
    // Decoding a tile takes a millisecond or two (a dense vector tile up to
    // ten): done here, beside the
    // loop and the lookups, so that a large cold map stalls neither.
    QThreadPool decoders;
};
