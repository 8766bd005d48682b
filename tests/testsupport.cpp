/*
 * Shared tools for tests of the window: they find its widgets by object name, catch its network
 * manager through an event filter, make images with known pixels and read this process's memory
 * from /proc. Where encoding or /proc fails, the program ends through qFatal, so callers get no
 * error value to check; a widget that is not found comes back as null.
 */
#include "testsupport.h"

#include "mainwindow.h"
#include "testpositionplugin.h"

#include <QBuffer>
#include <QChildEvent>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// The application object must exist before the probe and outlive it, and the probe must be in
// place before the manager takes its first child.
ManagerProbe::ManagerProbe()
{
    QCoreApplication::instance()->installEventFilter(this);
}

ManagerProbe::~ManagerProbe()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool ManagerProbe::eventFilter(QObject *watched, QEvent *event)
{
    // ChildAdded goes to the parent, so the watched object is the manager itself. The first one is
    // kept; once it is destroyed the QPointer reads null and another can be caught.
    if (event->type() == QEvent::ChildAdded && !found) {
        if (auto *manager = qobject_cast<QNetworkAccessManager *>(watched))
            found = manager;
    }
    // False lets the event go on to its receiver, so watching changes nothing.
    return false;
}

namespace TestSupport {

QPushButton *button(MainWindow &window)
{
    return window.findChild<QPushButton *>(QStringLiteral("pushButton"));
}

QLineEdit *latitudeField(MainWindow &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("lineEdit"));
}

QLineEdit *longitudeField(MainWindow &window)
{
    return window.findChild<QLineEdit *>(QStringLiteral("lineEdit_2"));
}

TestPositionSource *clickForSource(MainWindow &window)
{
    // The click is handled before this call returns. The search covers the window's descendants,
    // so the source must have the window among its ancestors.
    QTest::mouseClick(button(window), Qt::LeftButton);
    return window.findChild<TestPositionSource *>();
}

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        qFatal("cannot encode a test image as %s", format);
    return bytes;
}

QImage solidImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QRgb coordinateColour(int x, int y)
{
    // Red and green repeat every 256 pixels and blue tells the blocks apart: (300, 10) gives red
    // 44, green 10, blue 215. Colours are unique while x is below 512 and y below 768.
    return qRgb(x % 256, y % 256, 255 - (x / 256) * 40 - (y / 256) * 80);
}

QImage coordinateImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, coordinateColour(x, y));
    }
    return image;
}

QByteArray solidGif(int width, int height, QRgb colour)
{
    QByteArray gif("GIF89a");
    // GIF stores numbers low byte first: 300 becomes 0x2c, 0x01.
    auto put16 = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    put16(width);
    put16(height);
    gif.append(char(0x80)); // global colour table of two entries
    gif.append('\0');
    gif.append('\0');
    // Entry 0 is the wanted colour; the black entry 1 after it only fills the table.
    gif.append(char(qRed(colour))).append(char(qGreen(colour))).append(char(qBlue(colour)));
    gif.append(3, '\0');
    gif.append(',');
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    gif.append('\0');

    // LZW with a minimum code size of 2: clear is 4, end is 5, codes are three
    // bits wide. Sending a clear code before every pixel keeps the decoder's
    // table from growing, so every pixel is the literal code 0.
    const int minimumCodeSize = 2;
    gif.append(char(minimumCodeSize));
    QByteArray data;
    quint32 bits = 0;
    int bitCount = 0;
    // Codes are packed from the lowest bit up. A single pixel sends 4, 0, 5, which make 0x144:
    // byte 0x44 goes out here and the one bit left over becomes 0x01 after the loop.
    auto putCode = [&](int code) {
        bits |= quint32(code) << bitCount;
        bitCount += 3;
        while (bitCount >= 8) {
            data.append(char(bits & 0xff));
            bits >>= 8;
            bitCount -= 8;
        }
    };
    for (int pixel = 0; pixel < width * height; ++pixel) {
        putCode(4);
        putCode(0);
    }
    putCode(5);
    if (bitCount > 0)
        data.append(char(bits & 0xff));
    // A block's length must fit one byte, so 600 bytes go out as 255, 255 and 90. The zero byte
    // after the loop ends the image data.
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        gif.append(char(block.size()));
        gif.append(block);
    }
    gif.append('\0');
    gif.append(';');
    return gif;
}

QByteArray privateBusConfiguration(const QString &address)
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>)" +
        address.toUtf8() +
        R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

static qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/status");
    // The colon keeps a field from matching a longer name that begins the same way. A line such as
    // "VmRSS:   5120 kB" yields 5120.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    qFatal("no %s in /proc/self/status", field);
}

qint64 residentKiB()
{
    return statusKiB("VmRSS");
}

qint64 peakResidentKiB()
{
    return statusKiB("VmHWM");
}

// The peak drops to the present resident size, not to zero, so measure growth against
// residentKiB() taken at the same moment.
void resetPeakResident()
{
    // Writing 5 to clear_refs resets the peak resident size (Linux 4.0 on).
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        qFatal("cannot reset the peak resident size");
}

} // namespace TestSupport
