#include "render/maplabels.h"

#include "tiles/vectortile.h"

#include <QTransform>

#include <algorithm>

namespace {

LabelStyle look(double pixelSize, QRgb colour, bool bold = false, bool italic = false,
                double haloWidth = 1.5, QRgb halo = qRgb(0xff, 0xff, 0xff))
{
    LabelStyle style;
    style.pixelSize = pixelSize;
    style.colour = colour;
    style.halo = halo;
    style.haloWidth = haloWidth;
    style.bold = bold;
    style.italic = italic;
    return style;
}

} // namespace

QString labelName(const VectorFeature &feature, QStringView language)
{
    if (!language.isEmpty()) {
        const QByteArray key = "name:" + language.toUtf8();
        const QString name = feature.string(key);
        if (!name.trimmed().isEmpty())
            return name.trimmed();
    }
    return feature.string("name:latin").trimmed();
}

QList<LabelRule> defaultLabelRules()
{
    const QRgb place = qRgb(0x22, 0x22, 0x22);
    const QRgb suburb = qRgb(0x55, 0x55, 0x55);
    const QRgb road = qRgb(0x33, 0x33, 0x33);
    const QRgb water = qRgb(0x2a, 0x5d, 0x9f);
    const QRgb green = qRgb(0x2f, 0x6b, 0x2f);
    const QRgb peak = qRgb(0x6b, 0x4a, 0x2b);
    const auto rule = [](const char *layer, QStringList classes, LabelKind kind, int minZoom,
                         int priority, const LabelStyle &style) {
        return LabelRule{
            QString::fromLatin1(layer), std::move(classes), kind, minZoom, priority, style};
    };
    using K = LabelKind;
    // The priorities leave gaps, so that a style may put a rule between two.
    return {
        rule("place", {"continent"}, K::Point, 0, 0, look(16, place, true)),
        rule("place", {"country"}, K::Point, 0, 10, look(15, place, true)),
        rule("place", {"state", "province"}, K::Point, 3, 20, look(13, suburb)),
        rule("place", {"city"}, K::Point, 4, 30, look(16, place, true)),
        rule("place", {"town"}, K::Point, 6, 40, look(14, place, true)),
        rule("place", {"village"}, K::Point, 9, 50, look(12, place)),
        rule("place", {"suburb", "quarter"}, K::Point, 11, 60, look(12, suburb)),
        rule("place", {"hamlet", "isolated_dwelling"}, K::Point, 12, 70, look(11, place)),
        rule("place", {"neighbourhood", "locality"}, K::Point, 13, 80, look(11, suburb)),
        // Lakes' and bays' label points, and rivers along their lines.
        rule("water_name", {}, K::Point, 0, 90, look(12, water, false, true)),
        rule("water_name", {}, K::Line, 0, 100, look(12, water, false, true)),
        rule("mountain_peak", {}, K::Point, 12, 110, look(11, peak)),
        rule("aerodrome_label", {}, K::Point, 11, 120, look(11, road)),
        rule("transportation_name", {"motorway"}, K::Line, 10, 200, look(12, road, true)),
        rule("transportation_name", {"trunk"}, K::Line, 11, 210, look(12, road, true)),
        rule("transportation_name", {"primary"}, K::Line, 12, 220, look(12, road)),
        rule("transportation_name", {"secondary"}, K::Line, 13, 230, look(12, road)),
        rule("transportation_name", {"tertiary"}, K::Line, 13, 240, look(11, road)),
        rule("transportation_name", {"minor", "residential", "unclassified", "living_street"},
             K::Line, 14, 250, look(11, road)),
        rule("transportation_name", {"service", "track", "path", "pedestrian", "footway"}, K::Line,
             15, 260, look(10, road)),
        rule("transportation_name", {"rail", "transit"}, K::Line, 15, 270, look(10, suburb)),
        rule("park", {}, K::Area, 11, 300, look(12, green, false, true)),
        rule("poi", {"park", "garden"}, K::Point, 14, 310, look(11, green, false, true)),
    };
}

QList<LabelCandidate> labelCandidates(const QList<LabelTile> &tiles, int zoom,
                                      const QList<LabelRule> &rules, QStringView language)
{
    QList<LabelCandidate> candidates;
    const auto kindOf = [](VectorFeature::Kind kind) {
        switch (kind) {
        case VectorFeature::Kind::Point:
            return LabelKind::Point;
        case VectorFeature::Kind::Line:
            return LabelKind::Line;
        default:
            return LabelKind::Area;
        }
    };
    for (const LabelTile &labelTile : tiles) {
        if (!labelTile.tile)
            continue;
        for (const VectorLayer &layer : labelTile.tile->layers) {
            const double factor = labelTile.side / std::max(1, layer.extent);
            for (const VectorFeature &feature : layer.features) {
                const LabelKind kind = kindOf(feature.kind);
                if (feature.kind == VectorFeature::Kind::Unknown || feature.parts.isEmpty())
                    continue;
                const QString featureClass = feature.string("class");
                // The first rule for the layer, the feature's kind and class.
                const auto rule = std::find_if(rules.begin(), rules.end(), [&](const LabelRule &r) {
                    return r.layer == layer.name && r.kind == kind &&
                        (r.classes.isEmpty() || r.classes.contains(featureClass));
                });
                if (rule == rules.end() || zoom < rule->minZoom)
                    continue;
                const QString name = labelName(feature, language);
                if (name.isEmpty())
                    continue;
                LabelCandidate candidate;
                candidate.kind = kind;
                candidate.text = name;
                candidate.priority = rule->priority;
                // Countries, peaks and points of interest have a rank in
                // OpenMapTiles' tiles, 1 the most important; others none.
                candidate.rank = int(feature.number("rank", 100));
                candidate.style = rule->style;
                for (const QPolygon &part : feature.parts) {
                    QPolygonF points(part.size());
                    for (qsizetype i = 0; i < part.size(); ++i)
                        points[i] = labelTile.topLeft + QPointF(part.at(i)) * factor;
                    if (kind == LabelKind::Point) {
                        // Each point of a multipoint its own label.
                        for (const QPointF &point : std::as_const(points)) {
                            LabelCandidate one = candidate;
                            one.geometry = {QPolygonF({point})};
                            candidates.append(one);
                        }
                        continue;
                    }
                    candidate.geometry.append(points);
                }
                if (kind != LabelKind::Point)
                    candidates.append(candidate);
            }
        }
    }
    return candidates;
}
