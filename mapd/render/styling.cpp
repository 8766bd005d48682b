#include "render/styling.h"

#include "query/mapstyle.h"
#include "query/query.h"
#include "render/stylecolours.h"
#include "render/vectorstyle.h"

#include <QHash>

#include <memory>
#include <optional>

namespace {

bool selects(const MapStyle &style, const QString &feature, QStringView element)
{
    return styleSelects(style.feature, feature) && styleSelects(style.element, element);
}

// A label is its text, fill and stroke: a style on either part acts on that
// part.
bool selectsLabel(const MapStyle &style, const LabelRule &rule)
{
    return styleSelects(style.feature, rule.featureType) &&
        (styleSelects(style.element, u"labels.text") ||
         styleSelects(u"labels.text", style.element));
}

// Labels that Google's simplified maps leave out: the minor ones.
bool minorLabel(const LabelRule &rule)
{
    static const QStringList minor{QStringLiteral("road.local"), QStringLiteral("poi"),
                                   QStringLiteral("administrative.neighborhood"),
                                   QStringLiteral("administrative.land_parcel")};
    for (const QString &type : minor) {
        if (rule.featureType.startsWith(type) &&
            (rule.featureType.size() == type.size() || rule.featureType.at(type.size()) == u'.'))
            return true;
    }
    return false;
}

// A casing's fill: "road-primary-casing" outlines "road-primary-fill",
// "road-primary-bridge-casing" outlines "road-primary-bridge".
const StyleRule *fillOf(const VectorStyle &style, const StyleRule &casing)
{
    if (!casing.id.endsWith(QLatin1String("-casing")))
        return nullptr;
    const QString stem = casing.id.chopped(int(qstrlen("-casing")));
    if (const StyleRule *rule = style.rule(stem + QLatin1String("-fill")))
        return rule;
    return style.rule(stem);
}

// A style's stylers on one rule: its colour through all the colour stylers
// at once (styledColour keeps *inverted, since invert_lightness is a setting:
// Google's Brooklyn example turns it off for arterial roads' names after
// turning it on for all), then its visibility and width.
void applyToRule(StyleRule &rule, bool *inverted, const MapStyle &style,
                 std::optional<double> *outline)
{
    rule.colour = styledColour(rule.colour, style.stylers, inverted);
    for (const Styler &styler : style.stylers) {
        if (styler.kind == Styler::Kind::Visibility) {
            if (styler.visibility == StyleVisibility::Simplified)
                rule.visible = !rule.casing;
            else
                rule.visible = styler.visibility == StyleVisibility::On;
        } else if (styler.kind == Styler::Kind::Weight && rule.kind == StyleRule::Kind::Line) {
            // A casing's width comes from its fill's once every style is
            // applied, since a later style may widen the fill.
            if (rule.casing)
                *outline = styler.number;
            else
                rule.width.stops = {{0, styler.number}};
        }
    }
}

// The same on a label: its text (labels.text.fill) and its halo
// (labels.text.stroke) each where the style's element selects it.
void applyToLabel(LabelRule &rule, bool inverted[2], const MapStyle &style)
{
    const bool text = styleSelects(style.element, u"labels.text");
    const bool fill = styleSelects(style.element, u"labels.text.fill");
    const bool stroke = styleSelects(style.element, u"labels.text.stroke");
    if (fill)
        rule.textFill = styledColour(rule.textFill, style.stylers, &inverted[0]);
    if (stroke)
        rule.textStroke = styledColour(rule.textStroke, style.stylers, &inverted[1]);
    for (const Styler &styler : style.stylers) {
        if (styler.kind == Styler::Kind::Visibility) {
            const bool on = styler.visibility == StyleVisibility::On;
            if (styler.visibility == StyleVisibility::Simplified) {
                if (text && minorLabel(rule))
                    rule.visible = false;
            } else if (text) {
                rule.visible = on;
            } else if (fill) {
                rule.textFill.setAlpha(on ? 255 : 0);
            } else if (stroke) {
                rule.textStroke.setAlpha(on ? 255 : 0);
            }
        } else if (styler.kind == Styler::Kind::Weight && stroke) {
            rule.haloWidth = styler.number;
        }
    }
}

} // namespace

VectorStyle styledVectorStyle(const VectorStyle &base, const QList<MapStyle> &styles)
{
    VectorStyle styled = base;
    // Each casing's outline weight, where a style gave one.
    QHash<qsizetype, double> outlines;
    // Whether each colour is inverted: a rule's, a label's text and halo.
    const std::unique_ptr<bool[]> ruleInverted =
        std::make_unique<bool[]>(size_t(styled.rules.size()));
    const std::unique_ptr<bool[]> labelInverted =
        std::make_unique<bool[]>(size_t(2 * styled.labels.size()));
    // Styles times rules, each pair looked at once: at most maxStyles
    // passes over a table of some hundred rules.
    for (const MapStyle &style : styles) {
        for (qsizetype i = 0; i < styled.rules.size(); ++i) {
            StyleRule &rule = styled.rules[i];
            if (!selects(style, rule.featureType, rule.element))
                continue;
            std::optional<double> outline;
            applyToRule(rule, &ruleInverted[i], style, &outline);
            if (outline)
                outlines.insert(i, *outline);
        }
        for (qsizetype j = 0; j < styled.labels.size(); ++j) {
            LabelRule &rule = styled.labels[j];
            if (selectsLabel(style, rule))
                applyToLabel(rule, &labelInverted[2 * j], style);
        }
    }
    // A casing outlines its fill: where either's width changed, the casing
    // is its fill's width plus the outline on both sides, the outline its
    // own weight or, without one, what it was by default. Stops at every
    // whole zoom, where the sum is exact.
    for (qsizetype i = 0; i < styled.rules.size(); ++i) {
        StyleRule &casing = styled.rules[i];
        if (!casing.casing)
            continue;
        const StyleRule *fill = fillOf(styled, casing);
        const StyleRule *defaultFill = fill ? fillOf(base, base.rules.at(i)) : nullptr;
        const bool widened = outlines.contains(i);
        if (!widened && (!fill || !defaultFill || fill->width.stops == defaultFill->width.stops))
            continue;
        ZoomStops width;
        for (int zoom = 0; zoom <= 24; ++zoom) {
            const double outline = widened
                ? 2 * outlines.value(i)
                : base.rules.at(i).width.at(zoom) - defaultFill->width.at(zoom);
            width.stops.append(QPointF(zoom, (fill ? fill->width.at(zoom) : 0) + outline));
        }
        casing.width = width;
    }
    return styled;
}

void noteStylesThatMetNothing(const QList<MapStyle> &styles, const VectorStyle &table,
                              const QList<bool> &rulesMet, const QList<bool> &labelsMet,
                              QStringList *warnings)
{
    // As the styling: styles times rules, each pair looked at once.
    for (const MapStyle &style : styles) {
        bool met = false;
        for (qsizetype i = 0; !met && i < table.rules.size(); ++i) {
            const StyleRule &rule = table.rules.at(i);
            met = rulesMet.value(i) && selects(style, rule.featureType, rule.element);
        }
        for (qsizetype j = 0; !met && j < table.labels.size(); ++j)
            met = labelsMet.value(j) && selectsLabel(style, table.labels.at(j));
        if (!met) {
            addWarning(warnings,
                       QStringLiteral("style feature:%1|element:%2: this map draws no such "
                                      "features; nothing drawn differently")
                           .arg(style.feature, style.element));
        }
    }
}
