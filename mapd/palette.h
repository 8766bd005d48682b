#pragma once

#include <QImage>

// The least peak signal-to-noise ratio, in dB over the three channels, of a
// map in 256 colours against its 24-bit self: at 40 dB the root mean square
// error is 2.55 levels of 255, which no eye sees on a street map.
constexpr double minPalettePsnr = 40;
// Distinct colours beyond which an image is not quantised but kept 24-bit:
// each one costs a search of the palette, and so many colours are imagery
// or noise (a street map has about a thousand), which 256 colours seldom
// hold within the bound.
constexpr int maxQuantisedColours = 65536;

struct PaletteImage {
    QImage image; // Format_Indexed8, its colour table the palette; null if not quantised
    bool exact = false; // every pixel keeps its colour
    double psnr = 0; // against the image given; infinite where exact
};

// The image in at most 256 colours, for the 8-bit PNG and the GIF: its own
// colours where it has no more; otherwise its 256 commonest colours where
// those pass minPalettePsnr, else a palette cut from its colours (median
// cut, weighted by how many pixels have each colour, then moved once to
// the means of the colours each entry stands for); each pixel given the
// nearest entry. Written here rather than taken from giflib:
// GifQuantizeBuffer first reduces every colour to 5 bits a channel, which
// moves the large flat areas of a map off their colours by up to 7 levels.
PaletteImage toPalette(const QImage &image);
