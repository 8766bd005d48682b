/*
 * Makes what map tests draw from and the means to judge the drawing: tiles whose pixels follow
 * from their id, MBTiles files of them, a tile source that can hold its answers, and vector tiles
 * an outside script makes from .osm files. drawVectorQuery() takes a query through parsing, view,
 * tile fetch and drawing, and the map it returns turns coordinates into pixels of that same view.
 * parse(), decodedTilesOf() and styleColour() end the test with qFatal where they have no result
 * to give.
 */
#include "mapdtestsupport.h"

#include "render/vectorstyle.h"
#include "tiles/mbtiles.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <optional>

#include <zlib.h>

// Tile 12/2200/1343 gets red 152, green 63 and blue 160. Red and green repeat every 256 tiles, so
// tiles near each other on one zoom differ, and blue tells the zooms apart.
QRgb tileColour(const TileId &tile)
{
    return qRgb(tile.x & 0xff, tile.y & 0xff, 40 + tile.z * 10);
}

QImage tileImage(const TileId &tile)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(tileColour(tile));
    return image;
}

// Noise hardly compresses, so these tiles make large PNGs. The seed comes from the id alone, so a
// tile looks the same in each run; up to zoom 13, x and y fit in 13 bits and no two tiles share a
// seed.
QImage noiseTileImage(const TileId &tile)
{
    QImage image(256, 256, QImage::Format_RGB32);
    QRandomGenerator random(quint32(tile.z) << 26 ^ quint32(tile.x) << 13 ^ quint32(tile.y));
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        random.fillRange(row, image.width());
        // RGB32 wants its unused byte at 0xff.
        for (int x = 0; x < image.width(); ++x)
            row[x] |= 0xff000000;
    }
    return image;
}

// Web Mercator in pixels, the origin at the north-west corner and y growing southwards. At zoom 1
// the world is 512 pixels wide, so latitude 0, longitude 0 lies at (256, 256).
QPointF worldPoint(double latitude, double longitude, int zoom)
{
    const double side = 256.0 * double(1 << zoom);
    const double phi = latitude * M_PI / 180;
    return QPointF((longitude + 180) / 360 * side,
                   (1 - std::asinh(std::tan(phi)) / M_PI) / 2 * side);
}

TileId tileAt(double latitude, double longitude, int zoom)
{
    const QPointF p = worldPoint(latitude, longitude, zoom);
    // Longitude 180 falls on the right edge and gives column 2^zoom, one past the last.
    return TileId{zoom, int(p.x() / 256), int(p.y() / 256)};
}

// A square of 2 * radius + 1 tiles a side, row by row from the north-west: radius 1 gives nine.
// Ids are neither wrapped nor clamped, so near the edge of the world some lie outside the grid.
QList<TileId> tilesAround(double latitude, double longitude, int zoom, int radius)
{
    const TileId centre = tileAt(latitude, longitude, zoom);
    QList<TileId> tiles;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx)
            tiles.append(TileId{zoom, centre.x + dx, centre.y + dy});
    }
    return tiles;
}

// Each zoom has four times the tiles of the one before: deepestZoom 2 gives 1 + 4 + 16 = 21.
QList<TileId> worldTiles(int deepestZoom)
{
    QList<TileId> tiles;
    for (int z = 0; z <= deepestZoom; ++z) {
        for (int x = 0; x < (1 << z); ++x) {
            for (int y = 0; y < (1 << z); ++y)
                tiles.append(TileId{z, x, y});
        }
    }
    return tiles;
}

// Once a step fails, ok stays false and the remaining statements are skipped. A file that already
// holds these tables fails at CREATE TABLE, so path should name a new one. The tiles are saved as
// PNG whatever format says; that text goes only into the metadata.
bool writeMBTiles(const QString &path, const QList<TileId> &tiles, const QString &attribution,
                  const QString &format, QImage (*image)(const TileId &))
{
    static int written = 0;
    const QString name = QStringLiteral("writeMBTiles-%1").arg(++written);
    bool ok = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        database.setDatabaseName(path);
        if (database.open()) {
            QSqlQuery query(database);
            ok = query.exec(QStringLiteral("CREATE TABLE metadata (name TEXT, value TEXT)")) &&
                query.exec(QStringLiteral("CREATE TABLE tiles (zoom_level INTEGER, "
                                          "tile_column INTEGER, tile_row INTEGER, "
                                          "tile_data BLOB)")) &&
                query.prepare(QStringLiteral("INSERT INTO metadata VALUES (?, ?)"));
            const QList<std::pair<QString, QString>> metadata{
                {QStringLiteral("name"), QStringLiteral("test")},
                {QStringLiteral("format"), format},
                {QStringLiteral("attribution"), attribution}};
            for (const auto &[key, value] : metadata) {
                query.addBindValue(key);
                query.addBindValue(value);
                ok = ok && query.exec();
            }
            // One transaction for all tiles, as SQLite would otherwise commit each insert on its
            // own, which is far slower.
            ok = ok && database.transaction() &&
                query.prepare(QStringLiteral("INSERT INTO tiles VALUES (?, ?, ?, ?)"));
            for (const TileId &tile : tiles) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image(tile).save(&buffer, "PNG");
                query.addBindValue(tile.z);
                query.addBindValue(tile.x);
                // MBTiles counts rows from the south, TileId from the north: at zoom 2, y 0 is
                // stored as row 3.
                query.addBindValue((1 << tile.z) - 1 - tile.y);
                query.addBindValue(png);
                ok = ok && query.exec();
            }
            ok = ok && database.commit();
        }
        database.close();
    }
    // The connection may be removed only when no QSqlDatabase or QSqlQuery uses it any more, hence
    // the block above.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// One image for each tile asked, in the same order, null where the tile does not exist. none
// overrides available, and an empty available stands for all of zooms 0 to 19.
QList<QImage> FakeTileSource::images(const QList<TileId> &tiles) const
{
    QList<QImage> list;
    for (const TileId &tile : tiles) {
        const bool exists =
            !none && (available.isEmpty() ? tile.z >= 0 && tile.z <= 19 : available.contains(tile));
        list.append(!exists ? QImage() : noise ? noiseTileImage(tile) : tileImage(tile));
    }
    return list;
}

// Each call is counted, held or not. Without hold the images are made now but handed over from the
// event loop, so done never runs inside fetch() and is dropped if context is destroyed first.
void FakeTileSource::fetch(const QList<TileId> &tiles, QObject *context, Done done)
{
    ++fetches;
    asked += tiles;
    if (hold) {
        held.append({tiles, context, std::move(done)});
        return;
    }
    const QList<QImage> list = images(tiles);
    QTimer::singleShot(0, context, [list, done = std::move(done)] { done(list); });
}

void FakeTileSource::release()
{
    // Emptied before any done runs: a callback that fetches again while hold is set appends to
    // held, and that fetch waits for the next release.
    const QList<Held> list = std::exchange(held, {});
    for (const Held &fetch : list) {
        if (fetch.context)
            fetch.done(images(fetch.tiles));
    }
}

// Lets tests answer out of order. Later fetches move down by one index, and index must be within
// held.
void FakeTileSource::release(int index)
{
    const Held fetch = held.takeAt(index);
    if (fetch.context)
        fetch.done(images(fetch.tiles));
}

// For queries meant to be valid; a refused one ends the test with the parser's message.
MapQuery parse(const QByteArray &query)
{
    const std::variant<MapQuery, QString> result =
        parseMapQuery(QUrlQuery(QUrl::fromEncoded("/maps/api/staticmap?" + query)));
    if (const QString *message = std::get_if<QString>(&result))
        qFatal("%s", qPrintable(*message));
    return std::get<MapQuery>(result);
}

// Peak signal-to-noise ratio in dB over red, green and blue, alpha ignored. Every channel off by 5
// gives a mean of 25 and about 34.2 dB; equal images give infinity. b must be at least as large as
// a.
double psnr(const QImage &a, const QImage &b)
{
    double squared = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int dr = qRed(p) - qRed(q), dg = qGreen(p) - qGreen(q), db = qBlue(p) - qBlue(q);
            squared += dr * dr + dg * dg + db * db;
        }
    }
    const double mean = squared / (3.0 * a.width() * a.height());
    return mean == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mean);
}

bool makeVectorTiles(const QString &osmPath, const QString &mbtilesPath, QString *error,
                     const QString &attribution)
{
    QProcess maker;
    // Both streams in one, so that the failure message below carries what the script wrote on
    // either.
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(QStringLiteral(MERIDANE_VECTOR_FIXTURES "/make-mbtiles"),
                {osmPath, mbtilesPath, attribution});
    // tilemaker takes a few seconds for a town, a minute for the benchmark's
    // city.
    if (!maker.waitForFinished(300000)) {
        maker.kill();
        maker.waitForFinished();
        *error = QStringLiteral("make-mbtiles did not finish: ") + maker.errorString();
        return false;
    }
    if (maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0) {
        *error = QStringLiteral("make-mbtiles %1 failed: %2")
                     .arg(osmPath, QString::fromLocal8Bit(maker.readAll()).trimmed());
        return false;
    }
    return true;
}

// Made only when missing or older than the .osm file or either of the two tilemaker inputs;
// otherwise the file from an earlier run is returned.
QString vectorFixture(const QString &name, QString *error)
{
    const QString source = QStringLiteral(MERIDANE_VECTOR_FIXTURES "/%1.osm").arg(name);
    const QString folder = QStringLiteral(MERIDANE_VECTOR_BUILT);
    const QString target = folder + QLatin1Char('/') + name + QStringLiteral(".mbtiles");
    const QFileInfo made(target);
    QDateTime newest = QFileInfo(source).lastModified();
    for (const char *input : {"config-openmaptiles.json", "process-openmaptiles.lua"}) {
        newest =
            std::max(newest,
                     QFileInfo(QStringLiteral(MERIDANE_VECTOR_FIXTURES "/") + QLatin1String(input))
                         .lastModified());
    }
    // Checked before the target, so that a file left from a removed fixture is not returned.
    if (!QFileInfo::exists(source)) {
        *error = source + QStringLiteral(": no such fixture");
        return {};
    }
    if (made.exists() && made.lastModified() >= newest)
        return target;
    // Made beside, then renamed into place by the script: tests that run at
    // once each make their own and the last one wins, whole.
    if (!QDir().mkpath(folder) || !makeVectorTiles(source, target, error))
        return {};
    return target;
}

std::unique_ptr<MBTilesSource> openVectorFixture(const QString &name, QString *error)
{
    const QString path = vectorFixture(name, error);
    if (path.isEmpty())
        return nullptr;
    return MBTilesSource::open(path, error);
}

QPointF DrawnVectorMap::position(double latitude, double longitude) const
{
    return worldPixel(GeoPoint{latitude, longitude}, view.zoom) - QPointF(origin(view));
}

QPoint DrawnVectorMap::pixel(double latitude, double longitude) const
{
    const QPointF at = position(latitude, longitude);
    // Rounded down, not towards zero: -0.4 becomes -1, so a point just off the left edge is not
    // taken for column 0.
    return QPoint(int(std::floor(at.x())), int(std::floor(at.y())));
}

QStringList DrawnVectorMap::labelTexts() const
{
    QStringList texts;
    for (const PlacedLabel &label : labels)
        texts.append(label.text);
    return texts;
}

QList<PlacedLabel> DrawnVectorMap::named(const QString &text) const
{
    QList<PlacedLabel> found;
    for (const PlacedLabel &label : labels) {
        if (label.text == text)
            found.append(label);
    }
    return found;
}

DrawnVectorMap drawVectorQuery(TileSource &source, const QByteArray &query,
                               const VectorStyle &style, const QString &attribution,
                               QDeadlineTimer deadline)
{
    const MapQuery map = parse(query);
    DrawnVectorMap drawn;
    drawn.view = vectorView(viewFor(map, source.maxZoom()), source.maxZoom());
    const VectorTiles features = decodedTilesOf(source, tilesFor(drawn.view));
    // Assigns only the VectorMap part, which keeps the view set above for position().
    static_cast<VectorMap &>(drawn) =
        drawVectorMap(map, drawn.view, features, style, attribution, nullptr, deadline);
    return drawn;
}

QByteArray gzipped(const QByteArray &bytes)
{
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip wrapper instead of a zlib one.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    // With room for the worst case, the single deflate() call can finish the stream; the size is
    // cut to the real one afterwards.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

VectorTiles decodedTilesOf(TileSource &source, const QList<TileId> &ids)
{
    // Empty until the callback has run, which tells no answer yet from an answer without tiles.
    std::optional<QList<Tile>> tiles;
    QObject context;
    source.fetchTiles(ids, &context, [&tiles](const QList<Tile> &got) { tiles = got; });
    if (!QTest::qWaitFor([&tiles] { return tiles.has_value(); }, 15000))
        qFatal("no tiles within 15 s");
    VectorTiles features;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        // Tiles without features are left out, so the result may hold fewer entries than ids.
        if (tiles->at(i).features)
            features.insert(ids.at(i), tiles->at(i).features);
    }
    return features;
}

QRgb styleColour(const char *rule)
{
    const StyleRule *found = VectorStyle::defaultStyle().rule(QString::fromLatin1(rule));
    if (!found)
        qFatal("no style rule %s", rule);
    return found->colour.rgb();
}

// The tolerance applies to each channel alone and is inclusive: with 3, 100 matches 103 but not
// 104.
bool nearColour(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
        std::abs(qGreen(a) - qGreen(b)) <= tolerance && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString rgbText(QRgb colour)
{
    // The mask drops alpha and the padding keeps leading zeros: red 0, green 10, blue 255 reads
    // #000aff.
    return QStringLiteral("#%1").arg(colour & 0xffffff, 6, 16, QLatin1Char('0'));
}
