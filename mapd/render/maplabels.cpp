#include "render/maplabels.h"

#include "render/vectorstyle.h"
#include "tiles/vectortile.h"

#include <QDataStream>

#include <algorithm>
#include <mutex>
#include <vector>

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

namespace {

// The candidates of one tile are kept with the tile's identity, so that a
// warm map only moves them to where the tile stands: turning a dense view's
// thousands of street pieces into candidates took about a quarter of the
// labels' time. They depend on the tile, its side on the image, the zoom,
// the language and the style's label rules (style= changes those), and on
// nothing else; the tile's place on the image is added when they are used,
// by the same arithmetic as when they are made (a tile's point times the
// factor, then the tile's corner), so that a kept candidate gives the very
// same pixels as a new one. 16 MiB holds those of some 150 dense tiles (a
// dense city's tile at 512 pixels holds some 460 candidates, 110 KiB), the
// views of a few large maps; past it the least recently used go.
constexpr qint64 labelCandidatesKeptBytes = qint64(16) * 1024 * 1024;

using Candidates = QList<LabelCandidate>;

qint64 costOf(const Candidates &candidates)
{
    qint64 bytes = sizeof(Candidates);
    for (const LabelCandidate &candidate : candidates) {
        bytes += sizeof(LabelCandidate) + candidate.text.size() * 2 + 32;
        for (const QPolygonF &part : candidate.geometry)
            bytes += sizeof(QPolygonF) + part.size() * qint64(sizeof(QPointF)) + 32;
    }
    return bytes;
}

class CandidateCache {
public:
    std::shared_ptr<const Candidates> find(const std::shared_ptr<const VectorTile> &tile,
                                           double side, const QByteArray &rules)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (Entry &entry : entries) {
            // An entry whose tile is gone never matches: a tile decoded
            // later at the same address is another tile.
            if (entry.address == tile.get() && entry.side == side && entry.rules == rules &&
                entry.tile.lock() == tile) {
                entry.used = ++clock;
                return entry.candidates;
            }
        }
        return nullptr;
    }

    void keep(const std::shared_ptr<const VectorTile> &tile, double side, const QByteArray &rules,
              std::shared_ptr<const Candidates> candidates)
    {
        const qint64 bytes = costOf(*candidates) + rules.size();
        if (bytes > labelCandidatesKeptBytes)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [this](const Entry &entry) {
                                         if (!entry.tile.expired())
                                             return false;
                                         total -= entry.bytes;
                                         return true;
                                     }),
                      entries.end());
        while (total + bytes > labelCandidatesKeptBytes && !entries.empty()) {
            const auto oldest =
                std::min_element(entries.begin(), entries.end(),
                                 [](const Entry &a, const Entry &b) { return a.used < b.used; });
            total -= oldest->bytes;
            entries.erase(oldest);
        }
        entries.push_back({tile.get(), tile, side, rules, std::move(candidates), bytes, ++clock});
        total += bytes;
    }

private:
    struct Entry {
        const VectorTile *address;
        std::weak_ptr<const VectorTile> tile;
        double side;
        QByteArray rules; // the zoom, the language and the rules, as bytes
        std::shared_ptr<const Candidates> candidates;
        qint64 bytes;
        quint64 used;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    qint64 total = 0;
    quint64 clock = 0;
};

CandidateCache &candidateCache()
{
    static CandidateCache cache;
    return cache;
}

// Everything of the rules that the candidates are made of, in their order,
// with the zoom and the language: equal bytes, equal candidates.
QByteArray rulesKey(const QList<const LabelRule *> &rules, int zoom, QStringView language)
{
    QByteArray key;
    QDataStream out(&key, QIODevice::WriteOnly);
    out << qint32(zoom) << language.toString();
    for (const LabelRule *rule : rules) {
        out << rule->layer << qint32(rule->filters.size());
        for (const StyleFilter &filter : rule->filters)
            out << filter.key << filter.values << filter.negated;
        out << rule->size.at(zoom) << quint32(rule->textFill.rgba())
            << quint32(rule->textStroke.rgba()) << rule->haloWidth << rule->bold
            << qint32(rule->priority) << rule->alongLine;
    }
    return key;
}

// The candidates of one tile of `side` pixels whose top left corner is the
// image's: the caller moves them to where the tile stands.
Candidates tileCandidates(const VectorTile &tile, double side, int zoom,
                          const QList<const LabelRule *> &rules, QStringView language)
{
    Candidates candidates;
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
    for (const VectorLayer &layer : tile.layers) {
        // Only the rules of this layer, and no layer without one (the
        // buildings of a city are most of its features).
        QList<const LabelRule *> layerRules;
        for (const LabelRule *rule : rules)
            if (rule->layer == layer.name)
                layerRules.append(rule);
        if (layerRules.isEmpty())
            continue;
        const double factor = side / std::max(1, layer.extent);
        for (const VectorFeature &feature : layer.features) {
            const LabelKind kind = kindOf(feature.kind);
            if (feature.kind == VectorFeature::Kind::Unknown || feature.parts.isEmpty())
                continue;
            const QString name = labelName(feature, language);
            if (name.isEmpty())
                continue;
            const auto found =
                std::find_if(layerRules.begin(), layerRules.end(), [&](const LabelRule *r) {
                    return r->alongLine == (kind == LabelKind::Line) && r->matches(feature);
                });
            if (found == layerRules.end())
                continue;
            const LabelRule &rule = **found;
            LabelCandidate candidate;
            candidate.kind = kind;
            candidate.text = name;
            // The style's priorities run the other way: higher first.
            candidate.priority = -rule.priority;
            // Countries, peaks and points of interest have a rank in
            // OpenMapTiles' tiles, 1 the most important; others none.
            candidate.rank = int(std::clamp(feature.number("rank", 100), -1e6, 1e6));
            candidate.style.pixelSize = rule.size.at(zoom);
            candidate.style.colour = rule.textFill.rgba();
            candidate.style.halo = rule.textStroke.rgba();
            candidate.style.haloWidth = rule.haloWidth;
            candidate.style.bold = rule.bold;
            for (const QPolygon &part : feature.parts) {
                QPolygonF points(part.size());
                for (qsizetype i = 0; i < part.size(); ++i)
                    points[i] = QPointF(part.at(i)) * factor;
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
    // In the placer's order, so that its sort of a map's candidates only
    // merges its tiles' (a tile moved on the image keeps that order but for
    // ties, which the placer's merge puts right).
    std::stable_sort(candidates.begin(), candidates.end(), labelBefore);
    return candidates;
}

} // namespace

QList<LabelCandidate> labelCandidates(const QList<LabelTile> &tiles, int zoom,
                                      const VectorStyle &style, QStringView language)
{
    QList<LabelCandidate> candidates;
    // The rules by importance, most important first, each taking the
    // features no rule before it took.
    QList<const LabelRule *> rules;
    for (const LabelRule &rule : style.labels)
        if (rule.visible && zoom >= rule.minZoom && zoom < rule.maxZoom)
            rules.append(&rule);
    if (rules.isEmpty())
        return candidates;
    std::stable_sort(rules.begin(), rules.end(), [](const LabelRule *a, const LabelRule *b) {
        return a->priority > b->priority;
    });
    const QByteArray key = rulesKey(rules, zoom, language);
    CandidateCache &cache = candidateCache();
    std::vector<std::shared_ptr<const Candidates>> owns;
    qsizetype count = 0;
    for (const LabelTile &labelTile : tiles) {
        std::shared_ptr<const Candidates> own;
        if (labelTile.tile) {
            own = cache.find(labelTile.tile, labelTile.side, key);
            if (!own) {
                own = std::make_shared<const Candidates>(
                    tileCandidates(*labelTile.tile, labelTile.side, zoom, rules, language));
                cache.keep(labelTile.tile, labelTile.side, key, own);
            }
            count += own->size();
        }
        owns.push_back(std::move(own));
    }
    candidates.reserve(count);
    for (qsizetype t = 0; t < tiles.size(); ++t) {
        if (!owns[size_t(t)])
            continue;
        const QPointF topLeft = tiles.at(t).topLeft;
        for (const LabelCandidate &kept : *owns[size_t(t)]) {
            LabelCandidate &candidate = candidates.emplace_back();
            candidate.kind = kept.kind;
            candidate.text = kept.text;
            candidate.priority = kept.priority;
            candidate.rank = kept.rank;
            candidate.style = kept.style;
            candidate.geometry.reserve(kept.geometry.size());
            for (const QPolygonF &part : kept.geometry) {
                QPolygonF &points = candidate.geometry.emplace_back(part.size());
                for (qsizetype i = 0; i < part.size(); ++i)
                    points[i] = topLeft + part.at(i);
            }
        }
    }
    return candidates;
}

QList<PlacedLabel> placeMapLabels(const QList<LabelTile> &tiles, const MapView &view,
                                  const VectorStyle &style, const QList<QRectF> &obstacles,
                                  QStringView language)
{
    LabelPlacer placer(view.pixels, view.scale);
    for (const QRectF &box : obstacles)
        placer.addObstacle(box);
    // The style's zoom: the query's, whatever the scale.
    const int zoom = view.zoom - (view.scale == 2 ? 1 : 0);
    return placer.place(labelCandidates(tiles, zoom, style, language));
}
