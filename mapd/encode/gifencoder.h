#pragma once

#include <QByteArray>

class QImage;

// The map as a GIF (Google's `gif`), written by giflib: the palette of
// palette.h where the map has few enough colours for it, otherwise giflib's
// own quantiser. Empty if the image could not be encoded.
QByteArray encodeGif(const QImage &image);
