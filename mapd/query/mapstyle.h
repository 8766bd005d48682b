#pragma once

#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <variant>

// Google's styled maps: each `style=` parameter selects a feature type and an
// element of it and lists stylers that act, in their order, on the colours
// and widths the default style gives what it selects.

// `style=` parameters of one query: Google takes as many as its URL holds;
// 64 covers the longest styles published for the Static Maps API (a full
// dark theme is about 30) while bounding what a map's styling costs (each
// style is matched against every rule of the style table once per map).
constexpr int maxStyles = 64;
// Google's weight styler, in pixels at scale 1: wider lines than this leave
// the road network as a blot, and the reference warns of clipping.
constexpr double maxStyleWeight = 20;

enum class StyleVisibility { On, Off, Simplified };

struct Styler {
    enum class Kind {
        Hue,
        Lightness,
        Saturation,
        Gamma,
        InvertLightness,
        Visibility,
        Colour,
        Weight
    };
    Kind kind = Kind::Colour;
    // Lightness and saturation (-100 to 100), gamma (0.01 to 10), weight
    // (0 to maxStyleWeight).
    double number = 0;
    // Hue and colour.
    QRgb colour = 0;
    // invert_lightness.
    bool invert = false;
    StyleVisibility visibility = StyleVisibility::On;
};

struct MapStyle {
    // Google's names, dotted from the general to the particular: "all",
    // "road", "road.highway", ...; "geometry.fill", "labels.text", ...
    QString feature = QStringLiteral("all");
    QString element = QStringLiteral("all");
    QList<Styler> stylers;
};

// Every feature type and element type Google's style reference names, each
// after its parent.
const QStringList &styleFeatureTypes();
const QStringList &styleElementTypes();

// Whether a style naming `selector` applies to something of type `type`:
// the same type, one within it (road selects road.local), or either is all.
// The same rule serves features and elements.
bool styleSelects(QStringView selector, QStringView type);

// One `style=` value: feature:, element: and one or more stylers separated
// by "|", the stylers kept in their order. Or why it cannot be applied, a
// short phrase naming the item at fault ("unknown feature \"roads\"").
std::variant<MapStyle, QString> parseMapStyle(const QString &value);
