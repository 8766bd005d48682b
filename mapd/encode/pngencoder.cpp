#include "encode/pngencoder.h"

#include "base/bands.h"
#include "encode/palette.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// zlib's fastest level. Measured on street maps of 640 x 640 and
// 1920 x 1080: level 1 without row filters was both the fastest and the
// smallest of the settings tried, 30 % smaller than Qt's writer at its
// compression 20.
constexpr int zlibLevel = 1;
// Palette rows are compressed as runs of one entry only (zlib's Z_RLE,
// which looks one byte back and so makes no use of the window below): a
// quantised map's rows are mostly long runs, and looking for longer matches
// found less. Measured on street maps of 171 x 165 to 1920 x 1080 against
// zlib's default search at the same level: 4 to 8 % smaller, and compressed
// 8 to 16 % sooner.
constexpr int paletteStrategy = Z_RLE;
// zlib's full 32 KiB history, and its default internal memory.
constexpr int zlibWindowBits = 15;
constexpr int zlibMemLevel = 8;
// PNG: 8 bits per sample, colour type 2 (RGB), deflate, adaptive filtering
// (each row names its filter: here always 0, none), no interlacing.
constexpr char pngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr int bitDepth = 8;
constexpr int colourTypeRgb = 2;
constexpr int colourTypePalette = 3;
constexpr int colourTypeRgba = 6;
constexpr int filterNone = 0;

// Bytes of one pixel in the PNG's rows.
int pixelBytes(int colourType)
{
    return colourType == colourTypePalette ? 1 : colourType == colourTypeRgb ? 3 : 4;
}

void appendBigEndian(QByteArray &out, quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    appendBigEndian(out, quint32(data.size()));
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data);
    // The chunk's CRC covers its type and its data.
    const auto *covered = reinterpret_cast<const Bytef *>(out.constData() + start);
    appendBigEndian(out, quint32(crc32(0, covered, uInt(out.size() - start))));
}

struct Band {
    QByteArray deflated; // raw deflate, ending on a byte boundary
    uLong adler = adler32(0, nullptr, 0);
    uLong rawLength = 0;
    bool ok = false;
};

// Writes one row's samples (R, G, B (and A) or palette indices) into out.
using RowWriter = std::function<void(int y, Bytef *out)>;

// The band's rows, each a filter byte and the samples, compressed as a piece
// of one deflate stream: the last band ends the stream, the others end with
// a sync flush, so that the pieces can stand one after the other.
Band deflateBand(int width, int height, int colourType, const RowWriter &writeRow, int first,
                 int last)
{
    Band band;
    z_stream stream{};
    if (deflateInit2(&stream, zlibLevel, Z_DEFLATED, -zlibWindowBits, zlibMemLevel,
                     colourType == colourTypePalette ? paletteStrategy : Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return band;
    std::vector<Bytef> row(1 + size_t(pixelBytes(colourType)) * size_t(width));
    band.rawLength = uLong(row.size()) * uLong(last - first);
    // deflateBound covers a finished stream; a sync flush adds at most an
    // empty stored block, 5 bytes, and a byte of padding.
    band.deflated.resize(qsizetype(deflateBound(&stream, band.rawLength)) + 16);
    stream.next_out = reinterpret_cast<Bytef *>(band.deflated.data());
    stream.avail_out = uInt(band.deflated.size());
    const bool finishes = last == height;
    bool ok = true;
    for (int y = first; y < last && ok; ++y) {
        row[0] = filterNone;
        writeRow(y, row.data() + 1);
        band.adler = adler32(band.adler, row.data(), uInt(row.size()));
        stream.next_in = row.data();
        stream.avail_in = uInt(row.size());
        const int flush = y + 1 < last ? Z_NO_FLUSH : (finishes ? Z_FINISH : Z_SYNC_FLUSH);
        const int result = deflate(&stream, flush);
        // Room left over means that zlib has written all it had.
        ok = stream.avail_in == 0 && stream.avail_out > 0 &&
            result == (flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    }
    band.deflated.resize(qsizetype(stream.total_out));
    // Gives back the rest of the bound, about five sixths of it for a street
    // map, while the other bands are still being compressed.
    band.deflated.squeeze();
    deflateEnd(&stream);
    band.ok = ok;
    return band;
}

QByteArray encodeWithQt(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return {};
    return bytes;
}

QByteArray encodeRows(int width, int height, int colourType, const QList<QRgb> &palette,
                      const RowWriter &writeRow)
{
    // The bands go to Qt's shared pool where a thread is free and are
    // compressed here otherwise, so that an encoding never waits for a pool
    // that other work has filled.
    const int bands = (height + pngBandRows - 1) / pngBandRows;
    std::vector<Band> results(static_cast<size_t>(bands));
    forEachBand(bands, bands, [&, width, height, colourType](int i, int, int) {
        results[size_t(i)] = deflateBand(width, height, colourType, writeRow, i * pngBandRows,
                                         qMin(height, (i + 1) * pngBandRows));
    });

    // A zlib stream: its header (deflate, 32 KiB window, fastest level),
    // the bands' pieces, and the checksum of all rows.
    QByteArray data;
    qsizetype total = 6;
    for (const Band &band : results)
        total += band.deflated.size();
    data.reserve(total);
    data.append(char(0x78));
    data.append(char(0x01));
    uLong adler = adler32(0, nullptr, 0);
    for (const Band &band : results) {
        if (!band.ok)
            return {};
        data.append(band.deflated);
        adler = adler32_combine(adler, band.adler, z_off_t(band.rawLength));
    }
    appendBigEndian(data, quint32(adler));

    QByteArray header;
    appendBigEndian(header, quint32(width));
    appendBigEndian(header, quint32(height));
    header.append(char(bitDepth));
    header.append(char(colourType));
    header.append(char(0)); // deflate
    header.append(char(0)); // adaptive filtering
    header.append(char(0)); // no interlacing

    QByteArray png(pngSignature, sizeof pngSignature - 1);
    png.reserve(png.size() + 3 * 12 + header.size() + data.size());
    appendChunk(png, "IHDR", header);
    if (colourType == colourTypePalette) {
        QByteArray entries;
        for (const QRgb colour : palette) {
            entries.append(char(qRed(colour)));
            entries.append(char(qGreen(colour)));
            entries.append(char(qBlue(colour)));
        }
        appendChunk(png, "PLTE", entries);
    }
    appendChunk(png, "IDAT", data);
    appendChunk(png, "IEND", {});
    return png;
}

} // namespace

QByteArray encodePng(const QImage &source, PngPixels pixels)
{
    if (source.isNull())
        return {};
    if (pixels == PngPixels::Rgb && source.hasAlphaChannel())
        return encodeWithQt(source);
    const QImage::Format format =
        pixels == PngPixels::Rgb ? QImage::Format_RGB32 : QImage::Format_ARGB32;
    const QImage image = source.format() == format ||
            (pixels == PngPixels::Rgba && source.format() == QImage::Format_RGB32)
        ? source
        : source.convertToFormat(format);
    const bool alpha = pixels == PngPixels::Rgba;
    const int width = image.width();
    const QByteArray png =
        encodeRows(width, image.height(), alpha ? colourTypeRgba : colourTypeRgb, {},
                   [&image, alpha, width](int y, Bytef *out) {
                       const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
                       for (int x = 0; x < width; ++x) {
                           *out++ = Bytef(qRed(pixels[x]));
                           *out++ = Bytef(qGreen(pixels[x]));
                           *out++ = Bytef(qBlue(pixels[x]));
                           if (alpha)
                               *out++ = Bytef(qAlpha(pixels[x]));
                       }
                   });
    return png.isEmpty() ? encodeWithQt(image) : png;
}

QByteArray encodePalettePng(const QImage &source)
{
    if (source.isNull())
        return {};
    const QImage image = source.format() == QImage::Format_RGB32
        ? source
        : source.convertToFormat(QImage::Format_RGB32);
    const Quantisation quantised = quantise(image);
    // A map that 256 colours cannot hold within the bound (aerial imagery)
    // keeps its colours, 24-bit.
    if (quantised.isNull() || quantised.psnr < minPalettePsnr)
        return encodePng(source, PngPixels::Rgb);
    // Each band's rows are mapped to their entries on the band's thread, as
    // they are compressed.
    const int width = image.width();
    const QByteArray png = encodeRows(
        width, image.height(), colourTypePalette, quantised.palette,
        [&image, &quantised, width](int y, Bytef *out) {
            quantised.mapRow(reinterpret_cast<const QRgb *>(image.constScanLine(y)), width, out);
        });
    return png.isEmpty() ? encodePng(source, PngPixels::Rgb) : png;
}
