/*
 * Serves map tiles from an SQLite file through one connection that lives on a lookup thread, since
 * a Qt database connection may only be used on the thread that made it. A fetch posts its tile
 * list there, the bytes found go on to a thread pool to be decoded, and the results return through
 * the source's event loop. Queries are bounded in time by a progress handler that reads one shared
 * deadline, so each piece of work sets that deadline before it queries. Opening must succeed
 * before a lookup, as it prepares the statement the lookups reuse.
 */
#include "tiles/mbtiles.h"

#include "base/metrics.h"
#include "tiles/tileimage.h"
#include "tiles/tiletrouble.h"
#include "tiles/vectortile.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextDocumentFragment>

#include <sqlite3.h>

#include <atomic>

namespace {

// MBTiles keeps zoom levels up to this; beyond it the row arithmetic would
// overflow an int.
constexpr int deepestStoredZoom = 30;
// SQLite calls the progress handler after this many of its virtual machine's
// steps: some microseconds of work, so that a bound is kept to well within a
// millisecond.
constexpr int progressSteps = 1000;

// A nonzero return makes SQLite interrupt the running query, which then fails like any other
// failed query; callers tell the two apart by looking at the deadline.
int pastDeadline(void *deadline)
{
    return static_cast<const QDeadlineTimer *>(deadline)->hasExpired() ? 1 : 0;
}

} // namespace

// Made, used and destroyed on the lookup thread. The progress handler holds a pointer to deadline,
// so this object must outlive the open connection; the destructor closes the connection before the
// members go.
struct MBTilesSource::Lookups {
    QString connectionName;
    std::unique_ptr<QSqlQuery> select;
    // Read by SQLite's progress handler, on this thread, during each query.
    QDeadlineTimer deadline;
    TroubleLog trouble;

    explicit Lookups(const QString &path)
        : trouble(QStringLiteral("MBTiles ") + path)
    {
    }
    ~Lookups()
    {
        // The statement must go before its connection is removed. It is still null if opening
        // failed before preparing it.
        select.reset();
        {
            // The inner scope drops this handle before removeDatabase(), which otherwise finds the
            // connection still in use. Passing false keeps database() from opening a connection
            // that is closed.
            QSqlDatabase database = QSqlDatabase::database(connectionName, false);
            database.close();
        }
        QSqlDatabase::removeDatabase(connectionName);
    }
};

MBTilesSource::MBTilesSource()
{
    // Functors invoked on lookupContext now run on the lookup thread, one at a time, in the order
    // they were posted.
    lookupContext.moveToThread(&lookupThread);
    lookupThread.setObjectName(QStringLiteral("MBTiles lookups"));
    lookupThread.start();
}

MBTilesSource::~MBTilesSource()
{
    // The lookups already sent finish first, in order; then the connection
    // closes on the thread that opened it.
    QMetaObject::invokeMethod(
        &lookupContext, [this] { lookups.reset(); }, Qt::BlockingQueuedConnection);
    // The pool is drained only after the lookup thread has ended, because functors on that thread
    // are what start decoding tasks, and those tasks use this object.
    lookupThread.quit();
    lookupThread.wait();
    decoders.waitForDone();
}

// Blocks until the file has been checked. On failure it returns null and writes the reason through
// error, which must not be null.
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
    std::unique_ptr<MBTilesSource> source(new MBTilesSource);
    QString failure;
    // The blocking call is what makes it valid to capture these locals by reference.
    QMetaObject::invokeMethod(
        &source->lookupContext,
        [&source, &failure, &path] { failure = source->openOnLookupThread(path); },
        Qt::BlockingQueuedConnection);
    if (!failure.isEmpty()) {
        *error = failure;
        // Destroying the source here also closes a half-opened connection, on the lookup thread.
        return nullptr;
    }
    return source;
}

QString MBTilesSource::openOnLookupThread(const QString &path)
{
    // Connection names are shared by the whole process, and each source opens on its own thread,
    // so the counter is atomic and gives each connection a distinct name.
    static std::atomic<int> opened = 0;
    lookups = std::make_unique<Lookups>(path);
    lookups->connectionName = QStringLiteral("mbtiles-%1").arg(++opened);
    QSqlDatabase database =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), lookups->connectionName);
    database.setDatabaseName(path);
    // Read-only: the service never changes the file, and SQLite must not
    // create one where the path names none.
    database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!database.open())
        return QStringLiteral("%1: %2").arg(path, database.lastError().text());

    // The cast below is valid only if the variant really holds an sqlite3 pointer, hence the check
    // of its type name.
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return QStringLiteral("%1: Qt's SQLite driver gives no handle to bound its lookups")
            .arg(path);
    sqlite3_progress_handler(*static_cast<sqlite3 *const *>(handle.constData()), progressSteps,
                             pastDeadline, &lookups->deadline);
    // One deadline covers all the queries of opening together, not each of them.
    lookups->deadline.setRemainingTime(std::chrono::milliseconds(openTimeBound).count());
    const QString tooSlow =
        QStringLiteral("%1: reading the file took over %2 s")
            .arg(path)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(openTimeBound).count());

    QString format;
    int statedMaxZoom = -1;
    QSqlQuery metadata(database);
    // A file without a readable metadata table is still accepted; the values then keep their
    // defaults.
    if (metadata.exec(QStringLiteral("SELECT name, value FROM metadata"))) {
        while (metadata.next()) {
            const QString key = metadata.value(0).toString();
            if (key == QLatin1String("attribution")) {
                // MBTiles allows HTML here; the map carries plain text.
                tilesAttribution = QTextDocumentFragment::fromHtml(metadata.value(1).toString())
                                       .toPlainText()
                                       .simplified();
            } else if (key == QLatin1String("format")) {
                format = metadata.value(1).toString().toLower();
            } else if (key == QLatin1String("maxzoom")) {
                bool ok = false;
                const int zoom = metadata.value(1).toString().trimmed().toInt(&ok);
                // A value of 14 is taken; 31 or abc leaves -1, so the depth is read from the tiles
                // instead.
                if (ok && zoom >= 0 && zoom <= deepestStoredZoom)
                    statedMaxZoom = zoom;
            }
        }
    }
    // An interrupted read ends the loop just as the last row does, so the deadline tells whether
    // the metadata is complete.
    if (lookups->deadline.hasExpired())
        return tooSlow;
    if (format == QLatin1String("pbf")) {
        vectorTiles = true;
        // The schema's data is OpenStreetMap's, whose licence asks for this.
        if (tilesAttribution.isEmpty())
            tilesAttribution = QStringLiteral("© OpenStreetMap contributors");
    }

    QSqlQuery check(database);
    // SQLite may open a file that is no database without complaint, and only the first query shows
    // it. An empty tiles table passes.
    if (!check.exec(QStringLiteral("SELECT 1 FROM tiles LIMIT 1"))) {
        return lookups->deadline.hasExpired()
            ? tooSlow
            : QStringLiteral("%1: not an MBTiles file (%2)").arg(path, check.lastError().text());
    }
    if (statedMaxZoom >= 0) {
        deepestZoom = statedMaxZoom;
    } else {
        QSqlQuery deepest(database);
        if (!deepest.exec(QStringLiteral("SELECT MAX(zoom_level) FROM tiles")) || !deepest.next())
            return lookups->deadline.hasExpired() ? tooSlow
                                                  : QStringLiteral("%1: not an MBTiles file (%2)")
                                                        .arg(path, deepest.lastError().text());
        // An empty table gives NULL, which becomes 0; a stored level of 35 becomes 30.
        deepestZoom = std::clamp(deepest.value(0).toInt(), 0, deepestStoredZoom);
    }

    lookups->select = std::make_unique<QSqlQuery>(database);
    if (!lookups->select->prepare(
            QStringLiteral("SELECT tile_data FROM tiles WHERE zoom_level = ? AND tile_column = ? "
                           "AND tile_row = ?"))) {
        return QStringLiteral("%1: not an MBTiles file (%2)")
            .arg(path, lookups->select->lastError().text());
    }
    return {};
}

// Blocks the caller until the lookup is done. The result is empty for a tile that is absent, out
// of range or not read in time.
QByteArray MBTilesSource::tileData(const TileId &tile)
{
    QByteArray data;
    QMetaObject::invokeMethod(
        &lookupContext,
        [this, &tile, &data] {
            QDeadlineTimer bound(std::chrono::milliseconds(lookupTimeBound).count());
            lookups->deadline = bound;
            // Checked before the shift: at zoom 30 side is 1073741824, which still fits an int.
            if (tile.z < 0 || tile.z > deepestStoredZoom)
                return;
            const int side = 1 << tile.z;
            if (tile.x < 0 || tile.x >= side || tile.y < 0 || tile.y >= side)
                return;
            QSqlQuery &select = *lookups->select;
            select.bindValue(0, tile.z);
            select.bindValue(1, tile.x);
            // MBTiles counts rows from the south, while y counts from the north: at zoom 2, side
            // is 4, so y 0 is row 3 and y 3 is row 0.
            select.bindValue(2, side - 1 - tile.y);
            if (select.exec() && select.next())
                data = select.value(0).toByteArray();
            // A tile that arrived counts as a success even if the bound has since passed; a quick
            // miss counts as neither.
            if (bound.hasExpired() && data.isEmpty()) {
                lookups->trouble.failed(
                    QStringLiteral("a lookup ran past its bound of %1 ms")
                        .arg(std::chrono::milliseconds(lookupTimeBound).count()));
            } else if (!data.isEmpty()) {
                lookups->trouble.succeeded();
            }
            // Resets the statement for the next lookup, so that it holds no read lock on the file
            // meanwhile.
            select.finish();
        },
        QThread::currentThread() == &lookupThread ? Qt::DirectConnection
                                                  : Qt::BlockingQueuedConnection);
    return data;
}

void MBTilesSource::fetch(const QList<TileId> &tiles, QObject *context, Done done)
{
    fetchTiles(tiles, context, imagesOf(std::move(done)));
}

// Returns at once. done later receives one entry per tile asked for, in the same order, on this
// object's thread.
void MBTilesSource::fetchTiles(const QList<TileId> &tiles, QObject *context, TilesDone done)
{
    // Looked up on the lookup thread, decoded on the pool, handed back
    // through the loop.
    struct Request {
        QPointer<QObject> context;
        TilesDone done;
        QList<QByteArray> data;
    };
    auto request = std::make_shared<Request>();
    request->context = context;
    request->done = std::move(done);
    const bool vector = vectorTiles;
    QMetaObject::invokeMethod(&lookupContext, [this, request, tiles, vector]() mutable {
        // The budget is for the whole list. Once it is spent, the remaining tiles get empty data
        // without a query, which keeps the list aligned; a lookup begun just before the end still
        // runs to its own bound.
        const QDeadlineTimer budget(std::chrono::milliseconds(fetchTimeBound).count());
        for (const TileId &tile : tiles)
            request->data.append(budget.hasExpired() ? QByteArray() : tileData(tile));
        decoders.start([this, request = std::move(request), vector]() mutable {
            QList<Tile> decoded;
            for (const QByteArray &data : std::as_const(request->data)) {
                Tile tile;
                if (!data.isEmpty()) {
                    if (vector)
                        tile = Tile(decodeVectorTile(data));
                    else
                        tile = Tile(decodeTile(data));
                }
                // An absent tile, one past the budget and one that does not decode all count as
                // failed.
                Metrics::instance().countTile(tile.isNull() ? TileOutcome::Failed
                                                            : TileOutcome::Disk);
                decoded.append(tile);
            }
            // The request travels on to the loop, so that it ends there.
            QMetaObject::invokeMethod(
                this,
                [request = std::move(request), decoded] {
                    // Checked on the loop, just before the call, since the context may have been
                    // destroyed during the lookups or the decoding; done is then dropped.
                    if (request->context)
                        request->done(decoded);
                },
                Qt::QueuedConnection);
        });
    });
}
