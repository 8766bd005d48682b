#include "places/placeextract.h"

#include "places/placeindex.h"
#include "query/query.h"
#include "tiles/vectortile.h"

#include <QFile>
#include <QHash>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

const QStringList namedLayers{
    QStringLiteral("place"),
    QStringLiteral("transportation_name"),
    QStringLiteral("water_name"),
    QStringLiteral("poi"),
    QStringLiteral("park"),
    QStringLiteral("mountain_peak"),
    QStringLiteral("aerodrome_label"),
};

namespace {

constexpr double earthCircumference = 40075016.686;

// One piece of a named thing, in world coordinates (0..1 across the
// Mercator square, y downwards): its box, its weight (a line's length, an
// area's area; 0 for a point) and the point that stands for it.
struct Piece {
    enum class Kind : quint8 { Point, Line, Area };
    Kind kind = Kind::Point;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    double x = 0, y = 0; // a line's middle, an area's centre
    double weight = 0;
    int rank = 0;
    QString kind_; // the feature's class
};

// A name of a feature beside its name, and the key it came under.
struct OtherName {
    QByteArray key;
    QString text;
};

// The order in which a feature's other names are kept: name:latin first,
// then by key (and text, for a key given twice), so that which are kept
// depends neither on the order of a tile's tags nor on that of its tiles.
bool keptBefore(const OtherName &a, const OtherName &b)
{
    const bool aLatin = a.key == "name:latin";
    const bool bLatin = b.key == "name:latin";
    if (aLatin != bLatin)
        return aLatin;
    return std::tie(a.key, a.text) < std::tie(b.key, b.text);
}

// Adds a name to those kept, in their order and within the bound (beside
// the name itself): a text given under two keys is kept once, under the
// first of them.
void keepName(QList<OtherName> *kept, const OtherName &name)
{
    constexpr qsizetype most = maxPlaceSpellings - 1;
    const auto same = std::find_if(kept->begin(), kept->end(),
                                   [&name](const OtherName &k) { return k.text == name.text; });
    if (same != kept->end()) {
        if (!keptBefore(name, *same))
            return;
        kept->erase(same);
    } else if (kept->size() >= most && !keptBefore(name, kept->last())) {
        return;
    }
    kept->insert(std::lower_bound(kept->begin(), kept->end(), name, keptBefore), name);
    if (kept->size() > most)
        kept->removeLast();
}

QStringList textsOf(const QList<OtherName> &names)
{
    QStringList texts;
    texts.reserve(names.size());
    for (const OtherName &name : names)
        texts.append(name.text);
    return texts;
}

// Every piece of one name of one layer, and the other names its features
// have, those kept.
struct Named {
    QString layer;
    QString name;
    QList<OtherName> otherNames;
    QList<Piece> pieces;
};

double latitudeOf(double y)
{
    return std::atan(std::sinh(M_PI * (1 - 2 * y))) * 180 / M_PI;
}

double longitudeOf(double x)
{
    return x * 360 - 180;
}

// The point halfway along a line.
QPointF middleOf(const QPolygonF &line, double length)
{
    double left = length / 2;
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QPointF step = line.at(i) - line.at(i - 1);
        const double segment = std::hypot(step.x(), step.y());
        if (segment >= left && segment > 0)
            return line.at(i - 1) + step * (left / segment);
        left -= segment;
    }
    return line.isEmpty() ? QPointF() : line.last();
}

// The centre of the feature's rings and their area, holes taken away (they
// turn the other way, so their signed areas subtract).
std::pair<QPointF, double> centreOf(const QList<QPolygonF> &rings)
{
    double area = 0, cx = 0, cy = 0;
    for (const QPolygonF &ring : rings) {
        double a = 0, x = 0, y = 0;
        for (qsizetype i = 0; i < ring.size(); ++i) {
            const QPointF p = ring.at(i);
            const QPointF q = ring.at((i + 1) % ring.size());
            const double cross = p.x() * q.y() - q.x() * p.y();
            a += cross;
            x += (p.x() + q.x()) * cross;
            y += (p.y() + q.y()) * cross;
        }
        area += a;
        cx += x;
        cy += y;
    }
    if (area == 0) {
        // A ring of no area: the middle of its box.
        QRectF box;
        for (const QPolygonF &ring : rings)
            box = box.united(ring.boundingRect());
        return {box.center(), 0};
    }
    return {QPointF(cx / (3 * area), cy / (3 * area)), std::abs(area) / 2};
}

// Pieces of one name that touch or nearly touch, joined into groups by a
// sweep over their boxes sorted by their left edge.
QList<QList<qsizetype>> groupsOf(const QList<Piece> &pieces)
{
    QList<qsizetype> parent(pieces.size());
    std::iota(parent.begin(), parent.end(), 0);
    const auto root = [&parent](qsizetype i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    QList<qsizetype> order(pieces.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&pieces](qsizetype a, qsizetype b) { return pieces[a].minX < pieces[b].minX; });
    for (qsizetype i = 0; i < order.size(); ++i) {
        const Piece &a = pieces[order[i]];
        // The join distance in world units at the piece's latitude.
        const double reach = joinDistanceMetres /
            (earthCircumference * std::max(0.01, std::cos(latitudeOf(a.y) * M_PI / 180)));
        for (qsizetype j = i + 1; j < order.size(); ++j) {
            const Piece &b = pieces[order[j]];
            if (b.minX > a.maxX + reach)
                break;
            if (b.minY > a.maxY + reach || b.maxY < a.minY - reach)
                continue;
            parent[root(order[j])] = root(order[i]);
        }
    }
    QHash<qsizetype, QList<qsizetype>> groups;
    for (qsizetype i = 0; i < pieces.size(); ++i)
        groups[root(i)].append(i);
    return groups.values();
}

// The position of one group of lines or areas: the middle of its line
// pieces nearest their weighted centre, else the centre of its areas.
QPointF positionOf(const QList<Piece> &pieces, const QList<qsizetype> &group)
{
    for (const Piece::Kind kind : {Piece::Kind::Point, Piece::Kind::Line, Piece::Kind::Area}) {
        double weight = 0, x = 0, y = 0;
        int count = 0;
        for (const qsizetype i : group) {
            if (pieces[i].kind != kind)
                continue;
            const double w = kind == Piece::Kind::Point ? 1 : std::abs(pieces[i].weight);
            weight += w;
            x += pieces[i].x * w;
            y += pieces[i].y * w;
            ++count;
        }
        if (count == 0)
            continue;
        if (weight <= 0) {
            for (const qsizetype i : group) {
                if (pieces[i].kind == kind)
                    return QPointF(pieces[i].x, pieces[i].y);
            }
        }
        const QPointF centre(x / weight, y / weight);
        if (kind != Piece::Kind::Line)
            return centre;
        // On the street itself: the middle of the piece nearest the centre
        // (a bent street's centre may lie in a field beside it).
        QPointF best;
        double nearest = std::numeric_limits<double>::max();
        for (const qsizetype i : group) {
            const double d = std::hypot(pieces[i].x - centre.x(), pieces[i].y - centre.y());
            if (pieces[i].kind == kind && d < nearest) {
                nearest = d;
                best = QPointF(pieces[i].x, pieces[i].y);
            }
        }
        return best;
    }
    return {};
}

// The name:xx, name_xx and name:latin of the feature but its name, once
// each, those kept (maxPlaceSpellings). A name longer than a query's may be
// cannot be asked for, and would only bloat the index.
QList<OtherName> otherNamesOf(const VectorFeature &feature, const QString &name)
{
    QList<OtherName> names;
    for (qsizetype i = 0; i + 1 < feature.tags.size(); i += 2) {
        const QByteArray &key = feature.tagTable->keys.at(feature.tags.at(i));
        if (!key.startsWith("name") || key == "name")
            continue;
        const QVariant &value = feature.tagTable->values.at(feature.tags.at(i + 1));
        if (value.typeId() != QMetaType::QString)
            continue;
        const QString other = value.toString();
        if (!other.isEmpty() && other.size() <= maxPlaceNameLength && other != name)
            keepName(&names, {key, other});
    }
    return names;
}

} // namespace

bool isVectorTiles(const QString &tilesFile)
{
    sqlite3 *db = nullptr;
    bool vector = false;
    if (sqlite3_open_v2(QFile::encodeName(tilesFile).constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM metadata WHERE name = 'format'", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            vector =
                QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                               sqlite3_column_bytes(statement, 0)) == "pbf";
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return vector;
}

bool indexVectorTiles(const QString &tilesFile, PlaceIndexWriter *writer,
                      const std::function<bool(qint64 done, qint64 total)> &progress,
                      QString *error)
{
    sqlite3 *db = nullptr;
    const QByteArray fileName = QFile::encodeName(tilesFile);
    if (sqlite3_open_v2(fileName.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("%1: %2").arg(tilesFile, QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return false;
    }
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("%1: %2").arg(tilesFile, why);
        sqlite3_close(db);
        return false;
    };
    sqlite3_stmt *statement = nullptr;
    const auto scalar = [&](const char *sql) -> QByteArray {
        QByteArray value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                               sqlite3_column_bytes(statement, 0));
        sqlite3_finalize(statement);
        statement = nullptr;
        return value;
    };
    if (scalar("SELECT value FROM metadata WHERE name = 'format'") != "pbf")
        return fail(QStringLiteral("not an MBTiles file of vector tiles (format pbf)"));
    bool numeric = false;
    const int zoom = scalar("SELECT max(zoom_level) FROM tiles").toInt(&numeric);
    if (!numeric || zoom < 0 || zoom > 24)
        return fail(QStringLiteral("holds no tiles"));
    const qint64 total = scalar(QByteArray("SELECT count(*) FROM tiles WHERE zoom_level = " +
                                           QByteArray::number(zoom))
                                    .constData())
                             .toLongLong();

    QHash<QString, Named> named;
    QHash<QString, QString> classes;
    const double tiles = std::ldexp(1.0, zoom);
    if (sqlite3_prepare_v2(
            db, "SELECT tile_column, tile_row, tile_data FROM tiles WHERE zoom_level = ?1", -1,
            &statement, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_bind_int(statement, 1, zoom);
    qint64 done = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const qint64 column = sqlite3_column_int64(statement, 0);
        // MBTiles counts rows from the south (TMS); the world's y from the north.
        const qint64 row = qint64(tiles) - 1 - sqlite3_column_int64(statement, 1);
        const QByteArrayView bytes(static_cast<const char *>(sqlite3_column_blob(statement, 2)),
                                   sqlite3_column_bytes(statement, 2));
        const std::shared_ptr<const VectorTile> tile = decodeVectorTile(bytes);
        for (const QString &layerName : namedLayers) {
            const VectorLayer *layer = tile ? tile->layer(layerName) : nullptr;
            if (!layer || layer->extent <= 0)
                continue;
            const auto world = [&](const QPoint &p) {
                return QPointF((column + double(p.x()) / layer->extent) / tiles,
                               (row + double(p.y()) / layer->extent) / tiles);
            };
            for (const VectorFeature &feature : layer->features) {
                // tilemaker writes the name in the local script as `name`, a
                // Latin one as `name:latin`, and each language's as `name:xx`.
                QString name = feature.string("name");
                if (name.isEmpty())
                    name = feature.string("name:latin");
                // A name longer than a query may be cannot be asked for,
                // and a hostile tile's megabyte of one would only bloat the
                // index.
                if (name.isEmpty() || name.size() > maxPlaceNameLength || feature.parts.isEmpty())
                    continue;
                Piece piece;
                // One copy of each class, shared by its pieces.
                const QString kind = feature.string("class");
                auto known = classes.constFind(kind);
                if (known == classes.constEnd())
                    known = classes.insert(kind, kind);
                piece.kind_ = *known;
                piece.rank = int(feature.number("rank", 0));
                QList<QPolygonF> parts;
                QRectF box;
                for (const QPolygon &part : feature.parts) {
                    QPolygonF points;
                    points.reserve(part.size());
                    for (const QPoint &p : part)
                        points.append(world(p));
                    box = box.isNull() && !points.isEmpty()
                        ? QRectF(points.first(), QSizeF(0, 0)).united(points.boundingRect())
                        : box.united(points.boundingRect());
                    parts.append(points);
                }
                piece.minX = box.left();
                piece.maxX = box.right();
                piece.minY = box.top();
                piece.maxY = box.bottom();
                switch (feature.kind) {
                case VectorFeature::Kind::Point: {
                    // A point is written at once, by the tile whose square
                    // holds it: the copies in its neighbours' buffers are
                    // left out, and nothing of it waits in memory.
                    const QPoint at = feature.parts.first().value(0);
                    if (at.x() < 0 || at.y() < 0 || at.x() >= layer->extent ||
                        at.y() >= layer->extent)
                        continue;
                    Place place;
                    place.name = name;
                    place.layer = layerName;
                    place.kind = piece.kind_;
                    place.rank = piece.rank;
                    place.otherNames = textsOf(otherNamesOf(feature, name));
                    const QPointF position = world(at);
                    place.latitude = latitudeOf(position.y());
                    place.longitude = longitudeOf(position.x());
                    if (!writer->add(place)) {
                        sqlite3_finalize(statement);
                        sqlite3_close(db);
                        return true; // full, or an error that finish() reports
                    }
                    continue;
                }
                case VectorFeature::Kind::Line: {
                    piece.kind = Piece::Kind::Line;
                    // The longest of the feature's lines stands for it.
                    double longest = -1;
                    for (const QPolygonF &line : std::as_const(parts)) {
                        double length = 0;
                        for (qsizetype i = 1; i < line.size(); ++i)
                            length += std::hypot(line[i].x() - line[i - 1].x(),
                                                 line[i].y() - line[i - 1].y());
                        piece.weight += length;
                        if (length > longest) {
                            longest = length;
                            const QPointF middle = middleOf(line, length);
                            piece.x = middle.x();
                            piece.y = middle.y();
                        }
                    }
                    break;
                }
                case VectorFeature::Kind::Polygon: {
                    piece.kind = Piece::Kind::Area;
                    const auto [centre, area] = centreOf(parts);
                    piece.x = centre.x();
                    piece.y = centre.y();
                    piece.weight = area;
                    break;
                }
                case VectorFeature::Kind::Unknown:
                    continue;
                }
                // Points of interest of one name and another class (a café
                // and a station both "Central") are two things.
                const QString key = layerName + u'\n' + name +
                    (layerName == QLatin1String("poi") ? u'\n' + piece.kind_ : QString());
                Named &entry = named[key];
                if (entry.pieces.isEmpty()) {
                    entry.layer = layerName;
                    entry.name = name;
                }
                // Of a street's pieces together, the first by the same order:
                // the bound holds for the thing, however many pieces it has.
                for (const OtherName &other : otherNamesOf(feature, name))
                    keepName(&entry.otherNames, other);
                entry.pieces.append(piece);
            }
        }
        if (progress && !progress(++done, total)) {
            sqlite3_finalize(statement);
            return fail(QStringLiteral("stopped"));
        }
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE)
        return fail(QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_close(db);

    for (const Named &entry : std::as_const(named)) {
        for (const QList<qsizetype> &group : groupsOf(entry.pieces)) {
            Place place;
            place.name = entry.name;
            place.otherNames = textsOf(entry.otherNames);
            place.layer = entry.layer;
            int best = -1;
            for (const qsizetype i : group) {
                const Piece &piece = entry.pieces[i];
                const int importance = placeImportance(entry.layer, piece.kind_);
                if (importance > best) {
                    best = importance;
                    place.kind = piece.kind_;
                }
                if (piece.rank > 0 && (place.rank == 0 || piece.rank < place.rank))
                    place.rank = piece.rank;
            }
            const QPointF at = positionOf(entry.pieces, group);
            place.latitude = latitudeOf(at.y());
            place.longitude = longitudeOf(at.x());
            if (!writer->add(place))
                return true; // full, or an error that finish() reports
        }
    }
    return true;
}
