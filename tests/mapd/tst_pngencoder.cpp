// The service's own PNG encoder: what it writes decodes, with Qt's reader
// and with a reader by hand, to exactly the pixels it was given (or, in 256
// colours, within the bound), at every size and in every band layout.
#include "mapdtestsupport.h"
#include "encode/palette.h"
#include "encode/pngencoder.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

// Flat areas, sharp edges, antialiased lines and text, as a street map has;
// and noise, which no compressor can shorten.
QImage streetLikeImage(const QSize &size, QImage::Format format)
{
    QImage image(size, format);
    image.fill(QColor(242, 239, 233));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator random(quint32(size.width() * 7919 + size.height()));
    painter.setPen(QPen(Qt::white, 5));
    for (int i = 0; i < 20; ++i)
        painter.drawLine(QPointF(random.bounded(size.width()), random.bounded(size.height())),
                         QPointF(random.bounded(size.width()), random.bounded(size.height())));
    painter.drawText(QPointF(size.width() / 3.0, size.height() / 2.0),
                     QStringLiteral("© OpenStreetMap"));
    painter.end();
    // A band of noise in the lower half, where bands meet in large images.
    for (int y = size.height() / 2; y < qMin(size.height(), size.height() / 2 + 40); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y,
                           qRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
    return image;
}

// The image with only the colours of its first `colours` pixels' kinds: a
// street map of flat areas and text, without the antialiasing's blends.
QImage fewColours(const QSize &size, int colours)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y,
                           qRgb((x / 7 * 37 + y / 5) % colours * 255 / qMax(1, colours - 1),
                                ((x / 7 * 37 + y / 5) % colours * 7) % 256, 128));
    return image;
}

// Flat areas, antialiased roads and text: a street map's hundreds of
// blended colours, but no noise.
QImage streetMap(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(242, 239, 233));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator random(7);
    const QColor roads[] = {Qt::white, QColor(249, 178, 156), QColor(252, 214, 164),
                            QColor(170, 211, 223), QColor(173, 209, 158)};
    for (int i = 0; i < 60; ++i) {
        painter.setPen(QPen(roads[i % 5], 1 + random.bounded(8)));
        painter.drawLine(QPointF(random.bounded(size.width()), random.bounded(size.height())),
                         QPointF(random.bounded(size.width()), random.bounded(size.height())));
    }
    for (int i = 0; i < 10; ++i)
        painter.drawText(QPointF(random.bounded(size.width()), random.bounded(size.height())),
                         QStringLiteral("Brunswick Street"));
    painter.setBrush(QColor(0xea, 0x43, 0x35));
    painter.drawEllipse(QPointF(size.width() / 2.0, size.height() / 2.0), 10.5, 10.5);
    return image;
}

// Pixels each of one of `count` colours, moved by up to `spread` levels a
// channel: many colours, none of them flat.
QImage clusters(int count, int spread)
{
    QImage image(400, 300, QImage::Format_RGB32);
    QRandomGenerator random(3);
    std::vector<QRgb> centres;
    for (int c = 0; c < count; ++c)
        centres.push_back(qRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
    const auto moved = [&random, spread](int value) {
        return std::clamp(value + int(random.bounded(2 * spread + 1)) - spread, 0, 255);
    };
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb centre = centres[size_t(random.bounded(count))];
            image.setPixel(x, y,
                           qRgb(moved(qRed(centre)), moved(qGreen(centre)), moved(qBlue(centre))));
        }
    }
    return image;
}

// A PNG read by hand, apart from Qt's reader and the encoder: its chunks in
// order, and the rows of its one zlib stream, inflated by Qt's qUncompress
// (which wants the length first).
struct Png {
    QList<QByteArray> types;
    int colourType = -1;
    QSize size;
    QByteArray palette;
    QByteArray zlib; // the IDAT chunks' data, one after the other
    QByteArray rows; // inflated: each row a filter byte and the samples
};

quint32 bigEndian(const QByteArray &bytes, qsizetype at)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData() + at);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3];
}

std::optional<Png> readPng(const QByteArray &bytes)
{
    if (!bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return std::nullopt;
    Png png;
    qsizetype at = 8;
    while (at + 12 <= bytes.size()) {
        const quint32 length = bigEndian(bytes, at);
        const QByteArray type = bytes.mid(at + 4, 4);
        const QByteArray data = bytes.mid(at + 8, length);
        png.types.append(type);
        if (type == "IHDR") {
            png.size = QSize(int(bigEndian(data, 0)), int(bigEndian(data, 4)));
            png.colourType = uchar(data.at(9));
        } else if (type == "PLTE") {
            png.palette = data;
        } else if (type == "IDAT") {
            png.zlib += data;
        }
        at += 12 + length;
    }
    const int samples = png.colourType == 3 ? 1 : png.colourType == 2 ? 3 : 4;
    const quint32 rawLength = quint32(png.size.height() * (1 + samples * png.size.width()));
    QByteArray prefixed(4, 0);
    prefixed[0] = char(rawLength >> 24);
    prefixed[1] = char(rawLength >> 16);
    prefixed[2] = char(rawLength >> 8);
    prefixed[3] = char(rawLength);
    png.rows = qUncompress(prefixed + png.zlib);
    return png;
}

// The pixel at x, y as the hand-read PNG has it.
QRgb pngPixel(const Png &png, int x, int y)
{
    const int samples = png.colourType == 3 ? 1 : png.colourType == 2 ? 3 : 4;
    const auto *row = reinterpret_cast<const uchar *>(png.rows.constData()) +
        qsizetype(y) * (1 + samples * png.size.width()) + 1;
    const uchar *p = row + samples * x;
    if (png.colourType == 3) {
        const auto *entry = reinterpret_cast<const uchar *>(png.palette.constData()) + 3 * p[0];
        return qRgb(entry[0], entry[1], entry[2]);
    }
    return qRgba(p[0], p[1], p[2], samples == 4 ? p[3] : 255);
}

} // namespace

class tst_PngEncoder : public QObject {
    Q_OBJECT

private slots:
    void decodesToTheSamePixels_data();
    void decodesToTheSamePixels();
    void keepsTheAlphaChannel();
    void writtenByTheServicesEncoder_data();
    void writtenByTheServicesEncoder();
    void paletteQuantisedWithinTheBound_data();
    void paletteQuantisedWithinTheBound();
    void sameBytesWhateverTheThreads_data();
    void sameBytesWhateverTheThreads();
    void paletteOfManyColoursFallsBackTo24Bits();
    void nullImageGivesNothing();
};

void tst_PngEncoder::decodesToTheSamePixels_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");

    QTest::newRow("one pixel") << QSize(1, 1) << QImage::Format_RGB32;
    QTest::newRow("the window's first size") << QSize(171, 165) << QImage::Format_RGB32;
    QTest::newRow("exactly one band high") << QSize(64, pngBandRows) << QImage::Format_RGB32;
    QTest::newRow("one row past a band") << QSize(64, pngBandRows + 1) << QImage::Format_RGB32;
    QTest::newRow("one pixel wide, many bands") << QSize(1, 500) << QImage::Format_RGB32;
    QTest::newRow("full screen, many bands") << QSize(1920, 1080) << QImage::Format_RGB32;
    QTest::newRow("the largest map side") << QSize(2048, 2048) << QImage::Format_RGB32;
    QTest::newRow("24-bit source, converted") << QSize(300, 200) << QImage::Format_RGB888;
    QTest::newRow("indexed source, converted") << QSize(256, 256) << QImage::Format_Indexed8;
}

void tst_PngEncoder::decodesToTheSamePixels()
{
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);

    QImage image = streetLikeImage(size, QImage::Format_RGB32);
    if (format != QImage::Format_RGB32)
        image = image.convertToFormat(format);
    const QByteArray png = encodePng(image);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));

    QImage decoded;
    QVERIFY(decoded.loadFromData(png, "PNG"));
    QCOMPARE(decoded.size(), size);
    QVERIFY(!decoded.hasAlphaChannel());
    QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32),
             image.convertToFormat(QImage::Format_RGB32));
}

void tst_PngEncoder::keepsTheAlphaChannel()
{
    QImage image(40, 70, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixel(3, 50, qRgba(200, 10, 20, 128));
    QImage decoded;
    QVERIFY(decoded.loadFromData(encodePng(image), "PNG"));
    QVERIFY(decoded.hasAlphaChannel());
    QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32), image);
}

void tst_PngEncoder::writtenByTheServicesEncoder_data()
{
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("colourType");

    // Every encoder, a map over one band and one of many bands: Qt's writer
    // (libpng) would write a zlib header of its default level (78 9c or
    // 78 da), IDAT chunks of 8 KiB, and for opaque images no alpha.
    for (const QSize size : {QSize(171, 165), QSize(64, 33), QSize(1920, 1080)}) {
        const QString shown = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        QTest::addRow("24-bit, %s", qPrintable(shown)) << QStringLiteral("rgb") << size << 2;
        QTest::addRow("32-bit, %s", qPrintable(shown)) << QStringLiteral("rgba") << size << 6;
        QTest::addRow("8-bit palette, %s", qPrintable(shown))
            << QStringLiteral("palette") << size << 3;
    }
}

void tst_PngEncoder::writtenByTheServicesEncoder()
{
    QFETCH(QString, encoder);
    QFETCH(QSize, size);
    QFETCH(int, colourType);

    const QImage image = encoder == QLatin1String("palette")
        ? fewColours(size, 200)
        : streetLikeImage(size, QImage::Format_RGB32);
    const QByteArray bytes = encoder == QLatin1String("rgb") ? encodePng(image, PngPixels::Rgb)
        : encoder == QLatin1String("rgba")                   ? encodePng(image, PngPixels::Rgba)
                                                             : encodePalettePng(image);
    const std::optional<Png> png = readPng(bytes);
    QVERIFY(png);
    const QList<QByteArray> layout = colourType == 3
        ? QList<QByteArray>{"IHDR", "PLTE", "IDAT", "IEND"}
        : QList<QByteArray>{"IHDR", "IDAT", "IEND"};
    QCOMPARE(png->types, layout);
    QCOMPARE(png->colourType, colourType);
    QCOMPARE(png->size, size);
    // The service's zlib header: deflate, a 32 KiB window, the fastest level.
    QCOMPARE(png->zlib.left(2), QByteArray("\x78\x01"));
    const int samples = colourType == 3 ? 1 : colourType == 2 ? 3 : 4;
    QCOMPARE(png->rows.size(), qsizetype(size.height()) * (1 + samples * size.width()));
    for (const QPoint at :
         {QPoint(0, 0), QPoint(size.width() - 1, size.height() - 1),
          QPoint(size.width() / 2, size.height() - 1), QPoint(size.width() / 3, size.height() / 2)})
        QCOMPARE(pngPixel(*png, at.x(), at.y()), image.pixel(at) | 0xff000000);
}

void tst_PngEncoder::paletteQuantisedWithinTheBound_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("colours"); // of fewColours(); 0: any other image
    QTest::addColumn<bool>("searched"); // the boxes alone fall short

    QTest::newRow("256 colours: its own") << fewColours(QSize(400, 300), 256) << 256 << false;
    QTest::newRow("257 colours: one moved") << fewColours(QSize(400, 300), 257) << 257 << false;
    QTest::newRow("a street map's blends: quantised") << streetMap(QSize(640, 640)) << 0 << false;
    QTest::newRow("the window's map: quantised") << streetMap(QSize(171, 165)) << 0 << false;
    // Each band of 32 rows is mapped to the palette on a thread of its own.
    QTest::newRow("a full-screen map of many bands: quantised")
        << streetMap(QSize(1920, 1080)) << 0 << false;
    // Boxes that alone stay below the bound (38.8 dB), which giving each
    // colour its nearest entry lifts above it.
    QTest::newRow("clusters of close colours: nearest entries") << clusters(256, 2) << 0 << true;
}

void tst_PngEncoder::paletteQuantisedWithinTheBound()
{
    QFETCH(QImage, image);
    QFETCH(int, colours);
    QFETCH(bool, searched);

    QCOMPARE(quantise(image).searched, searched);
    const QSize size = image.size();
    const bool exact = colours > 0 && colours <= 256;
    const QByteArray bytes = encodePalettePng(image);
    const std::optional<Png> png = readPng(bytes);
    QVERIFY(png);
    QCOMPARE(png->colourType, 3);
    QVERIFY(png->palette.size() <= 3 * 256);
    QImage decoded;
    QVERIFY(decoded.loadFromData(bytes, "PNG"));
    decoded = decoded.convertToFormat(QImage::Format_RGB32);
    if (exact) {
        QCOMPARE(decoded, image);
    } else {
        QSet<QRgb> changed;
        QHash<QRgb, int> pixels;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                ++pixels[image.pixel(x, y)];
                if (decoded.pixel(x, y) != image.pixel(x, y))
                    changed.insert(image.pixel(x, y));
            }
        }
        const QList<QRgb> distinct = pixels.keys();
        QVERIFY2(distinct.size() > 256, qPrintable(QString::number(distinct.size())));
        // The flat colours (background, roads, the pin) keep their values
        // where the boxes pass, so that maps drawn side by side meet
        // without a seam.
        for (const QRgb colour : distinct) {
            if (!searched && pixels.value(colour) * 100 >= size.width() * size.height())
                QVERIFY2(!changed.contains(colour), qPrintable(QString::number(colour, 16)));
        }
        if (colours > 0) {
            // One colour too many: only the pixels of one colour move.
            QCOMPARE(distinct.size(), colours);
            QCOMPARE(changed.size(), 1);
        }
        const double quality = psnr(decoded, image);
        qInfo("%lld colours in 256: %.1f dB", qlonglong(distinct.size()), quality);
        QVERIFY2(quality >= 40, qPrintable(QString::number(quality)));
    }
}

void tst_PngEncoder::sameBytesWhateverTheThreads_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("its own colours") << fewColours(QSize(640, 640), 200);
    QTest::newRow("quantised") << streetMap(QSize(640, 640));
    QTest::newRow("quantised, full screen") << streetMap(QSize(1920, 1080));
    // The nearest-entry searches run in parts, as many as there are threads.
    QTest::newRow("quantised, nearest entries") << clusters(256, 2);
}

void tst_PngEncoder::sameBytesWhateverTheThreads()
{
    QFETCH(QImage, image);

    // The colours are counted in as many bands as the machine has threads:
    // replicas of the service on machines of other sizes must still answer
    // the same bytes, which their ETag names.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const QByteArray alone = encodePalettePng(image);
    pool->setMaxThreadCount(12);
    const QByteArray many = encodePalettePng(image);
    pool->setMaxThreadCount(threads);
    QVERIFY(!alone.isEmpty());
    QVERIFY(alone == many);
}

void tst_PngEncoder::paletteOfManyColoursFallsBackTo24Bits()
{
    // A band of noise: no 256 colours come near it, so the answer keeps
    // every colour, 24-bit.
    const QImage image = streetLikeImage(QSize(300, 200), QImage::Format_RGB32);
    const std::optional<Png> png = readPng(encodePalettePng(image));
    QVERIFY(png);
    QCOMPARE(png->colourType, 2);
    QCOMPARE(pngPixel(*png, 10, 110), image.pixel(10, 110));
}

void tst_PngEncoder::nullImageGivesNothing()
{
    QVERIFY(encodePng(QImage()).isEmpty());
    QVERIFY(encodePng(QImage(), PngPixels::Rgba).isEmpty());
    QVERIFY(encodePalettePng(QImage()).isEmpty());
}

QTEST_MAIN(tst_PngEncoder)
#include "tst_pngencoder.moc"
