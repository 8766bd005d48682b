// libFuzzer target for decodeVectorTile(): whatever bytes a tile file holds
// (gzip-compressed or not), the decoder returns null or features within the
// tile's bounds, whose tags point into their tables, and never crashes.
#include "tiles/vectortile.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

// The input is not printed here: the abort makes libFuzzer save it to a file.
void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "decodeVectorTile: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The view copies nothing; libFuzzer owns the bytes, and they are valid only during this call.
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto tile = decodeVectorTile(bytes);
    // Null is a proper answer to bytes that are no tile, so nothing is left to check.
    if (!tile)
        return 0;
    require(tile->featureCount <= maxVectorTileFeatures, "features past the bound");
    require(tile->vertexCount <= maxVectorTileVertices, "vertices past the bound");
    qsizetype features = 0;
    qsizetype vertices = 0;
    for (const VectorLayer &layer : tile->layers) {
        require(layer.extent > 0, "a layer without an extent");
        // The reach extends past the tile on every side. With an extent of 4096 and a factor of 2,
        // coordinates from -8192 to 12288 would pass.
        const int reach = layer.extent * vectorTileCoordinateReach;
        for (const VectorFeature &feature : layer.features) {
            ++features;
            require(feature.kind != VectorFeature::Kind::Unknown, "a feature of no kind");
            require(!feature.parts.isEmpty(), "a feature without geometry");
            // Tags are pairs of a key index and a value index: 0, 3, 1, 2 means key 0 with value
            // 3, then key 1 with value 2. The loop below relies on the even count.
            require(feature.tags.size() % 2 == 0, "a tag without its value");
            for (qsizetype i = 0; i + 1 < feature.tags.size(); i += 2) {
                // Strictly less: a table of five keys allows indices 0 to 4, and an empty one
                // allows no tag.
                require(feature.tags.at(i) < quint32(feature.tagTable->keys.size()),
                        "a key outside the table");
                require(feature.tags.at(i + 1) < quint32(feature.tagTable->values.size()),
                        "a value outside the table");
            }
            for (const QPolygon &part : feature.parts) {
                require(!part.isEmpty(), "an empty part");
                vertices += part.size();
                for (const QPoint &point : part) {
                    require(point.x() >= -reach && point.x() <= reach + layer.extent
                                && point.y() >= -reach && point.y() <= reach + layer.extent,
                            "a vertex beyond the tile's reach");
                }
            }
            // Reading every tag as the drawing does.
            (void)feature.string("class");
            (void)feature.number("admin_level");
        }
    }
    require(features == tile->featureCount, "features miscounted");
    // Unlike the feature count, this one may exceed what the parts hold, but never fall short, so
    // the bound checked above covers the vertices kept.
    require(vertices <= tile->vertexCount, "vertices miscounted");
    return 0;
}
