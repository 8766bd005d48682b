#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPolygon>
#include <QString>
#include <QVariant>

#include <memory>

// Mapbox Vector Tiles (version 2.1), as tilemaker and every OpenMapTiles tool
// writes them, decoded once into features that a map draws without touching
// the bytes again. Every bound below is enforced while the bytes are read, so
// that a hostile tile costs no more than a large honest one.

// A tile as stored, gzip-compressed or not. tilemaker and OpenMapTiles keep
// their tiles under 500 KiB; planetiler warns at 1 MiB. Four times the
// largest honest tile is refused unread.
constexpr qsizetype maxVectorTileBytes = qsizetype(4) * 1024 * 1024;
// A tile's bytes once inflated. Vector tiles compress to a third or a
// quarter, so an honest 4 MiB tile inflates to some 16 MiB; a gzip bomb (a
// few KiB that inflate to gigabytes) is cut off here and refused.
constexpr qsizetype maxVectorTileInflatedBytes = qsizetype(16) * 1024 * 1024;
// Features kept of one tile: a dense city's zoom-14 tile holds some 30,000
// (every building, street piece and landuse patch). Those past the bound are
// dropped and the tile is marked incomplete.
constexpr int maxVectorTileFeatures = 200000;
// Vertices kept of one tile, 16 MiB of points: a coastline or a country's
// border unsimplified at zoom 14 holds a few hundred thousand. The feature
// that passes the bound and every one after it are dropped.
constexpr qsizetype maxVectorTileVertices = 2000000;
// How far outside its tile a coordinate may lie, in tile extents. Tiles are
// cut with a small buffer beyond their edge (tilemaker's is 4 pixels of
// 256); a coordinate further out is a broken or hostile tile's, and is pulled
// in to this bound so that no drawing meets numbers near int's overflow.
constexpr int vectorTileCoordinateReach = 4;

// One layer's keys and values, which its features' tags point into.
struct VectorTagTable {
    QList<QByteArray> keys;
    QList<QVariant> values;
};

struct VectorFeature {
    enum class Kind : quint8 { Unknown = 0, Point = 1, Line = 2, Polygon = 3 };

    Kind kind = Kind::Unknown;
    bool hasId = false;
    quint64 id = 0;
    // In tile coordinates, 0 .. the layer's extent, y downwards. A point
    // feature has one part holding its points; a line one part per line; a
    // polygon one part per ring, each outer ring followed by its holes, the
    // closing vertex not repeated (outer rings turn clockwise on screen, holes
    // anticlockwise, so that a winding fill of all the rings draws the holes).
    QList<QPolygon> parts;

    // The value of the tag named key, or an invalid QVariant where the
    // feature has none. Strings come as QString; integers as qint64 or
    // quint64; floating values as double; booleans as bool.
    QVariant tag(QByteArrayView key) const;
    // The tag as text, empty where it is absent or not a string.
    QString string(QByteArrayView key) const;
    // The tag as a number, fallback where it is absent or not a number.
    double number(QByteArrayView key, double fallback = 0) const;
    bool hasTag(QByteArrayView key) const;

    // The layer's table, shared by its features, and this feature's pairs of
    // indices into it (key, value, key, value ...), checked when decoded.
    std::shared_ptr<const VectorTagTable> tagTable;
    QList<quint32> tags;
};

struct VectorLayer {
    QString name;
    // The tile's side in its coordinates: 4096 unless the layer says.
    int extent = 4096;
    QList<VectorFeature> features;
};

struct VectorTile {
    QList<VectorLayer> layers;
    qsizetype featureCount = 0;
    qsizetype vertexCount = 0;
    // False where a bound or broken bytes cut the decoding short: what came
    // before is kept and drawn.
    bool complete = true;

    // The layer of that name, null where the tile has none.
    const VectorLayer *layer(QStringView name) const;
    // The memory the decoded tile holds, roughly, for the tile cache's bound.
    qint64 costBytes() const;
};

// The tile's bytes decoded; null where they are refused whole: larger than
// maxVectorTileBytes, a gzip stream that is broken or inflates past
// maxVectorTileInflatedBytes, or bytes that hold not one readable layer
// (an empty tile, one that holds no layer, decodes to an empty VectorTile).
// A broken feature is skipped, a broken layer ends the decoding with the
// layers before it kept.
std::shared_ptr<const VectorTile> decodeVectorTile(QByteArrayView bytes);

// True where the bytes begin as a gzip stream does.
bool isGzip(QByteArrayView bytes);
