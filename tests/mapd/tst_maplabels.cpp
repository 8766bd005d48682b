// Labels of real tilemaker tiles: tests/vector/labels.osm cut into an
// MBTiles file at test time and drawn as the service draws a vector map,
// which reports the labels it placed. Each test names the feature it probes
// and finds its label at the feature's projected place.
#include "mapdtestsupport.h"
#include "render/maplabels.h"
#include "render/projection.h"
#include "render/vectordrawing.h"
#include "render/vectorstyle.h"
#include "tiles/mbtiles.h"
#include "tiles/vectortile.h"

#include <QPainter>
#include <QTest>

#include <cmath>
#include <optional>

namespace {

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

} // namespace

class tst_MapLabels : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void labelName_data();
    void labelName();
    void largerPlaceKept();
    void roadAlongItsLine();
    void notOnATightBend();
    void longRoadAcrossTileEdges();
    void noOverlapNorOutside_data();
    void noOverlapNorOutside();
    void markerHidesLabel();
    void scriptsDrawGlyphs_data();
    void scriptsDrawGlyphs();
    void sameQuerySameLabels();
    void keptCandidatesFollowWhatMakesThem_data();
    void keptCandidatesFollowWhatMakesThem();
    void keptCandidatesNotThoseOfAnotherTile();

private:
    using Map = DrawnVectorMap;
    // The map of centre, zoom and size (and more of the query, such as
    // markers), drawn from the fixture's tiles.
    Map labelled(double latitude, double longitude, int zoom, const QSize &size, int scale = 1,
                 const QByteArray &more = {});

    std::unique_ptr<MBTilesSource> source;
};

void tst_MapLabels::initTestCase()
{
    QString error;
    source = openVectorFixture(QStringLiteral("labels"), &error);
    QVERIFY2(source, qPrintable(error));
}

tst_MapLabels::Map tst_MapLabels::labelled(double latitude, double longitude, int zoom,
                                           const QSize &size, int scale, const QByteArray &more)
{
    const QByteArray query = "center=" + QByteArray::number(latitude, 'g', 12) + ',' +
        QByteArray::number(longitude, 'g', 12) + "&zoom=" + QByteArray::number(zoom) +
        "&size=" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()) +
        "&scale=" + QByteArray::number(scale) + more;
    return drawVectorQuery(*source, query, VectorStyle::defaultStyle(), source->attribution());
}

void tst_MapLabels::labelName_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no language: name:latin") << QString() << "Fixham";
    QTest::newRow("a language the feature has") << "fr"
                                                << "Fixeville";
    QTest::newRow("a language it lacks: name:latin") << "de"
                                                     << "Fixham";
}

void tst_MapLabels::labelName()
{
    QFETCH(QString, language);
    QFETCH(QString, expected);
    auto table = std::make_shared<VectorTagTable>();
    table->keys = {"class", "name:latin", "name:fr", "name:de"};
    table->values = {QStringLiteral("town"), QStringLiteral(" Fixham "),
                     QStringLiteral("Fixeville"), QStringLiteral("  ")};
    VectorFeature feature;
    feature.kind = VectorFeature::Kind::Point;
    feature.tagTable = table;
    feature.tags = {0, 0, 1, 1, 2, 2, 3, 3};
    QCOMPARE(::labelName(feature, language), expected);
}

void tst_MapLabels::largerPlaceKept()
{
    // At zoom 10 the town and the village beside it are a few pixels apart:
    // the town's name stays, the village's is dropped. Deeper, both show.
    const Map far = labelled(50.99, 5.07, 10, QSize(400, 300));
    QCOMPARE(far.named("Bigtown").size(), 1);
    QCOMPARE(far.named("Smallby").size(), 0);
    QVERIFY(distance(far.named("Bigtown").first().position, far.position(50.9900, 5.0700)) < 1);
    const Map near = labelled(50.99, 5.07, 15, QSize(400, 300));
    QCOMPARE(near.named("Bigtown").size(), 1);
    QCOMPARE(near.named("Smallby").size(), 1);
}

void tst_MapLabels::roadAlongItsLine()
{
    // Long Road runs due east along 51.0000: its name on it, level.
    const Map map = labelled(51.0, 5.04, 15, QSize(640, 640));
    const QList<PlacedLabel> labels = map.named("Long Road");
    QVERIFY(!labels.isEmpty());
    const double roadY = map.position(51.0, 5.04).y();
    for (const PlacedLabel &label : labels) {
        QVERIFY2(std::abs(label.angle) < 2, qPrintable(QString::number(label.angle)));
        QVERIFY(std::abs(label.position.y() - roadY) < 1);
        for (const QRectF &box : label.glyphBoxes)
            QVERIFY(std::abs(box.center().y() - roadY) < 2);
    }
    // Corner Lane's north leg: along it, upright (reading upward).
    const Map corner = labelled(51.0105, 5.03, 16, QSize(300, 640));
    const QPointF legX = corner.position(51.01, 5.03);
    bool onNorthLeg = false;
    for (const PlacedLabel &label : corner.named("Corner Lane")) {
        if (std::abs(label.position.x() - legX.x()) > 1)
            continue;
        onNorthLeg = true;
        QVERIFY2(std::abs(label.angle + 90) < 2, qPrintable(QString::number(label.angle)));
    }
    QVERIFY(onNorthLeg);
}

void tst_MapLabels::notOnATightBend()
{
    // Corner Lane: named on its legs, never across the corner.
    const Map map = labelled(51.009, 5.032, 15, QSize(1000, 800));
    const QPointF corner = map.position(51.0060, 5.0300);
    const QList<PlacedLabel> labels = map.named("Corner Lane");
    QVERIFY(!labels.isEmpty());
    for (const PlacedLabel &label : labels) {
        bool allWest = true, allNorth = true;
        for (const QRectF &box : label.glyphBoxes) {
            allWest = allWest && std::abs(box.center().y() - corner.y()) < 2 &&
                box.center().x() < corner.x();
            allNorth = allNorth && std::abs(box.center().x() - corner.x()) < 2 &&
                box.center().y() < corner.y();
        }
        QVERIFY2(
            allWest || allNorth,
            qPrintable(QStringLiteral("at %1,%2").arg(label.position.x()).arg(label.position.y())));
    }
    // Knee Street is long enough for its name: only the bend forbids it.
    const Map knee = labelled(51.0125, 5.0435, 15, QSize(400, 300));
    const double length = distance(knee.position(51.0120, 5.0420), knee.position(51.0120, 5.0445)) +
        distance(knee.position(51.0120, 5.0445), knee.position(51.0135, 5.0445));
    LabelPlacer probe(QSize(800, 200));
    LabelCandidate text;
    text.text = QStringLiteral("Knee Street");
    text.style.pixelSize = 11;
    text.geometry = {QPolygonF({QPointF(400, 100)})};
    QVERIFY(probe.place({text}).first().box.width() < length);
    // But each of its legs is shorter than its name: it is not named at all.
    QVERIFY(knee.named("Knee Street").isEmpty());
}

void tst_MapLabels::longRoadAcrossTileEdges()
{
    // Long Road lies in five zoom-14 tiles, cut at four tile edges: its name
    // repeats along it, once per spacing, never closer, and not once per
    // piece (no two copies beside one tile edge).
    const Map map = labelled(51.0, 5.0425, 14, QSize(1200, 400));
    const QList<PlacedLabel> labels = map.named("Long Road");
    const double length = distance(map.position(51.0, 5.0), map.position(51.0, 5.085));
    QVERIFY2(labels.size() >= 2, qPrintable(QString::number(labels.size())));
    QVERIFY(labels.size() <= int(length / labelRepeatSpacing) + 1);
    for (qsizetype i = 0; i < labels.size(); ++i)
        for (qsizetype j = i + 1; j < labels.size(); ++j)
            QVERIFY(distance(labels.at(i).position, labels.at(j).position) >= labelRepeatSpacing);
    // As often as the uncut road, drawn through its own vertices, would be.
    const Map alone = labelled(51.0, 5.0425, 14, QSize(1200, 400));
    LabelCandidate road;
    road.kind = LabelKind::Line;
    road.text = QStringLiteral("Long Road");
    road.style.pixelSize = VectorStyle::defaultStyle().label(u"road-arterial-name")->size.at(14);
    road.geometry = {QPolygonF({alone.position(51.0, 5.0), alone.position(51.0, 5.03),
                                alone.position(51.0, 5.06), alone.position(51.0, 5.085)})};
    LabelPlacer uncut(alone.image.size());
    QCOMPARE(labels.size(), uncut.place({road}).size());
    // At scale 2, the same repeats at twice the pixels.
    const Map twice = labelled(51.0, 5.0425, 14, QSize(1200, 400), 2);
    const QList<PlacedLabel> doubled = twice.named("Long Road");
    QCOMPARE(doubled.size(), labels.size());
    for (qsizetype i = 1; i < doubled.size(); ++i)
        QVERIFY(distance(doubled.at(i).position, doubled.at(0).position) >= 2 * labelRepeatSpacing);
}

void tst_MapLabels::noOverlapNorOutside_data()
{
    QTest::addColumn<int>("zoom");
    QTest::addColumn<int>("scale");
    for (int zoom : {10, 12, 13, 14, 15, 16, 18})
        for (int scale : {1, 2})
            QTest::addRow("zoom %d, scale %d", zoom, scale) << zoom << scale;
}

void tst_MapLabels::noOverlapNorOutside()
{
    QFETCH(int, zoom);
    QFETCH(int, scale);
    const Map map = labelled(51.0, 5.04, zoom, QSize(640, 480), scale);
    QVERIFY(!map.labels.isEmpty());
    const QRectF whole(QPointF(0, 0), QSizeF(map.image.size()));
    for (qsizetype i = 0; i < map.labels.size(); ++i) {
        const PlacedLabel &a = map.labels.at(i);
        QVERIFY2(whole.contains(a.box), qPrintable(a.text));
        QVERIFY(a.box.contains(labelOutline(a).boundingRect()));
        for (qsizetype j = i + 1; j < map.labels.size(); ++j)
            for (const QRectF &p : a.glyphBoxes)
                for (const QRectF &q : map.labels.at(j).glyphBoxes)
                    QVERIFY2(!p.intersects(q),
                             qPrintable(a.text + " over " + map.labels.at(j).text));
    }
}

void tst_MapLabels::markerHidesLabel()
{
    const Map clear = labelled(51.004, 5.058, 15, QSize(400, 300));
    QCOMPARE(clear.named("Pinbury").size(), 1);
    // A pin standing on the village: its name gives way, and the pin is
    // drawn where the name would have been.
    const Map pinned = labelled(51.004, 5.058, 15, QSize(400, 300), 1, "&markers=51.004,5.058");
    QCOMPARE(pinned.named("Pinbury").size(), 0);
    const QPointF tip = pinned.position(51.004, 5.058);
    const QRgb head = pinned.image.pixel(QPoint(int(tip.x()), int(tip.y()) - 25));
    QVERIFY(qRed(head) > 150 && qGreen(head) < 100);
    // The attribution too keeps its corner.
    for (const PlacedLabel &label : clear.labels)
        QVERIFY(!label.box.intersects(QRectF(250, 285, 150, 15)));
}

void tst_MapLabels::scriptsDrawGlyphs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::newRow("Cyrillic") << QStringLiteral("Берёзовка") << 51.0130 << 5.0620;
    QTest::newRow("Arabic") << QStringLiteral("المدينة") << 50.9960 << 5.0080;
}

void tst_MapLabels::scriptsDrawGlyphs()
{
    QFETCH(QString, name);
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    const Map map = labelled(latitude, longitude, 14, QSize(300, 200));
    const QList<PlacedLabel> labels = map.named(name);
    QCOMPARE(labels.size(), 1);
    QVERIFY(labels.first().glyphs >= 4);
    // Dark letters in the label's box on the light land.
    int dark = 0;
    const QRect box = labels.first().box.toAlignedRect().intersected(map.image.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            dark += qGray(map.image.pixel(x, y)) < 110;
    QVERIFY2(dark > 40, qPrintable(QString::number(dark)));
}

void tst_MapLabels::sameQuerySameLabels()
{
    const Map first = labelled(51.0, 5.04, 14, QSize(640, 480));
    const Map second = labelled(51.0, 5.04, 14, QSize(640, 480));
    QVERIFY(first.labels.size() > 5);
    QCOMPARE(second.labels.size(), first.labels.size());
    for (qsizetype i = 0; i < first.labels.size(); ++i) {
        QCOMPARE(second.labels.at(i).text, first.labels.at(i).text);
        QCOMPARE(labelOutline(second.labels.at(i)), labelOutline(first.labels.at(i)));
    }
    QCOMPARE(second.image, first.image);
}

namespace {

// A tile of one town, named in Latin script and in French, at (1024, 2048)
// of its 4096.
std::shared_ptr<const VectorTile> townTile(const QString &latin)
{
    auto table = std::make_shared<VectorTagTable>();
    table->keys = {"class", "name:latin", "name:fr"};
    table->values = {QStringLiteral("town"), latin, latin + QStringLiteral("-ville")};
    VectorFeature feature;
    feature.kind = VectorFeature::Kind::Point;
    feature.parts = {QPolygon({QPoint(1024, 2048)})};
    feature.tagTable = table;
    feature.tags = {0, 0, 1, 1, 2, 2};
    VectorLayer layer;
    layer.name = QStringLiteral("place");
    layer.features = {feature};
    auto tile = std::make_shared<VectorTile>();
    tile->layers = {layer};
    tile->featureCount = 1;
    tile->vertexCount = 1;
    return tile;
}

} // namespace

void tst_MapLabels::keptCandidatesFollowWhatMakesThem_data()
{
    // Each row first makes the candidates of a tile with the default style
    // (which keeps them with the tile), then asks again of the same tile
    // with one thing changed: what comes back must be what that change
    // makes, not what was kept.
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QPointF>("topLeft");
    QTest::addColumn<double>("side");
    QTest::addColumn<QString>("colour"); // of the town's label; empty: the default's
    QTest::addColumn<bool>("hidden"); // the town's label rule turned off
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<double>("pixelSize"); // 0: the default's at that zoom

    QTest::newRow("nothing changed") << QString() << 12 << QPointF(10, 20) << 256.0 << QString()
                                     << false << "Fixham" << QPointF(74, 148) << 0.0;
    QTest::newRow("the tile elsewhere on the image")
        << QString() << 12 << QPointF(-100, 300) << 256.0 << QString() << false << "Fixham"
        << QPointF(-36, 428) << 0.0;
    QTest::newRow("the tile drawn larger")
        << QString() << 12 << QPointF(10, 20) << 512.0 << QString() << false << "Fixham"
        << QPointF(138, 276) << 0.0;
    QTest::newRow("another zoom") << QString() << 9 << QPointF(10, 20) << 256.0 << QString()
                                  << false << "Fixham" << QPointF(74, 148) << 0.0;
    QTest::newRow("language=fr") << "fr" << 12 << QPointF(10, 20) << 256.0 << QString() << false
                                 << "Fixham-ville" << QPointF(74, 148) << 0.0;
    QTest::newRow("a style that colours the name")
        << QString() << 12 << QPointF(10, 20) << 256.0 << "#ff0000" << false << "Fixham"
        << QPointF(74, 148) << 0.0;
    QTest::newRow("a style that hides the name")
        << QString() << 12 << QPointF(10, 20) << 256.0 << QString() << true << QString()
        << QPointF() << 0.0;
}

void tst_MapLabels::keptCandidatesFollowWhatMakesThem()
{
    QFETCH(QString, language);
    QFETCH(int, zoom);
    QFETCH(QPointF, topLeft);
    QFETCH(double, side);
    QFETCH(QString, colour);
    QFETCH(bool, hidden);
    QFETCH(QString, text);
    QFETCH(QPointF, at);
    const auto tile = townTile(QStringLiteral("Fixham"));
    const QList<LabelCandidate> first =
        labelCandidates({{tile, QPointF(10, 20), 256}}, 12, VectorStyle::defaultStyle());
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first().text, QStringLiteral("Fixham"));

    VectorStyle style = VectorStyle::defaultStyle();
    for (LabelRule &rule : style.labels) {
        if (rule.id != QStringLiteral("place-town"))
            continue;
        if (!colour.isEmpty())
            rule.textFill = QColor(colour);
        rule.visible = !hidden;
    }
    const LabelRule *town = style.label(QStringLiteral("place-town"));
    QVERIFY(town);
    const QList<LabelCandidate> again =
        labelCandidates({{tile, topLeft, side}}, zoom, style, language);
    if (text.isEmpty()) {
        QVERIFY(again.isEmpty());
        return;
    }
    QCOMPARE(again.size(), 1);
    QCOMPARE(again.first().text, text);
    QCOMPARE(again.first().geometry, QList<QPolygonF>({QPolygonF({at})}));
    QCOMPARE(again.first().style.colour, town->textFill.rgba());
    QCOMPARE(again.first().style.pixelSize, town->size.at(zoom));
}

void tst_MapLabels::keptCandidatesNotThoseOfAnotherTile()
{
    // A tile freed and another decoded, perhaps at the same address: the
    // new tile's names, not the old one's.
    for (const QString &name : {QStringLiteral("Fixham"), QStringLiteral("Newby"),
                                QStringLiteral("Oldcott"), QStringLiteral("Fixham")}) {
        const auto tile = townTile(name);
        const QList<LabelCandidate> candidates =
            labelCandidates({{tile, QPointF(), 256}}, 12, VectorStyle::defaultStyle());
        QCOMPARE(candidates.size(), 1);
        QCOMPARE(candidates.first().text, name);
    }
}

QTEST_MAIN(tst_MapLabels)
#include "tst_maplabels.moc"
