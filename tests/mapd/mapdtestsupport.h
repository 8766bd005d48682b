#pragma once

#include "query/query.h"
#include "render/vectordrawing.h"
#include "tiles/tilesource.h"

#include <QPointer>
#include <QSet>
#include <QStringList>

#include <memory>

class MBTilesSource;

// Tiles whose colour says which tile they are: red is x, green is y (both
// modulo 256), blue grows with the zoom.
QRgb tileColour(const TileId &tile);
QImage tileImage(const TileId &tile);
// A tile of random noise, the same for the same tile: no encoder makes it
// smaller, so that maps of it are as large as maps of their size get.
QImage noiseTileImage(const TileId &tile);

// The tile under a point, and the point's pixel in the world at a zoom,
// worked out here independently of the service's own arithmetic.
TileId tileAt(double latitude, double longitude, int zoom);
QPointF worldPoint(double latitude, double longitude, int zoom);

// The query as it comes on the wire, parsed; a query the parser refuses
// ends the test, since every caller passes a good one.
MapQuery parse(const QByteArray &query);

// Peak signal-to-noise ratio of b against a over the three colour channels,
// in dB; infinite where they are the same, as the quantiser's own figure is.
double psnr(const QImage &a, const QImage &b);

// The tiles from `zoom` around a point, `radius` tiles to each side.
QList<TileId> tilesAround(double latitude, double longitude, int zoom, int radius);
// Every tile of the zooms 0 to deepestZoom: a world without a tile missing.
QList<TileId> worldTiles(int deepestZoom);

// Writes an MBTiles file as tools such as tippecanoe and TileMill do: rows
// counted from the south (TMS), PNG tiles from image (tileImage() unless
// told otherwise).
bool writeMBTiles(const QString &path, const QList<TileId> &tiles,
                  const QString &attribution = QString(),
                  const QString &format = QStringLiteral("png"),
                  QImage (*image)(const TileId &) = tileImage);

// An MBTiles file of vector tiles made from an OpenStreetMap XML file by
// tests/vector/make-mbtiles (osmium-tool, then tilemaker with the
// OpenMapTiles config and script kept there), real tilemaker output as an
// operator makes it. attribution goes into the file's metadata; an empty one
// leaves the file without, as tilemaker itself leaves it. False, and the
// tools' words in *error, where a tool is missing or fails.
bool makeVectorTiles(const QString &osmPath, const QString &mbtilesPath, QString *error,
                     const QString &attribution = QStringLiteral("© OpenStreetMap contributors"));
// The MBTiles file of tests/vector/NAME.osm, made once per build tree (again
// when the XML, the config or the script is newer) and shared by the tests
// that ask for it; empty, and why in *error, where it cannot be made.
QString vectorFixture(const QString &name, QString *error);
// That file opened as a tile source; null, and why in *error, where it
// cannot be made or opened.
std::unique_ptr<MBTilesSource> openVectorFixture(const QString &name, QString *error);

// A vector map as the renderer draws it, without the renderer: the query's
// view of the source's tiles (vectorView()), those tiles fetched and decoded,
// drawn with the style. The view comes with it, so that a test finds a
// feature's pixel by its position in the world.
struct DrawnVectorMap : VectorMap {
    MapView view;

    // Where a point of the world stands on the map, and the pixel it falls in.
    QPointF position(double latitude, double longitude) const;
    QPoint pixel(double latitude, double longitude) const;
    QRgb at(double latitude, double longitude) const
    {
        return image.pixel(pixel(latitude, longitude));
    }
    // The texts of the labels placed, in the order they were drawn.
    QStringList labelTexts() const;
    // The labels placed with that text.
    QList<PlacedLabel> named(const QString &text) const;
};
DrawnVectorMap drawVectorQuery(TileSource &source, const QByteArray &query,
                               const VectorStyle &style, const QString &attribution,
                               QDeadlineTimer deadline = QDeadlineTimer(maxVectorDrawTime.count()));

// Colour-coded tiles for the tests of the drawing and the server: every
// tile of every zoom, or only those listed; fetches answered at once or
// held until release().
class FakeTileSource : public TileSource {
    Q_OBJECT

public:
    using TileSource::TileSource;

    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override;
    QString attribution() const override { return QStringLiteral("© Test tiles"); }
    QDateTime freshUntil(const TileId &) const override { return fresh; }

    void release();
    // Releases one held fetch, the first held being 0.
    void release(int index);

    QSet<TileId> available; // empty: all tiles of zoom 0 to 19
    bool hold = false;
    bool none = false; // no tile at all
    bool noise = false; // noiseTileImage() instead of the colours
    QDateTime fresh; // until when every tile stays fresh; invalid: for ever
    int fetches = 0;
    QList<TileId> asked;

private:
    QList<QImage> images(const QList<TileId> &tiles) const;

    struct Held {
        QList<TileId> tiles;
        QPointer<QObject> context;
        Done done;
    };
    QList<Held> held;
};

// Bytes gzip-compressed at the best compression, as tile makers store them.
QByteArray gzipped(const QByteArray &bytes);

// The decoded vector tiles among these of a source, fetched and waited for.
VectorTiles decodedTilesOf(TileSource &source, const QList<TileId> &ids);

// The colour of a rule of the default vector style (a fatal error where the
// style has no such rule); two colours alike within a tolerance on each
// channel; a colour as #rrggbb, for messages.
QRgb styleColour(const char *rule);
bool nearColour(QRgb a, QRgb b, int tolerance);
QString rgbText(QRgb colour);
