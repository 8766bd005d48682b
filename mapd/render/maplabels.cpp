/*
 * Turns the features of vector tiles into labels placed on the map. The style's label rules are
 * first narrowed to those shown at the zoom and sorted, then each named feature takes the first
 * rule that fits it and becomes a candidate with its geometry moved from tile units to map
 * positions. The candidates of all the tiles go to one LabelPlacer in a single call, after it has
 * been told which boxes to keep clear of.
 */
#include "render/maplabels.h"

#include "render/vectorstyle.h"
#include "tiles/vectortile.h"

#include <algorithm>

// Looks up the name in the language asked for, and falls back to name:latin where no language is
// given or that name is missing or blank. The result is trimmed and can be empty, in which case
// labelCandidates drops the feature.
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

QList<LabelCandidate> labelCandidates(const QList<LabelTile> &tiles, int zoom,
                                      const VectorStyle &style, QStringView language)
{
    QList<LabelCandidate> candidates;
    // The rules by importance, most important first, each taking the
    // features no rule before it took.
    QList<const LabelRule *> rules;
    // The zoom range is half open: with minZoom 5 and maxZoom 8 a rule applies at 5, 6 and 7.
    for (const LabelRule &rule : style.labels)
        if (rule.visible && zoom >= rule.minZoom && zoom < rule.maxZoom)
            rules.append(&rule);
    // Stable, so that rules of equal priority keep the style's order, which then decides between
    // them. The pointers lead into style.labels, which must stay unchanged while they are used.
    std::stable_sort(rules.begin(), rules.end(), [](const LabelRule *a, const LabelRule *b) {
        return a->priority > b->priority;
    });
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
            // Only the rules of this layer, and no layer without one (the
            // buildings of a city are most of its features).
            QList<const LabelRule *> layerRules;
            // Taken in sorted order, so the first match found below is also the most important
            // one.
            for (const LabelRule *rule : std::as_const(rules))
                if (rule->layer == layer.name)
                    layerRules.append(rule);
            if (layerRules.isEmpty())
                continue;
            // Pixels to one tile unit; an extent of 0 counts as 1 to avoid dividing by zero.
            const double factor = labelTile.side / std::max(1, layer.extent);
            for (const VectorFeature &feature : layer.features) {
                const LabelKind kind = kindOf(feature.kind);
                // kindOf turns Unknown into Area, so the feature's own kind has to be tested here.
                if (feature.kind == VectorFeature::Kind::Unknown || feature.parts.isEmpty())
                    continue;
                const QString name = labelName(feature, language);
                if (name.isEmpty())
                    continue;
                // Line features fit only rules with alongLine set, points and areas only rules
                // without it.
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
                        points[i] = labelTile.topLeft + QPointF(part.at(i)) * factor;
                    if (kind == LabelKind::Point) {
                        // Each point of a multipoint its own label.
                        for (const QPointF &point : std::as_const(points)) {
                            // The copy keeps the text, rank and style; the shared candidate's own
                            // geometry stays empty for points, so it is not appended after the
                            // loop.
                            LabelCandidate one = candidate;
                            one.geometry = {QPolygonF({point})};
                            candidates.append(one);
                        }
                        continue;
                    }
                    // The parts of a line or an area gather in one candidate, giving one entry for
                    // the whole feature in this tile.
                    candidate.geometry.append(points);
                }
                if (kind != LabelKind::Point)
                    candidates.append(candidate);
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
    // For example, view.zoom 15 at scale 2 picks rules and text sizes for zoom 14, as view.zoom 14
    // does at scale 1.
    return placer.place(labelCandidates(tiles, zoom, style, language));
}
