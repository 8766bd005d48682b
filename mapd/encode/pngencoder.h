#pragma once

#include <QByteArray>

class QImage;

// Rows compressed together as one band: 32 rows of a 1920-pixel map are
// 180 KiB of pixels, of a 640-pixel one 60 KiB. Each band starts with an
// empty history, so fewer rows lose more of zlib's back-references at the
// seams (measured at 1920 x 1080: 3 % larger at 16 rows than in one band,
// 1.5 % at 32), while more rows leave fewer bands to spread over threads.
constexpr int pngBandRows = 32;

enum class PngPixels { Rgb, Rgba };

// The map as a PNG of 8-bit RGB (or RGBA: Google's png32) samples, written here rather than by Qt's
// PNG writer: bands of rows are compressed on several threads at once, each without a row filter. A
// map is flat colours and sharp edges, which zlib packs best unfiltered; and Qt's writer (through
// libpng) tries five filters on every row and compresses on one thread, which made the encoding
// most of a large map's time. Images with an alpha channel go through Qt's writer. Empty if the
// image could not be encoded.
QByteArray encodePng(const QImage &image, PngPixels pixels = PngPixels::Rgb);

// The map as an 8-bit palette PNG (Google's png and png8), through the same
// banded encoder: its colours exactly where it has at most 256, else
// quantised (see palette.h); a 24-bit PNG where quantising would fall
// below minPalettePsnr.
QByteArray encodePalettePng(const QImage &image);
