// The service's own PNG encoder: what it writes decodes, with Qt's reader,
// to exactly the pixels it was given, at every size and in every band layout.
#include "pngencoder.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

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

} // namespace

class tst_PngEncoder : public QObject {
    Q_OBJECT

private slots:
    void decodesToTheSamePixels_data();
    void decodesToTheSamePixels();
    void keepsTheAlphaChannel();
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

void tst_PngEncoder::nullImageGivesNothing()
{
    QVERIFY(encodePng(QImage()).isEmpty());
}

QTEST_MAIN(tst_PngEncoder)
#include "tst_pngencoder.moc"
