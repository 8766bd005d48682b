/*
 * Serves map tiles from an MBTiles file through Qt's SQLite driver. Opening checks the file, reads
 * its metadata and prepares one query, which every later lookup reuses. A fetch reads the stored
 * bytes on the calling thread, decodes them on a pool of threads and delivers the images through
 * the event loop of the source's own thread. The database is therefore never touched by the pool,
 * and destruction waits for the pool before it takes the connection down.
 */
#include "mbtiles.h"

#include <QFileInfo>
#include <QPointer>
#include <QSqlError>
#include <QTextDocumentFragment>

namespace {

// MBTiles keeps zoom levels up to this; beyond it the row arithmetic would
// overflow an int.
constexpr int deepestStoredZoom = 30;

} // namespace

MBTilesSource::MBTilesSource(const QString &connectionName)
    : connectionName(connectionName)
{
}

MBTilesSource::~MBTilesSource()
{
    // Running decoders still post to this object, so they must end before any of it goes. Answers
    // already queued for it are dropped by Qt, and their done is not called.
    decoders.waitForDone();
    select.reset();
    {
        // Qt wants no query or QSqlDatabase copy left when a connection is removed: hence the
        // reset above and this scope, which ends the copy first.
        QSqlDatabase database = QSqlDatabase::database(connectionName, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

std::unique_ptr<MBTilesSource> MBTilesSource::open(const QString &path, QString *error)
{
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable()) {
        *error = QStringLiteral("%1: not a readable file").arg(path);
        return nullptr;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *error = QStringLiteral("Qt's SQLite driver is not installed (Debian: libqt6sql6-sqlite)");
        return nullptr;
    }

    static int opened = 0;
    const QString name = QStringLiteral("mbtiles-%1").arg(++opened);
    // Declared before the database handle and the queries, so that on an early return they are
    // destroyed first and the source's destructor can remove the connection.
    std::unique_ptr<MBTilesSource> source(new MBTilesSource(name));
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    database.setDatabaseName(path);
    // Read-only: the service never changes the file, and SQLite must not
    // create one where the path names none.
    database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!database.open()) {
        *error = QStringLiteral("%1: %2").arg(path, database.lastError().text());
        return nullptr;
    }

    // Stays empty when the metadata cannot be read or names no format; the file is then still
    // accepted.
    QString format;
    QSqlQuery metadata(database);
    if (metadata.exec(QStringLiteral("SELECT name, value FROM metadata"))) {
        while (metadata.next()) {
            const QString key = metadata.value(0).toString();
            if (key == QLatin1String("attribution")) {
                // MBTiles allows HTML here; the map carries plain text.
                source->tilesAttribution =
                    QTextDocumentFragment::fromHtml(metadata.value(1).toString())
                        .toPlainText()
                        .simplified();
            } else if (key == QLatin1String("format")) {
                format = metadata.value(1).toString().toLower();
            }
        }
    }
    if (format == QLatin1String("pbf")) {
        *error = QStringLiteral("%1 holds vector tiles; meridane-mapd draws raster tiles "
                                "(png, jpg, webp)")
                     .arg(path);
        return nullptr;
    }

    // Proves that tiles can be queried; an empty table passes, since no row is asked for.
    QSqlQuery check(database);
    if (!check.exec(QStringLiteral("SELECT 1 FROM tiles LIMIT 1"))) {
        *error = QStringLiteral("%1: not an MBTiles file (%2)").arg(path, check.lastError().text());
        return nullptr;
    }
    source->select = std::make_unique<QSqlQuery>(database);
    if (!source->select->prepare(
            QStringLiteral("SELECT tile_data FROM tiles WHERE zoom_level = ? AND tile_column = ? "
                           "AND tile_row = ?"))) {
        *error = QStringLiteral("%1: not an MBTiles file (%2)")
                     .arg(path, source->select->lastError().text());
        return nullptr;
    }
    return source;
}

QByteArray MBTilesSource::tileData(const TileId &tile)
{
    if (tile.z < 0 || tile.z > deepestStoredZoom)
        return {};
    const int side = 1 << tile.z;
    if (tile.x < 0 || tile.x >= side || tile.y < 0 || tile.y >= side)
        return {};
    select->bindValue(0, tile.z);
    select->bindValue(1, tile.x);
    // MBTiles counts rows from the south, TileId from the north: at zoom 3, with 8 rows, y = 2 is
    // stored as row 5.
    select->bindValue(2, side - 1 - tile.y);
    QByteArray data;
    if (select->exec() && select->next())
        data = select->value(0).toByteArray();
    // Ends the read but keeps the statement prepared for the next tile.
    select->finish();
    return data;
}

void MBTilesSource::fetch(const QList<TileId> &tiles, QObject *context, Done done)
{
    // SQLite on a local file answers within microseconds, on this thread;
    // the images are decoded on the pool and handed back through the loop.
    struct Request {
        QPointer<QObject> context;
        Done done;
        QList<QByteArray> data;
    };
    auto request = std::make_shared<Request>();
    request->context = context;
    request->done = std::move(done);
    for (const TileId &tile : tiles)
        request->data.append(tileData(tile));
    // The request travels on to the loop, so that it ends there.
    decoders.start([this, request]() mutable {
        QList<QImage> images;
        for (const QByteArray &data : std::as_const(request->data)) {
            QImage image = data.isEmpty() ? QImage() : QImage::fromData(data);
            // The formats QPainter draws from without converting.
            if (!image.isNull())
                image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                        : QImage::Format_RGB32);
            // A missing or undecodable tile adds a null image, so images keep the order and number
            // of the tiles asked for.
            images.append(image);
        }
        QMetaObject::invokeMethod(
            this,
            [request = std::move(request), images] {
                // Tested only here, on the source's thread, because the context may have been
                // destroyed while the pool was decoding.
                if (request->context)
                    request->done(images);
            },
            Qt::QueuedConnection);
    });
}
