// Custom marker icons: read only from the operator's folder, only the files
// that may be read, and drawn with their anchor and scale.
#include "encode/gifencoder.h"
#include "render/icons.h"
#include "render/mapdrawing.h"
#include "mapdtestsupport.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// An icon red above, blue below its middle row.
QImage twoColourIcon(const QSize &size)
{
    // For an odd height the middle row is blue: a single row gives 1 / 2 = 0, so long.png is blue
    // throughout. qRgb sets alpha to 255, so the icon is opaque.
    QImage icon(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            icon.setPixel(x, y, y < size.height() / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    return icon;
}

// The writer fills the buffer, which stores straight into the returned bytes; the buffer has to be
// open before the writer uses it. Quality 100 keeps the JPEG's loss small.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(100);
    writer.write(image);
    return bytes;
}

// A short write counts as a failure. The file closes on return, so its bytes can be read by the
// next step.
bool write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Compares channel by channel, the tolerance included, and ignores alpha.
bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
        std::abs(qGreen(a) - qGreen(b)) <= tolerance && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace

// QTest runs initTestCase first and each _data slot before its test. The tests share the folder
// made there and only read it; each builds its own IconSet from it.
class tst_MapIcons : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void whichFilesCount_data();
    void whichFilesCount();
    void anchors_data();
    void anchors();
    void unknownIconDrawsTheDefaultPin();
    void missingIconsWarned_data();
    void missingIconsWarned();

private:
    // Both directories are removed with the test object. They are separate so that a link from one
    // to the other really leaves the icon folder.
    QTemporaryDir dir;
    QTemporaryDir outside;
    QString folder;
};

// A failed check here keeps the other tests from running, so they can rely on the files being
// there.
void tst_MapIcons::initTestCase()
{
    QVERIFY(dir.isValid() && outside.isValid());
    // Set before the lambda below is called, since that builds its paths from this member.
    folder = dir.filePath(QStringLiteral("icons"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    // These same bytes go under several names and places, so where such a file is refused, its
    // name or place is the reason and not its content.
    const QByteArray png = encoded(twoColourIcon(QSize(10, 20)), "png");
    const auto in = [this](const char *name) { return folder + u'/' + QLatin1String(name); };
    QVERIFY(write(in("square.png"), png));
    // Qt writes no GIF; the service's own encoder does.
    QVERIFY(write(in("pin.gif"), encodeGif(twoColourIcon(QSize(8, 8)))));
    QVERIFY(write(in("pin.jpg"), encoded(twoColourIcon(QSize(16, 16)), "jpeg")));
    QVERIFY(write(in("a_PNG-named.jpg"), png));
    // 64 x 64 and 4096 x 1 both come to 4096 pixels; 65 x 64 comes to 4160 and is the first of the
    // three over the limit.
    QVERIFY(write(in("google-size.png"), encoded(twoColourIcon(QSize(64, 64)), "png")));
    QVERIFY(write(in("long.png"), encoded(twoColourIcon(QSize(4096, 1)), "png")));
    QVERIFY(write(in("too-large.png"), encoded(twoColourIcon(QSize(65, 64)), "png")));
    QVERIFY(write(in(".hidden.png"), png));
    QVERIFY(write(in("with space.png"), png));
    QVERIFY(write(in("text.png"), "not an image"));
    // The header sits at the front and survives the cut, so the size can still be read while the
    // pixels are incomplete.
    QVERIFY(write(in("cut.png"), png.left(png.size() / 2)));
    // The zeros follow the PNG's end, so the image itself is whole and only the file's length sets
    // it apart from square.png.
    QVERIFY(write(in("huge-file.png"), png + QByteArray(300 * 1024, '\0')));
    QVERIFY(write(in("sub/inner.png"), png));
    QVERIFY(write(outside.filePath(QStringLiteral("secret.png")), png));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret.png")), in("link.png")));
    // A relative target is resolved from the link's own directory, so this one leads to the
    // square.png beside it.
    QVERIFY(QFile::link(QStringLiteral("square.png"), in("link-inside.png")));
    // Mode 0600 lets the owner read it, so permissions are not what rules it out. A plain blocking
    // open for reading would wait for a writer and hang the test.
    QCOMPARE(mkfifo(QFile::encodeName(in("fifo.png")).constData(), 0600), 0);
}

void tst_MapIcons::whichFilesCount_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size"); // invalid: not in the set

    QTest::newRow("a PNG") << QStringLiteral("square.png") << QSize(10, 20);
    QTest::newRow("a GIF") << QStringLiteral("pin.gif") << QSize(8, 8);
    QTest::newRow("a JPEG") << QStringLiteral("pin.jpg") << QSize(16, 16);
    QTest::newRow("a PNG by its bytes, whatever its name says")
        << QStringLiteral("a_PNG-named.jpg") << QSize(10, 20);
    QTest::newRow("64 x 64, Google's largest")
        << QStringLiteral("google-size.png") << QSize(64, 64);
    QTest::newRow("4096 x 1: the area counts") << QStringLiteral("long.png") << QSize(4096, 1);
    QTest::newRow("65 x 64: too large") << QStringLiteral("too-large.png") << QSize();
    QTest::newRow("a dot file") << QStringLiteral(".hidden.png") << QSize();
    QTest::newRow("a name with a space") << QStringLiteral("with space.png") << QSize();
    QTest::newRow("not an image") << QStringLiteral("text.png") << QSize();
    QTest::newRow("a cut PNG") << QStringLiteral("cut.png") << QSize();
    QTest::newRow("a file too large to be an icon") << QStringLiteral("huge-file.png") << QSize();
    QTest::newRow("a file in a subfolder") << QStringLiteral("sub/inner.png") << QSize();
    QTest::newRow("the subfolder") << QStringLiteral("sub") << QSize();
    QTest::newRow("a link out of the folder") << QStringLiteral("link.png") << QSize();
    // The target is itself accepted under its own name, so it is being a link that excludes this
    // one.
    QTest::newRow("a link within the folder") << QStringLiteral("link-inside.png") << QSize();
    QTest::newRow("a FIFO, never opened for long") << QStringLiteral("fifo.png") << QSize();
    QTest::newRow("not there") << QStringLiteral("nothing.png") << QSize();
}

void tst_MapIcons::whichFilesCount()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);

    const IconSet icons(folder);
    const QImage icon = icons.icon(name);
    // A default QSize is -1 x -1 and so invalid, which stands for a null image here.
    QCOMPARE(icon.isNull(), !size.isValid());
    if (size.isValid())
        QCOMPARE(icon.size(), size);
    // PNG is lossless, so the colours are compared exactly: row 2 lies in the red rows 0 to 9, row
    // 17 in the blue rows 10 to 19.
    if (name == QLatin1String("square.png")) {
        QCOMPARE(icon.pixel(5, 2), qRgb(255, 0, 0));
        QCOMPARE(icon.pixel(5, 17), qRgb(0, 0, 255));
    }
}

void tst_MapIcons::anchors_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QRect>("drawn"); // the icon's pixels, from the tip

    // square.png is 10 x 20.
    QTest::newRow("the default: bottom centre") << QByteArray() << 1 << QRect(-5, -20, 10, 20);
    QTest::newRow("top") << QByteArray("anchor:top%7C") << 1 << QRect(-5, 0, 10, 20);
    QTest::newRow("left") << QByteArray("anchor:left%7C") << 1 << QRect(0, -10, 10, 20);
    QTest::newRow("center") << QByteArray("anchor:center%7C") << 1 << QRect(-5, -10, 10, 20);
    QTest::newRow("topright") << QByteArray("anchor:topright%7C") << 1 << QRect(-10, 0, 10, 20);
    QTest::newRow("bottomleft") << QByteArray("anchor:bottomleft%7C") << 1 << QRect(0, -20, 10, 20);
    QTest::newRow("in pixels, 2,6") << QByteArray("anchor:2,6%7C") << 1 << QRect(-2, -6, 10, 20);
    QTest::newRow("a map of scale 2: twice the pixels")
        << QByteArray() << 2 << QRect(-10, -40, 20, 40);
    // The icon is drawn at map scale over icon scale: 2 / 2 leaves 10 x 20, and 2 / 4 below gives
    // 5 x 10.
    QTest::newRow("an icon of scale 2 on a map of scale 2: its own pixels")
        << QByteArray("scale:2%7C") << 2 << QRect(-5, -20, 10, 20);
    QTest::newRow("an icon of scale 2 on a map of scale 2, anchored in its pixels")
        << QByteArray("scale:2%7Canchor:2,6%7C") << 2 << QRect(-2, -6, 10, 20);
    QTest::newRow("an icon of scale 4 on a map of scale 2: half its pixels")
        << QByteArray("scale:4%7Canchor:topleft%7C") << 2 << QRect(0, 0, 5, 10);
}

void tst_MapIcons::anchors()
{
    QFETCH(QByteArray, style);
    QFETCH(int, scale);
    QFETCH(QRect, drawn);

    // No tiles: the icon on the background. The tip at the world's centre
    // stands on a pixel corner, the map's middle.
    const IconSet icons(folder);
    const MapQuery query =
        parse("center=0,0&zoom=2&size=100x100&scale=" + QByteArray::number(scale) +
              "&markers=icon:https://example.org/pins/square.png%7C" + style + "0,0");
    // A warning would mean that part of the style was not taken as written, and the positions
    // below would then prove little.
    QVERIFY(query.warnings.isEmpty());
    const QImage map = drawMap(query, viewFor(query), {}, QString(), &icons);
    const QPoint tip(50 * scale, 50 * scale);
    // The default row at scale 1 gives left 45, top 30, right 54 and bottom 49, as QRect's right
    // and bottom are the last pixels inside.
    const QRect at = drawn.translated(tip);
    const int half = at.height() / 2;
    // Samples the middle of each half, rows 35 and 44 in that example, away from the seam where
    // scaling may blend red and blue.
    QVERIFY(near(map.pixel(at.center().x(), at.top() + half / 2), qRgb(255, 0, 0), 8));
    QVERIFY(near(map.pixel(at.center().x(), at.bottom() - half / 2), qRgb(0, 0, 255), 8));
    // Two pixels out leaves one pixel free for a blended edge. The loop's point hides the member
    // directory of the same name.
    for (const QPoint outside :
         {QPoint(at.left() - 2, at.center().y()), QPoint(at.right() + 2, at.center().y()),
          QPoint(at.center().x(), at.top() - 2), QPoint(at.center().x(), at.bottom() + 2)})
        QCOMPARE(map.pixel(outside), backgroundColour());
}

void tst_MapIcons::unknownIconDrawsTheDefaultPin()
{
    const IconSet icons(folder);
    // The cast gives both entries one type, which the braced list needs. The null set stands for a
    // service without an icon folder.
    for (const IconSet *set : {&icons, static_cast<const IconSet *>(nullptr)}) {
        for (const char *name : {"nothing.png", "square.png"}) {
            // This pair would draw the icon itself; the other three must fall back to the pin.
            if (set && QByteArray(name) == "square.png")
                continue;
            const MapQuery query =
                parse(QByteArray("center=0,0&zoom=2&size=100x100&markers=icon:") + name + "%7C0,0");
            const QImage map = drawMap(query, viewFor(query), {}, QString(), set);
            // The red pin's body above its tip.
            QCOMPARE(map.pixel(50, 42), defaultMarkerColour().rgb());
        }
    }
}

void tst_MapIcons::missingIconsWarned_data()
{
    QTest::addColumn<QByteArray>("markers");
    QTest::addColumn<bool>("withFolder");
    QTest::addColumn<QStringList>("named"); // the icons the warnings name, in order

    QTest::newRow("an icon of the folder")
        << QByteArray("markers=icon:http://x/square.png%7C1,2") << true << QStringList();
    QTest::newRow("an icon not in the folder")
        << QByteArray("markers=icon:http://x/round.png%7C1,2") << true << QStringList{"round.png"};
    QTest::newRow("no folder") << QByteArray("markers=icon:http://x/square.png%7C1,2") << false
                               << QStringList{"square.png"};
    // Icons are told apart by file name and not by host, so a.png from x and y gives one warning.
    // square.png is in the folder and gives none.
    QTest::newRow("one missing icon twice, another once")
        << QByteArray("markers=icon:http://x/a.png%7C1,2&markers=icon:http://y/a.png%7C3,4"
                      "&markers=icon:b.png%7C5,6&markers=icon:square.png%7C5,6")
        << true << QStringList{"a.png", "b.png"};
    QTest::newRow("the default pin") << QByteArray("markers=1,2") << false << QStringList();
}

void tst_MapIcons::missingIconsWarned()
{
    QFETCH(QByteArray, markers);
    QFETCH(bool, withFolder);
    QFETCH(QStringList, named);

    const IconSet icons(folder);
    MapQuery query = parse("size=10x10&" + markers);
    // Adds to the query's own warnings, so the count below also requires that parsing gave none.
    noteMissingIcons(query, withFolder ? &icons : nullptr);
    // Returns on a mismatch, which keeps the indexes in the loop within the warnings.
    QCOMPARE(query.warnings.size(), named.size());
    for (qsizetype i = 0; i < named.size(); ++i) {
        QVERIFY2(query.warnings.at(i).startsWith(QLatin1String("markers: ")),
                 qPrintable(query.warnings.at(i)));
        // The quotes make the whole name match, so a longer name ending in a.png would not pass
        // for it.
        QVERIFY2(query.warnings.at(i).contains(u'"' + named.at(i) + u'"'),
                 qPrintable(query.warnings.at(i)));
    }
}

// The moc file is included after this because the Q_OBJECT class is declared in a source file and
// not in a header.
QTEST_MAIN(tst_MapIcons)
#include "tst_mapicons.moc"
