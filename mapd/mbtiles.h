#pragma once

#include "tilesource.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThreadPool>

#include <memory>

// Tiles from an MBTiles file: an SQLite database whose `tiles` table holds
// one encoded image per zoom_level, tile_column and tile_row, the rows
// counted from the south as in TMS.
class MBTilesSource : public TileSource {
    Q_OBJECT

public:
    ~MBTilesSource() override;

    // The file opened read-only, or null and the reason in *error.
    static std::unique_ptr<MBTilesSource> open(const QString &path, QString *error);

    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override;
    QString attribution() const override { return tilesAttribution; }

    // The tile as stored, null when the file has none.
    QByteArray tileData(const TileId &tile);

private:
    explicit MBTilesSource(const QString &connectionName);

    QString connectionName;
    std::unique_ptr<QSqlQuery> select;
    QString tilesAttribution;
    // Decoding a tile takes a millisecond or two: done here, beside the
    // loop, so that a large cold map does not stall every other client.
    QThreadPool decoders;
};
