/*
 * Picks the encoder for a requested image format and names the matching content type. PNG and GIF
 * go to their own encoders, while both JPEG variants share the QImageWriter code after the switch
 * and differ only in the progressive flag.
 */
#include "encode/mapencoding.h"

#include "encode/gifencoder.h"
#include "encode/pngencoder.h"

#include <QBuffer>
#include <QImageWriter>

namespace {

// JPEG maps: street maps have sharp edges that lower qualities blur.
constexpr int jpegQuality = 90;

} // namespace

QByteArray encodeMap(const QImage &image, ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return encodePalettePng(image);
    case ImageFormat::Png32:
        return encodePng(image, PngPixels::Rgba);
    case ImageFormat::Gif:
        return encodeGif(image);
    case ImageFormat::Jpeg:
    case ImageFormat::JpegBaseline:
        // Leaves the switch for the shared JPEG code below.
        break;
    }
    QByteArray bytes;
    // The buffer writes straight into bytes, which must therefore outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    // Google's `jpg` is progressive, its `jpg-baseline` not.
    writer.setProgressiveScanWrite(format == ImageFormat::Jpeg);
    writer.write(image);
    return bytes;
}

// Must stay in step with encodeMap(): formats that share a type share a case.
QByteArray contentTypeFor(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Png32:
        return "image/png";
    case ImageFormat::Gif:
        return "image/gif";
    case ImageFormat::Jpeg:
    case ImageFormat::JpegBaseline:
        break;
    }
    return "image/jpeg";
}
