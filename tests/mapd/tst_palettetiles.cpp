// Palette tiles, as OpenStreetMap serves them: kept 8 bits a pixel in the
// memory cache and drawn by a colour lookup, to the same pixels as the same
// tiles drawn as 32-bit images by QPainter.
#include "render/mapdrawing.h"
#include "tiles/tileimage.h"
#include "query/query.h"
#include "tiles/tilecache.h"

#include <QRandomGenerator>
#include <QTest>
#include <QUrlQuery>

namespace {

// A tile of streaks in a few colours that say which tile it is, reduced to
// a palette of `colours` entries.
QImage paletteTile(const TileId &id, int colours)
{
    QImage tile(tileSize, tileSize, QImage::Format_Indexed8);
    QList<QRgb> table;
    // Seeded from the id, so a tile gets the same palette on each run and a failure can be
    // repeated.
    QRandomGenerator random(quint32(id.x * 131 + id.y * 17 + id.z));
    // qRgb() makes each entry opaque, which the cache test relies on until it changes one itself.
    // colours must be 1 to 256, as the pixels are 8-bit indices and the count is also a divisor.
    for (int i = 0; i < colours; ++i)
        table.append(qRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
    tile.setColorTable(table);
    for (int y = 0; y < tileSize; ++y) {
        // The bytes written are palette indices, and the modulo keeps them inside the table. With
        // id.x 5 and 7 colours, the pixel at x 7, y 12 gets (2 + 2 + 5) % 7 = 2.
        uchar *line = tile.scanLine(y);
        for (int x = 0; x < tileSize; ++x)
            line[x] = uchar((x / 3 + y / 5 + id.x) % colours);
    }
    return tile;
}

MapQuery query(const QString &text)
{
    const auto parsed = parseMapQuery(QUrlQuery(text));
    // A mistake in a test's own text ends the program here, since QVERIFY cannot be used in a
    // function that returns a value.
    if (!std::holds_alternative<MapQuery>(parsed))
        qFatal("bad query in the test: %s", qPrintable(text));
    return std::get<MapQuery>(parsed);
}

// Hands out the tiles it was given, as a tile server whose PNGs decode to
// palette images would.
class FixedSource : public TileSource {
public:
    QHash<TileId, QImage> images;
    void fetch(const QList<TileId> &tiles, QObject *context, Done done) override
    {
        // One image for each tile asked, in the same order; an id that was not inserted gives a
        // null image.
        QList<QImage> found;
        for (const TileId &id : tiles)
            found.append(images.value(id));
        // Queued, so done runs from the event loop after fetch() has returned, and not at all if
        // the context is destroyed first. Both captures are copies, as the locals are gone by
        // then.
        QMetaObject::invokeMethod(
            context, [found, done] { done(found); }, Qt::QueuedConnection);
    }
    QString attribution() const override { return QStringLiteral("test"); }
};

} // namespace

class tst_PaletteTiles : public QObject {
    Q_OBJECT

private slots:
    void drawnLikeTheirFullColourSelves_data();
    void drawnLikeTheirFullColourSelves();
    void cacheKeepsOpaquePalettesOnly_data();
    void cacheKeepsOpaquePalettesOnly();
};

void tst_PaletteTiles::drawnLikeTheirFullColourSelves_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("colours");

    QTest::newRow("the window's first size, tiles cut on all sides")
        << "center=51.5074,-0.127758&zoom=12&size=171x165" << 256;
    QTest::newRow("a full screen map") << "center=-33.8688,151.209&zoom=12&size=1920x1080" << 256;
    QTest::newRow("a short palette") << "center=40.7128,-74.006&zoom=12&size=640x640" << 7;
    // The centre is 0.01 degrees short of 180, so about half of the map lies beyond the line.
    QTest::newRow("across the antimeridian") << "center=0,179.99&zoom=3&size=700x300" << 200;
    QTest::newRow("beyond the pole, where no tile is") << "center=85,10&zoom=2&size=500x500" << 256;
    QTest::newRow("scale 2, tiles one zoom deeper")
        << "center=48.8581,2.29469&zoom=11&size=300x200&scale=2" << 256;
}

void tst_PaletteTiles::drawnLikeTheirFullColourSelves()
{
    QFETCH(QString, text);
    QFETCH(int, colours);

    const MapQuery map = query(text + QStringLiteral("&markers=color:red%7Clabel:Y%7C1,2"));
    const MapView view = viewFor(map);
    QHash<TileId, QImage> palette, fullColour;
    // The second set is converted from the first, so the tiles' format is the only thing that
    // differs between the two drawings.
    for (const TileId &id : tilesFor(view)) {
        palette.insert(id, paletteTile(id, colours));
        fullColour.insert(id, palette.value(id).convertToFormat(QImage::Format_RGB32));
    }
    QVERIFY(!palette.isEmpty());
    // If both sets counted as the same kind, the comparison below would only set one way of
    // drawing against itself.
    QVERIFY(isPaletteTile(palette.cbegin().value()));
    QVERIFY(!isPaletteTile(fullColour.cbegin().value()));

    const QImage drawn = drawMap(map, view, palette, QStringLiteral("© test"));
    QCOMPARE(drawn.format(), QImage::Format_RGB32);
    // The comparison is exact: a single pixel one shade off fails it.
    QCOMPARE(drawn, drawMap(map, view, fullColour, QStringLiteral("© test")));
}

void tst_PaletteTiles::cacheKeepsOpaquePalettesOnly_data()
{
    QTest::addColumn<bool>("transparentEntry");
    QTest::addColumn<QImage::Format>("kept");

    QTest::newRow("opaque palette: kept 8-bit") << false << QImage::Format_Indexed8;
    QTest::newRow("palette with a transparent colour: converted")
        << true << QImage::Format_ARGB32_Premultiplied;
}

void tst_PaletteTiles::cacheKeepsOpaquePalettesOnly()
{
    QFETCH(bool, transparentEntry);
    QFETCH(QImage::Format, kept);

    const TileId id{12, 2046, 1362};
    QImage tile = paletteTile(id, 16);
    // Makes each pixel of index 3 transparent, such as x 10, y 12: (3 + 2 + 2046) % 16 = 3.
    if (transparentEntry)
        tile.setColor(3, qRgba(0, 0, 0, 0));
    FixedSource source;
    source.images.insert(id, tile);
    // The cache is given a pointer to the source, which is declared first and so outlives it.
    TileCache cache(&source);

    // Once from the source, once from the memory cache.
    for (int round = 0; round < 2; ++round) {
        QList<QImage> got;
        bool called = false;
        cache.fetch({id}, this, [&](const QList<QImage> &tiles) {
            got = tiles;
            called = true;
        });
        // The callback writes to locals of this round, so the round must not end before the answer
        // has come.
        QTRY_VERIFY(called);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().format(), kept);
        // Images of different formats never compare equal, so both are brought to one format
        // first. Premultiplying loses nothing here, as each entry is either opaque or all zero.
        QCOMPARE(got.first().convertToFormat(QImage::Format_ARGB32),
                 tile.convertToFormat(QImage::Format_ARGB32));
    }
}

// The queued answers need the event loop of an application object.
QTEST_MAIN(tst_PaletteTiles)
#include "tst_palettetiles.moc"
