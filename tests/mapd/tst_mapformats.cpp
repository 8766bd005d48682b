// The map in each of Google's formats, each read back by a decoder other
// than the one that wrote it: the PNG header's bytes, giflib's own reader,
// the JPEG's markers and quantisation table.
#include "encode/mapencoding.h"
#include "render/mapdrawing.h"
#include "mapdtestsupport.h"

#include <QTest>
#include <QUrlQuery>

#include <gif_lib.h>

#include <cstring>

Q_DECLARE_METATYPE(ImageFormat)

namespace {

// The window's map, from colour-coded tiles, with its pin and an
// attribution: flat colours and a few hundred antialiased blends.
QImage windowMap()
{
    const MapQuery query = parse("center=-27.5724,153.091&zoom=12&size=171x165&markers=color:"
                                 "red%7Clabel:Y%7C-27.5724,153.091");
    const MapView view = viewFor(query);
    QHash<TileId, QImage> tiles;
    for (const TileId &tile : tilesFor(view))
        tiles.insert(tile, tileImage(tile));
    return drawMap(query, view, tiles, QStringLiteral("© OpenStreetMap contributors"));
}

// The JPEG's segments by marker: the frame's kind, and the first
// quantisation table as written.
struct Jpeg {
    QList<int> markers;
    QByteArray firstTable; // 64 entries, 8-bit, in the zigzag order of the file
};

Jpeg readJpeg(const QByteArray &bytes)
{
    Jpeg jpeg;
    qsizetype at = 2;
    while (at + 4 <= bytes.size() && uchar(bytes.at(at)) == 0xff) {
        const int marker = uchar(bytes.at(at + 1));
        const int length = uchar(bytes.at(at + 2)) << 8 | uchar(bytes.at(at + 3));
        jpeg.markers.append(marker);
        if (marker == 0xdb && jpeg.firstTable.isEmpty())
            jpeg.firstTable = bytes.mid(at + 5, 64);
        if (marker == 0xda)
            break; // the scan's entropy-coded data follow
        at += 2 + length;
    }
    return jpeg;
}

struct GifReading {
    QSize size;
    QImage image;
};

int readFromBuffer(GifFileType *gif, GifByteType *into, int length)
{
    auto *rest = static_cast<QByteArray *>(gif->UserData);
    const int n = int(qMin<qsizetype>(length, rest->size()));
    std::memcpy(into, rest->constData(), size_t(n));
    rest->remove(0, n);
    return n;
}

// giflib's reader: the screen's size and the first image's pixels.
std::optional<GifReading> readGif(QByteArray bytes)
{
    int error = 0;
    GifFileType *gif = DGifOpen(&bytes, readFromBuffer, &error);
    if (!gif)
        return std::nullopt;
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        DGifCloseFile(gif, &error);
        return std::nullopt;
    }
    GifReading reading;
    reading.size = QSize(gif->SWidth, gif->SHeight);
    const SavedImage &first = gif->SavedImages[0];
    const ColorMapObject *map =
        first.ImageDesc.ColorMap ? first.ImageDesc.ColorMap : gif->SColorMap;
    reading.image = QImage(first.ImageDesc.Width, first.ImageDesc.Height, QImage::Format_RGB32);
    for (int y = 0; y < first.ImageDesc.Height; ++y) {
        for (int x = 0; x < first.ImageDesc.Width; ++x) {
            const GifColorType c = map->Colors[first.RasterBits[y * first.ImageDesc.Width + x]];
            reading.image.setPixel(x, y, qRgb(c.Red, c.Green, c.Blue));
        }
    }
    DGifCloseFile(gif, &error);
    return reading;
}

} // namespace

class tst_MapFormats : public QObject {
    Q_OBJECT

private slots:
    void png_data();
    void png();
    void gif();
    void gifOfManyColours();
    void jpeg_data();
    void jpeg();
    void contentTypes_data();
    void contentTypes();
};

void tst_MapFormats::png_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("colourType");

    // Google's png is its png8.
    QTest::newRow("no format: 8-bit palette") << QByteArray() << 3;
    QTest::newRow("png: 8-bit palette") << QByteArray("png") << 3;
    QTest::newRow("png8: 8-bit palette") << QByteArray("png8") << 3;
    QTest::newRow("png32: 32-bit") << QByteArray("png32") << 6;
}

void tst_MapFormats::png()
{
    QFETCH(QByteArray, format);
    QFETCH(int, colourType);

    const QImage map = windowMap();
    const MapQuery query =
        parse("center=1,2&zoom=3&size=10x10" + (format.isEmpty() ? "" : "&format=" + format));
    const QByteArray bytes = encodeMap(map, query.format);
    // The signature, then IHDR: width and height at 16 and 20, the bit
    // depth at 24, the colour type at 25.
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"));
    QCOMPARE(bytes.mid(16, 8), QByteArray("\0\0\0\xab\0\0\0\xa5", 8));
    QCOMPARE(int(bytes.at(24)), 8);
    QCOMPARE(int(bytes.at(25)), colourType);
    QImage decoded;
    QVERIFY(decoded.loadFromData(bytes, "PNG"));
    QVERIFY2(psnr(decoded.convertToFormat(QImage::Format_RGB32), map) >= 40,
             qPrintable(QString::number(psnr(decoded.convertToFormat(QImage::Format_RGB32), map))));
}

void tst_MapFormats::gif()
{
    const QImage map = windowMap();
    const QByteArray bytes =
        encodeMap(map, parse("center=1,2&zoom=3&size=10x10&format=gif").format);
    QVERIFY(bytes.startsWith("GIF8"));
    const std::optional<GifReading> reading = readGif(bytes);
    QVERIFY(reading);
    QCOMPARE(reading->size, QSize(171, 165));
    QCOMPARE(reading->image.size(), QSize(171, 165));
    const double quality = psnr(reading->image, map);
    QVERIFY2(quality >= 40, qPrintable(QString::number(quality)));
    // The tiles' flat colours come through exactly.
    QCOMPARE(reading->image.pixel(5, 5), map.pixel(5, 5));
    QCOMPARE(reading->image.pixel(165, 5), map.pixel(165, 5));
}

void tst_MapFormats::gifOfManyColours()
{
    // Noise of more colours than the service's own palette takes on: giflib
    // quantises it, and the GIF still holds the whole image.
    QImage noise(320, 320, QImage::Format_RGB32);
    quint32 seed = 1;
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y,
                           qRgb(int(seed >> 24), int(seed >> 16) & 0xff, int(seed >> 8) & 0xff));
        }
    }
    const std::optional<GifReading> reading = readGif(encodeMap(noise, ImageFormat::Gif));
    QVERIFY(reading);
    QCOMPARE(reading->size, noise.size());
    // Quantised, but near: within 20 dB of noise is a palette, not garbage.
    QVERIFY2(psnr(reading->image, noise) > 20,
             qPrintable(QString::number(psnr(reading->image, noise))));
}

void tst_MapFormats::jpeg_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("frame");

    QTest::newRow("jpg: progressive") << QByteArray("jpg") << 0xc2;
    QTest::newRow("jpg-baseline: baseline") << QByteArray("jpg-baseline") << 0xc0;
}

void tst_MapFormats::jpeg()
{
    QFETCH(QByteArray, format);
    QFETCH(int, frame);

    const QImage map = windowMap();
    const QByteArray bytes =
        encodeMap(map, parse("center=1,2&zoom=3&size=10x10&format=" + format).format);
    QVERIFY(bytes.startsWith("\xff\xd8"));
    const Jpeg jpeg = readJpeg(bytes);
    QVERIFY(jpeg.markers.contains(frame));
    QVERIFY(!jpeg.markers.contains(frame == 0xc2 ? 0xc0 : 0xc2));
    // Quality 90 scales the standard luminance table by a fifth: its first
    // entries 16, 11, 12 become 3, 2, 2 (quality 50 keeps them as they are).
    QCOMPARE(jpeg.firstTable.left(3), QByteArray("\x03\x02\x02"));
    const QImage decoded = QImage::fromData(bytes, "JPEG").convertToFormat(QImage::Format_RGB32);
    QCOMPARE(decoded.size(), map.size());
    QVERIFY2(psnr(decoded, map) >= 30, qPrintable(QString::number(psnr(decoded, map))));
}

void tst_MapFormats::contentTypes_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("png") << QByteArray("png") << QByteArray("image/png");
    QTest::newRow("png8") << QByteArray("png8") << QByteArray("image/png");
    QTest::newRow("png32") << QByteArray("png32") << QByteArray("image/png");
    QTest::newRow("gif") << QByteArray("gif") << QByteArray("image/gif");
    QTest::newRow("jpg") << QByteArray("jpg") << QByteArray("image/jpeg");
    QTest::newRow("jpg-baseline") << QByteArray("jpg-baseline") << QByteArray("image/jpeg");
}

void tst_MapFormats::contentTypes()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, contentType);

    QCOMPARE(contentTypeFor(parse("center=1,2&zoom=3&size=10x10&format=" + format).format),
             contentType);
}

QTEST_MAIN(tst_MapFormats)
#include "tst_mapformats.moc"
