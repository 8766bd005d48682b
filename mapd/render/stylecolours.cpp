#include "render/stylecolours.h"

#include "query/mapstyle.h"

#include <algorithm>
#include <cmath>

namespace {

// A percentage change towards 1 (p > 0) or towards 0 (p < 0).
double towards(double value, double percent)
{
    return percent >= 0 ? value + (1 - value) * percent / 100 : value * (1 + percent / 100);
}

} // namespace

QColor styledColour(const QColor &colour, const Styler &styler)
{
    // Qt's HSL in floats: finer than the 8 bits each channel ends in.
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    float alpha = 0;
    colour.getHslF(&hue, &saturation, &lightness, &alpha);
    // Qt's hue of a grey is -1; any hue draws the same grey.
    if (hue < 0)
        hue = 0;
    switch (styler.kind) {
    case Styler::Kind::Colour: {
        QColor given = QColor::fromRgb(styler.colour);
        given.setAlphaF(alpha);
        return given;
    }
    case Styler::Kind::Hue: {
        const float given = QColor::fromRgb(styler.colour).hslHueF();
        if (given < 0)
            return colour;
        hue = given;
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
    case Styler::Kind::InvertLightness:
        if (!styler.invert)
            return colour;
        lightness = 1 - lightness;
        break;
    case Styler::Kind::Visibility:
    case Styler::Kind::Weight:
        return colour;
    }
    return QColor::fromHslF(std::clamp(hue, 0.0f, 1.0f), std::clamp(saturation, 0.0f, 1.0f),
                            std::clamp(lightness, 0.0f, 1.0f), alpha)
        .toRgb();
}
