#pragma once

#include "tiles/tilesource.h"

#include <QByteArray>
#include <QImage>

// Tiles come at 256 pixels, high-density ones at 512; anything larger than
// this is refused before decoding, so that a hostile image cannot make the
// service allocate gigabytes.
constexpr int maxTileSide = 1024;

// A tile's encoded bytes as an image, decoded only once the image's header
// has given a size within maxTileSide a side; null when the bytes are no
// image or too large a one. Kept in the formats QPainter draws without
// converting, so that a warm map costs no conversion; palette tiles as they
// are, which drawMap draws itself at a quarter of the memory.
QImage decodeTile(const QByteArray &bytes);

// Tiles of 256 colours, all opaque (OpenStreetMap's are such), are kept and
// drawn as they are decoded, 8 bits a pixel: a quarter of the memory of
// 32-bit pixels, and drawn by a lookup of each pixel's colour (measured: a
// 1920 x 1080 map's 54 tiles in 1.4 ms, against 0.5 ms as 32-bit images
// and 4.9 ms through QPainter, which converts them first).
bool isPaletteTile(const QImage &tile);
