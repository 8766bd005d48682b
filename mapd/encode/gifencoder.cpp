/*
 * Turns an image into GIF bytes in memory. encodeGif() first gets an indexed image, from
 * toPalette() or, where that gives none, from giflib's quantiser, then pads its colour table and
 * passes the rows to giflib, whose output is appended to a QByteArray. A failure at any of these
 * stages yields an empty array, never a partial file.
 */
#include "encode/gifencoder.h"

#include "encode/palette.h"

#include <QImage>

#include <gif_lib.h>

#include <memory>
#include <vector>

namespace {

// giflib's write callback: UserData is the array given to EGifOpen, and returning the full length
// tells giflib that the write succeeded.
int appendBytes(GifFileType *gif, const GifByteType *bytes, int length)
{
    static_cast<QByteArray *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), length);
    return length;
}

// Through giflib's quantiser, for images of more colours than palette.h
// takes on.
QImage quantisedByGiflib(const QImage &source)
{
    // RGB32 makes each pixel a QRgb, which the loop below relies on when it splits rows into the
    // quantiser's separate planes.
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    const size_t count = size_t(image.width()) * size_t(image.height());
    std::vector<GifByteType> red(count), green(count), blue(count), out(count);
    for (int y = 0; y < image.height(); ++y) {
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const size_t i = size_t(y) * size_t(image.width()) + size_t(x);
            red[i] = GifByteType(qRed(pixels[x]));
            green[i] = GifByteType(qGreen(pixels[x]));
            blue[i] = GifByteType(qBlue(pixels[x]));
        }
    }
    // Goes in as the most colours allowed and comes back as the number in use, which bounds the
    // colour table below.
    int colours = 256;
    GifColorType map[256];
    if (GifQuantizeBuffer(unsigned(image.width()), unsigned(image.height()), &colours, red.data(),
                          green.data(), blue.data(), out.data(), map) != GIF_OK)
        return {};
    QImage indexed(image.size(), QImage::Format_Indexed8);
    // Copied row by row because QImage pads scan lines to four bytes: a row 171 pixels wide takes
    // 172, while out is packed.
    for (int y = 0; y < image.height(); ++y)
        std::copy_n(out.data() + size_t(y) * size_t(image.width()), image.width(),
                    indexed.scanLine(y));
    QList<QRgb> table;
    for (int i = 0; i < colours; ++i)
        table.append(qRgb(map[i].Red, map[i].Green, map[i].Blue));
    indexed.setColorTable(table);
    return indexed;
}

} // namespace

QByteArray encodeGif(const QImage &image)
{
    if (image.isNull())
        return {};
    // Null when the image has more distinct colours than toPalette() accepts.
    QImage indexed = toPalette(image).image;
    if (indexed.isNull())
        indexed = quantisedByGiflib(image);
    if (indexed.isNull())
        return {};

    // A GIF's colour map has a power of two entries.
    const QList<QRgb> table = indexed.colorTable();
    // Five colours give 8 entries, 256 stay 256. GifMakeMapObject refuses other sizes; the surplus
    // entries are black and no pixel refers to them.
    int entries = 2;
    while (entries < table.size())
        entries *= 2;
    std::vector<GifColorType> colours(size_t(entries), GifColorType{0, 0, 0});
    for (qsizetype i = 0; i < table.size(); ++i)
        colours[size_t(i)] = {GifByteType(qRed(table.at(i))), GifByteType(qGreen(table.at(i))),
                              GifByteType(qBlue(table.at(i)))};
    const std::unique_ptr<ColorMapObject, void (*)(ColorMapObject *)> map(
        GifMakeMapObject(entries, colours.data()), GifFreeMapObject);
    if (!map)
        return {};

    QByteArray bytes;
    int error = 0;
    GifFileType *gif = EGifOpen(&bytes, appendBytes, &error);
    if (!gif)
        return {};
    // The map goes in as the global one; the image's own is null, so its pixels use the global
    // map.
    bool ok = EGifPutScreenDesc(gif, indexed.width(), indexed.height(), map->BitsPerPixel, 0,
                                map.get()) == GIF_OK &&
        EGifPutImageDesc(gif, 0, 0, indexed.width(), indexed.height(), false, nullptr) == GIF_OK;
    for (int y = 0; y < indexed.height() && ok; ++y)
        ok = EGifPutLine(gif, const_cast<GifByteType *>(indexed.constScanLine(y)),
                         indexed.width()) == GIF_OK;
    // Closing comes first in the condition so that it also runs after a failed row; it writes the
    // trailer and releases gif.
    if (EGifCloseFile(gif, &error) != GIF_OK || !ok)
        return {};
    return bytes;
}
