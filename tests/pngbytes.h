#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

// The image as the PNG bytes that a tile server sends.
inline QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
