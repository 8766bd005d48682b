#pragma once

#include <QImage>
#include <QList>

#include <memory>

// The least peak signal-to-noise ratio, in dB over the three channels, of a
// map in 256 colours against its 24-bit self: at 40 dB the root mean square
// error is 2.55 levels of 255, which no eye sees on a street map.
constexpr double minPalettePsnr = 40;
// Distinct colours beyond which an image is not quantised but kept 24-bit:
// each one costs a search of the palette, and so many colours are imagery
// or noise (a street map has about a thousand), which 256 colours seldom
// hold within the bound.
constexpr int maxQuantisedColours = 65536;

// The palette chosen for an image, and the entry of each of its colours,
// so that its rows are mapped where they are used: the PNG encoder maps
// each band of rows on the band's own thread, just before compressing it,
// rather than in a pass of its own over the whole image first.
class Quantisation {
public:
    bool isNull() const { return !entries; }
    QList<QRgb> palette;
    bool exact = false; // every pixel keeps its colour
    double psnr = 0; // against the image given; infinite where exact
    // The cut's boxes alone fell short of the bound, and each colour was
    // given its nearest entry.
    bool searched = false;

    // The entries of `width` pixels of the image quantised (any of them; the
    // colours of other images are not known).
    void mapRow(const QRgb *pixels, int width, uchar *out) const;

    struct Entries;
    std::shared_ptr<const Entries> entries;
};

struct PaletteImage {
    QImage image; // Format_Indexed8, its colour table the palette; null if not quantised
    bool exact = false; // every pixel keeps its colour
    double psnr = 0; // against the image given; infinite where exact
};

// The palette of the image in at most 256 colours, for the 8-bit PNG and the
// GIF, null where it has more than maxQuantisedColours: its own colours
// where it has at most 256; otherwise a palette cut from its colours (boxes
// of colours weighted by how many pixels have each, the box of the largest
// error cut again and again at its mean across its widest channel), each
// entry the mean of its box or the colour that has at least half of its
// pixels, and each colour given the entry of its box. Where that falls below
// minPalettePsnr, each colour is given its nearest entry, the entries are
// moved once to the means of the colours that took them, and each colour is
// given its nearest entry again. The same image gives the same palette
// however many threads count its colours. Written here rather than taken
// from giflib: GifQuantizeBuffer first reduces every colour to 5 bits a
// channel, which moves the large flat areas of a map off their colours by up
// to 7 levels.
Quantisation quantise(const QImage &image);
// The same, with every pixel mapped: for the GIF encoder.
PaletteImage toPalette(const QImage &image);
