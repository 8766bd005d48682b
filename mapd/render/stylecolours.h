#pragma once

#include <QColor>
#include <QList>

struct Styler;

// Google's colour stylers as operations on one colour of the default style,
// each as the style reference defines it, in HSL (hue, saturation and
// lightness from 0 to 1) as the reference speaks of them:
// - hue: the given colour's hue; the colour's own saturation and lightness.
//   A grey hue has no hue to give and changes nothing; a grey colour has no
//   hue and stays grey whatever its saturation, until a hue is given.
// - lightness l (-100 to 100): a percentage change of lightness towards
//   white (l > 0: L + (1 - L) l/100) or black (l < 0: L (1 + l/100)), so
//   that 100 is white and -100 black.
// - saturation s (-100 to 100): the same on saturation, so that -100 is a
//   grey of the colour's lightness and 100 the colour at full intensity.
// - gamma g (0.01 to 10): L^g, which leaves black and white as they are
//   and darkens the mid-tones above 1, lightens them below.
// - invert_lightness: 1 - L, hue and saturation kept (whether to invert,
//   as a setting that a later style may undo, is the caller's: styling.h).
// - color: the given colour.
// The colour's alpha is kept by each. Other stylers return it unchanged.
QColor styledColour(const QColor &colour, const Styler &styler);
// The stylers in their order on one colour. *inverted says whether the
// colour's lightness is inverted, and is kept: invert_lightness sets it
// rather than stepping (true twice inverts once; a later false undoes it).
QColor styledColour(const QColor &colour, const QList<Styler> &stylers, bool *inverted);
