#include "render/stylecolours.h"

#include "query/mapstyle.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// A percentage change towards 1 (p > 0) or towards 0 (p < 0).
double towards(double value, double percent)
{
    return percent >= 0 ? value + (1 - value) * percent / 100 : value * (1 + percent / 100);
}

} // namespace

QColor styledColour(const QColor &colour, const QList<Styler> &stylers, bool *inverted)
{
    // Qt's HSL in floats, kept across the stylers and converted back once:
    // finer than the 8 bits each channel ends in, and one conversion a
    // colour rather than one a styler.
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    float alpha = 0;
    colour.getHslF(&hue, &saturation, &lightness, &alpha);
    // Qt's hue of a grey is -1: a grey has none, and stays grey whatever its
    // saturation becomes, until a hue is given.
    bool hasHue = hue >= 0;
    // The colour as given by the last color styler, while nothing after it
    // changed it: returned exactly, not through HSL and back.
    std::optional<QColor> exact;
    bool changed = false;
    for (const Styler &styler : stylers) {
        switch (styler.kind) {
        case Styler::Kind::Colour: {
            QColor given = QColor::fromRgb(styler.colour);
            given.setAlphaF(alpha);
            float unused = 0;
            given.getHslF(&hue, &saturation, &lightness, &unused);
            hasHue = hue >= 0;
            exact = given;
            changed = true;
            continue;
        }
        case Styler::Kind::Hue: {
            const float given = QColor::fromRgb(styler.colour).hslHueF();
            if (given < 0)
                continue;
            hue = given;
            hasHue = true;
            break;
        }
        case Styler::Kind::Lightness:
            lightness = float(towards(lightness, styler.number));
            break;
        case Styler::Kind::Saturation:
            saturation = float(towards(saturation, styler.number));
            break;
        case Styler::Kind::Gamma:
            lightness = float(std::pow(double(lightness), styler.number));
            break;
        case Styler::Kind::InvertLightness: {
            bool own = false;
            bool &state = inverted ? *inverted : own;
            if (styler.invert == state)
                continue;
            state = styler.invert;
            lightness = 1 - lightness;
            break;
        }
        case Styler::Kind::Visibility:
        case Styler::Kind::Weight:
            continue;
        }
        exact.reset();
        changed = true;
    }
    if (exact)
        return *exact;
    if (!changed)
        return colour;
    return QColor::fromHslF(hasHue ? std::clamp(hue, 0.0f, 1.0f) : 0.0f,
                            hasHue ? std::clamp(saturation, 0.0f, 1.0f) : 0.0f,
                            std::clamp(lightness, 0.0f, 1.0f), alpha)
        .toRgb();
}

QColor styledColour(const QColor &colour, const Styler &styler)
{
    return styledColour(colour, QList<Styler>{styler}, nullptr);
}
