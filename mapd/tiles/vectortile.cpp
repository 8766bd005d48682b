#include "tiles/vectortile.h"

#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>

#include <zlib.h>

#include <algorithm>

namespace {

// The field numbers and geometry commands of the Mapbox Vector Tile format,
// version 2.1, as its vector_tile.proto and its section 4.3 give them.
enum TileField : protozero::pbf_tag_type { TileLayers = 3 };
enum LayerField : protozero::pbf_tag_type {
    LayerName = 1,
    LayerFeatures = 2,
    LayerKeys = 3,
    LayerValues = 4,
    LayerExtent = 5,
    LayerVersion = 15,
};
enum FeatureField : protozero::pbf_tag_type {
    FeatureId = 1,
    FeatureTags = 2,
    FeatureType = 3,
    FeatureGeometry = 4,
};
enum ValueField : protozero::pbf_tag_type {
    ValueString = 1,
    ValueFloat = 2,
    ValueDouble = 3,
    ValueInt = 4,
    ValueUint = 5,
    ValueSint = 6,
    ValueBool = 7,
};
enum Command : quint32 { MoveTo = 1, LineTo = 2, ClosePath = 7 };

// Extents beyond this are no tile's: the format's tools write 4096, some
// 512 or 8192. A larger one would let coordinates reach overflow.
constexpr quint32 maxExtent = 1u << 16;

// Inflates a gzip or zlib stream into at most maxVectorTileInflatedBytes;
// false where it is broken, cut short or larger. zlib does the work: only
// the bound is ours.
bool inflateBounded(QByteArrayView compressed, QByteArray *out)
{
    z_stream stream{};
    // 15 window bits, plus 32: gzip or zlib header, whichever is there.
    if (inflateInit2(&stream, 15 + 32) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    stream.avail_in = uInt(compressed.size());
    out->resize(std::min<qsizetype>(maxVectorTileInflatedBytes,
                                    std::max<qsizetype>(compressed.size() * 4, 64 * 1024)));
    qsizetype produced = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        if (produced == out->size()) {
            if (out->size() >= maxVectorTileInflatedBytes) {
                // Full at the bound: the stream is refused only where it
                // holds one more byte.
                char probe = 0;
                stream.next_out = reinterpret_cast<Bytef *>(&probe);
                stream.avail_out = 1;
                result = inflate(&stream, Z_NO_FLUSH);
                if (stream.avail_out == 0 || result != Z_STREAM_END)
                    result = Z_DATA_ERROR;
                break;
            }
            out->resize(std::min<qsizetype>(maxVectorTileInflatedBytes, out->size() * 2));
        }
        stream.next_out = reinterpret_cast<Bytef *>(out->data() + produced);
        stream.avail_out = uInt(out->size() - produced);
        result = inflate(&stream, Z_NO_FLUSH);
        produced = out->size() - qsizetype(stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    out->resize(produced);
    return true;
}

QVariant readValue(protozero::pbf_reader value)
{
    QVariant result;
    while (value.next()) {
        const auto type = value.wire_type();
        switch (value.tag()) {
        case ValueString:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            {
                const protozero::data_view text = value.get_view();
                result = QString::fromUtf8(text.data(), qsizetype(text.size()));
            }
            continue;
        case ValueFloat:
            if (type != protozero::pbf_wire_type::fixed32)
                break;
            result = double(value.get_float());
            continue;
        case ValueDouble:
            if (type != protozero::pbf_wire_type::fixed64)
                break;
            result = value.get_double();
            continue;
        case ValueInt:
            if (type != protozero::pbf_wire_type::varint)
                break;
            result = qint64(value.get_int64());
            continue;
        case ValueUint:
            if (type != protozero::pbf_wire_type::varint)
                break;
            result = quint64(value.get_uint64());
            continue;
        case ValueSint:
            if (type != protozero::pbf_wire_type::varint)
                break;
            result = qint64(value.get_sint64());
            continue;
        case ValueBool:
            if (type != protozero::pbf_wire_type::varint)
                break;
            // Read as a whole varint: protozero's get_bool() reads the
            // value's first byte unchecked, past the end of a tile that
            // stops after the field's key (found by the fuzzer), where
            // get_uint64() throws as for any varint cut short.
            result = value.get_uint64() != 0;
            continue;
        default:
            break;
        }
        value.skip();
    }
    return result;
}

struct Budget {
    qsizetype features = 0;
    qsizetype vertices = 0;
    bool exhausted = false;
};

int reach(qint64 coordinate, int extent)
{
    const qint64 bound = qint64(extent) * vectorTileCoordinateReach;
    return int(std::clamp<qint64>(coordinate, -bound, bound + extent));
}

using Integers = decltype(std::declval<protozero::pbf_reader &>().get_packed_uint32());

// The feature's geometry, command by command as the format words it: a
// command integer (id in the low 3 bits, count above), then count pairs of
// zigzag-encoded deltas for MoveTo and LineTo. A part cut short by the end
// of the integers or by an unknown command is dropped; the whole ones before
// it are kept. False where the tile's vertex budget ran out.
bool readGeometry(const Integers &integers, VectorFeature *out, int extent, Budget *budget)
{
    auto it = integers.begin();
    const auto end = integers.end();
    qint64 x = 0;
    qint64 y = 0;
    QPolygon part;
    const bool areas = out->kind == VectorFeature::Kind::Polygon;
    const qsizetype minimum = out->kind == VectorFeature::Kind::Point ? 1 : areas ? 3 : 2;
    auto keep = [&] {
        if (part.size() >= minimum)
            out->parts.append(part);
        part = QPolygon();
    };
    while (it != end) {
        const quint32 command = *it++;
        const quint32 id = command & 0x7;
        quint32 count = command >> 3;
        if (id == ClosePath) {
            if (areas)
                keep();
            continue;
        }
        if (id != MoveTo && id != LineTo)
            return true;
        // A ring that no ClosePath ends is taken as closed at the next
        // MoveTo all the same, as other renderers take it.
        if (id == MoveTo && out->kind != VectorFeature::Kind::Point)
            keep();
        for (; count > 0; --count) {
            // Cut short: a line or ring so far is dropped, points are kept.
            if (it == end)
                break;
            const quint32 dx = *it++;
            if (it == end)
                break;
            const quint32 dy = *it++;
            if (budget->vertices >= maxVectorTileVertices)
                return false;
            ++budget->vertices;
            // The cursor is kept in 64 bits, where 32-bit deltas cannot
            // overflow it within any tile's count of them; only what is kept
            // is pulled in to the tile's reach.
            x += protozero::decode_zigzag32(dx);
            y += protozero::decode_zigzag32(dy);
            part.append(QPoint(reach(x, extent), reach(y, extent)));
        }
        if (count > 0) {
            if (!areas && out->kind == VectorFeature::Kind::Point)
                keep();
            return true;
        }
    }
    keep();
    return true;
}

// False where the tile's budget ran out in this feature, which is then
// dropped.
bool readFeature(protozero::pbf_reader feature, const VectorTagTable &table, int extent,
                 VectorFeature *out, Budget *budget)
{
    Integers geometry;
    bool hasGeometry = false;
    while (feature.next()) {
        const auto type = feature.wire_type();
        switch (feature.tag()) {
        case FeatureId:
            if (type != protozero::pbf_wire_type::varint)
                break;
            out->id = feature.get_uint64();
            out->hasId = true;
            continue;
        case FeatureTags:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            {
                quint32 key = 0;
                bool haveKey = false;
                for (const quint32 index : feature.get_packed_uint32()) {
                    if (!haveKey) {
                        key = index;
                        haveKey = true;
                        continue;
                    }
                    haveKey = false;
                    // A pair pointing outside the tables is dropped alone.
                    if (key < quint32(table.keys.size()) && index < quint32(table.values.size()) &&
                        table.values.at(index).isValid()) {
                        out->tags.append(key);
                        out->tags.append(index);
                    }
                }
            }
            continue;
        case FeatureType:
            if (type != protozero::pbf_wire_type::varint)
                break;
            {
                const quint32 kind = feature.get_uint32();
                out->kind = kind <= 3 ? VectorFeature::Kind(kind) : VectorFeature::Kind::Unknown;
            }
            continue;
        case FeatureGeometry:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            geometry = feature.get_packed_uint32();
            hasGeometry = true;
            continue;
        default:
            break;
        }
        feature.skip();
    }
    // The type may come after the geometry, and decides how it is read.
    if (!hasGeometry || out->kind == VectorFeature::Kind::Unknown)
        return true;
    return readGeometry(geometry, out, extent, budget);
}

// False where the tile's budget ran out in this layer.
bool readLayer(protozero::pbf_reader layer, VectorLayer *out, Budget *budget)
{
    // The keys and values usually follow the features: the features are
    // read once the tables are known.
    auto table = std::make_shared<VectorTagTable>();
    QList<protozero::data_view> features;
    quint32 extent = 4096;
    while (layer.next()) {
        const auto type = layer.wire_type();
        switch (layer.tag()) {
        case LayerName:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            {
                const protozero::data_view name = layer.get_view();
                out->name = QString::fromUtf8(name.data(), qsizetype(name.size()));
            }
            continue;
        case LayerFeatures:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            features.append(layer.get_view());
            continue;
        case LayerKeys:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            {
                const protozero::data_view key = layer.get_view();
                table->keys.append(QByteArray(key.data(), qsizetype(key.size())));
            }
            continue;
        case LayerValues:
            if (type != protozero::pbf_wire_type::length_delimited)
                break;
            table->values.append(readValue(layer.get_message()));
            continue;
        case LayerExtent:
            if (type != protozero::pbf_wire_type::varint)
                break;
            extent = layer.get_uint32();
            continue;
        default:
            break;
        }
        layer.skip();
    }
    if (extent == 0 || extent > maxExtent)
        return true;
    out->extent = int(extent);
    out->features.reserve(
        std::min<qsizetype>(features.size(), maxVectorTileFeatures - budget->features));
    for (const protozero::data_view &bytes : std::as_const(features)) {
        if (budget->features >= maxVectorTileFeatures)
            return false;
        VectorFeature feature;
        feature.tagTable = table;
        const qsizetype verticesBefore = budget->vertices;
        try {
            if (!readFeature(protozero::pbf_reader(bytes), *table, out->extent, &feature, budget)) {
                budget->vertices = verticesBefore;
                return false;
            }
        } catch (const protozero::exception &) {
            // A broken feature is skipped alone: its bytes are framed by the
            // layer's, which were whole.
            budget->vertices = verticesBefore;
            continue;
        }
        if (feature.parts.isEmpty())
            continue;
        ++budget->features;
        out->features.append(std::move(feature));
    }
    return true;
}

} // namespace

QVariant VectorFeature::tag(QByteArrayView key) const
{
    if (!tagTable)
        return {};
    for (qsizetype i = 0; i + 1 < tags.size(); i += 2) {
        if (tagTable->keys.at(tags.at(i)) == key)
            return tagTable->values.at(tags.at(i + 1));
    }
    return {};
}

QString VectorFeature::string(QByteArrayView key) const
{
    const QVariant value = tag(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

double VectorFeature::number(QByteArrayView key, double fallback) const
{
    const QVariant value = tag(key);
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toDouble();
    default:
        return fallback;
    }
}

bool VectorFeature::hasTag(QByteArrayView key) const
{
    return tag(key).isValid();
}

const VectorLayer *VectorTile::layer(QStringView name) const
{
    for (const VectorLayer &candidate : layers) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

qint64 VectorTile::costBytes() const
{
    // A feature's own members and its lists' headers, a part's header, a
    // vertex's 8 bytes; the tag tables are small beside them and counted at
    // a value per tag pair.
    qint64 bytes = sizeof(VectorTile);
    for (const VectorLayer &layer : layers) {
        bytes += sizeof(VectorLayer) + layer.name.size() * 2;
        for (const VectorFeature &feature : layer.features) {
            bytes += sizeof(VectorFeature) + 32 + feature.tags.size() * 4 + 16;
            bytes += feature.parts.size() * (sizeof(QPolygon) + 16);
        }
    }
    return bytes + vertexCount * qint64(sizeof(QPoint));
}

bool isGzip(QByteArrayView bytes)
{
    return bytes.size() >= 2 && quint8(bytes.at(0)) == 0x1f && quint8(bytes.at(1)) == 0x8b;
}

std::shared_ptr<const VectorTile> decodeVectorTile(QByteArrayView bytes)
{
    if (bytes.size() > maxVectorTileBytes)
        return nullptr;
    QByteArray inflated;
    if (isGzip(bytes)) {
        if (!inflateBounded(bytes, &inflated))
            return nullptr;
        bytes = inflated;
    } else if (bytes.size() > maxVectorTileInflatedBytes) {
        return nullptr;
    }

    auto tile = std::make_shared<VectorTile>();
    Budget budget;
    bool readAny = false;
    try {
        protozero::pbf_reader reader(bytes.data(), std::size_t(bytes.size()));
        while (reader.next()) {
            if (reader.tag() != TileLayers ||
                reader.wire_type() != protozero::pbf_wire_type::length_delimited) {
                reader.skip();
                continue;
            }
            VectorLayer layer;
            const bool whole = readLayer(reader.get_message(), &layer, &budget);
            readAny = true;
            if (!layer.features.isEmpty() || !layer.name.isEmpty())
                tile->layers.append(std::move(layer));
            if (!whole) {
                tile->complete = false;
                break;
            }
        }
    } catch (const protozero::exception &) {
        tile->complete = false;
        if (!readAny)
            return nullptr;
    }
    tile->featureCount = budget.features;
    tile->vertexCount = budget.vertices;
    return tile;
}
