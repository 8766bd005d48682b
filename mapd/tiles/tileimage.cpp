/*
 * Reads a tile's size through QImageReader and decodes only if it passes, then turns whatever
 * isPaletteTile() rejects into a 32-bit format.
 */
#include "tiles/tileimage.h"

#include <QBuffer>
#include <QImageReader>

QImage decodeTile(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxTileSide || size.height() > maxTileSide)
        return {};
    QImage image = reader.read();
    // A 512-pixel Indexed8 tile fails isPaletteTile() on its size alone, so it is converted here.
    if (!image.isNull() && !isPaletteTile(image))
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                : QImage::Format_RGB32);
    return image;
}

bool isPaletteTile(const QImage &tile)
{
    return tile.format() == QImage::Format_Indexed8 && tile.size() == QSize(tileSize, tileSize) &&
        !tile.hasAlphaChannel();
}
