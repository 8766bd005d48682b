#include "render/vectorstyle.h"
#include "tiles/vectortile.h"

#include <QSet>
#include <QTest>

namespace {

// A feature of the given string tags, as the decoder makes one.
VectorFeature featureWith(const QList<std::pair<QByteArray, QVariant>> &tags)
{
    auto table = std::make_shared<VectorTagTable>();
    VectorFeature feature;
    feature.kind = VectorFeature::Kind::Line;
    for (const auto &[key, value] : tags) {
        feature.tags.append(quint32(table->keys.size()));
        feature.tags.append(quint32(table->values.size()));
        table->keys.append(key);
        table->values.append(value);
    }
    feature.tagTable = table;
    return feature;
}

// Google's feature and element types, as its style reference lists them.
const QSet<QString> googleFeatures{QStringLiteral("administrative.country"),
                                   QStringLiteral("administrative.land_parcel"),
                                   QStringLiteral("administrative.locality"),
                                   QStringLiteral("administrative.neighborhood"),
                                   QStringLiteral("administrative.province"),
                                   QStringLiteral("landscape.man_made"),
                                   QStringLiteral("landscape.natural"),
                                   QStringLiteral("landscape.natural.landcover"),
                                   QStringLiteral("landscape.natural.terrain"),
                                   QStringLiteral("poi.attraction"),
                                   QStringLiteral("poi.business"),
                                   QStringLiteral("poi.government"),
                                   QStringLiteral("poi.medical"),
                                   QStringLiteral("poi.park"),
                                   QStringLiteral("poi.place_of_worship"),
                                   QStringLiteral("poi.school"),
                                   QStringLiteral("poi.sports_complex"),
                                   QStringLiteral("road.arterial"),
                                   QStringLiteral("road.highway"),
                                   QStringLiteral("road.highway.controlled_access"),
                                   QStringLiteral("road.local"),
                                   QStringLiteral("transit.line"),
                                   QStringLiteral("transit.station.airport"),
                                   QStringLiteral("transit.station.bus"),
                                   QStringLiteral("transit.station.rail"),
                                   QStringLiteral("water")};

} // namespace

class tst_VectorStyle : public QObject {
    Q_OBJECT

private slots:
    void zoomStops_data();
    void zoomStops();
    void everyRuleNamed();
    void rulesMatch_data();
    void rulesMatch();
    void drawingOrder_data();
    void drawingOrder();
};

void tst_VectorStyle::zoomStops_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("width");
    QTest::newRow("before the first stop: held") << 2.0 << 1.0;
    QTest::newRow("at a stop") << 10.0 << 4.0;
    QTest::newRow("halfway: the geometric mean") << 12.0 << 8.0;
    QTest::newRow("past the last stop: held") << 20.0 << 16.0;
}

void tst_VectorStyle::zoomStops()
{
    QFETCH(double, zoom);
    QFETCH(double, width);
    ZoomStops stops{{{4, 1}, {10, 4}, {14, 16}}};
    QCOMPARE(stops.at(zoom), width);
    stops.scale(2);
    QCOMPARE(stops.at(zoom), 2 * width);
}

void tst_VectorStyle::everyRuleNamed()
{
    const VectorStyle &style = VectorStyle::defaultStyle();
    QSet<QString> ids;
    for (const StyleRule &rule : style.rules) {
        QVERIFY2(!ids.contains(rule.id), qPrintable(rule.id));
        ids.insert(rule.id);
        QVERIFY2(googleFeatures.contains(rule.featureType), qPrintable(rule.id));
        QVERIFY2(rule.element == QLatin1String("geometry.fill") ||
                     rule.element == QLatin1String("geometry.stroke"),
                 qPrintable(rule.id));
        QVERIFY2(rule.colour.isValid(), qPrintable(rule.id));
        QVERIFY2((rule.kind == StyleRule::Kind::Background) == rule.layer.isEmpty(),
                 qPrintable(rule.id));
        if (rule.kind == StyleRule::Kind::Line)
            QVERIFY2(rule.width.at(rule.minZoom) > 0, qPrintable(rule.id));
    }
    QCOMPARE(style.rules.first().kind, StyleRule::Kind::Background);
    for (const LabelRule &label : style.labels) {
        QVERIFY2(!ids.contains(label.id), qPrintable(label.id));
        ids.insert(label.id);
        QVERIFY2(googleFeatures.contains(label.featureType), qPrintable(label.id));
        QVERIFY2(label.textFill.isValid() && label.textStroke.isValid(), qPrintable(label.id));
        QVERIFY2(label.size.at(label.minZoom) > 0, qPrintable(label.id));
    }
}

void tst_VectorStyle::rulesMatch_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("klass");
    QTest::addColumn<QVariant>("extra");
    QTest::addColumn<bool>("matches");
    const QVariant none;
    const auto bridge = QVariant(QStringLiteral("bridge"));
    QTest::newRow("motorway fill, a motorway")
        << "road-motorway-fill" << QByteArray("motorway") << none << true;
    QTest::newRow("motorway fill, a motorway bridge")
        << "road-motorway-fill" << QByteArray("motorway") << bridge << false;
    QTest::newRow("motorway bridge, a motorway bridge")
        << "road-motorway-bridge" << QByteArray("motorway") << bridge << true;
    QTest::newRow("minor fill, a motorway")
        << "road-minor-fill" << QByteArray("motorway") << none << false;
    QTest::newRow("park, grass of subclass park")
        << "landcover-park" << QByteArray("grass") << QVariant(QStringLiteral("park")) << true;
    QTest::newRow("grass, grass of subclass park")
        << "landcover-grass" << QByteArray("grass") << QVariant(QStringLiteral("park")) << false;
    QTest::newRow("grass, plain grass") << "landcover-grass" << QByteArray("grass") << none << true;
    QTest::newRow("locality border, admin level 8 as a number")
        << "boundary-locality" << QByteArray() << QVariant(qint64(8)) << true;
    QTest::newRow("country border, admin level 8")
        << "boundary-country" << QByteArray() << QVariant(qint64(8)) << false;
}

void tst_VectorStyle::rulesMatch()
{
    QFETCH(QString, rule);
    QFETCH(QByteArray, klass);
    QFETCH(QVariant, extra);
    QFETCH(bool, matches);
    QList<std::pair<QByteArray, QVariant>> tags;
    if (!klass.isEmpty())
        tags.append({"class", QString::fromLatin1(klass)});
    if (extra.isValid()) {
        const QByteArray key = rule.startsWith(QLatin1String("landcover")) ? QByteArray("subclass")
            : rule.startsWith(QLatin1String("boundary")) ? QByteArray("admin_level")
                                                         : QByteArray("brunnel");
        tags.append({key, extra});
    }
    const StyleRule *found = VectorStyle::defaultStyle().rule(rule);
    QVERIFY(found);
    QCOMPARE(found->matches(featureWith(tags)), matches);
}

void tst_VectorStyle::drawingOrder_data()
{
    QTest::addColumn<QString>("under");
    QTest::addColumn<QString>("over");
    QTest::newRow("water over the land's fills") << "landuse-residential"
                                                 << "water";
    QTest::newRow("buildings over the water") << "water"
                                              << "building";
    QTest::newRow("residential streets over tunnels") << "road-motorway-tunnel"
                                                      << "road-minor-casing";
    QTest::newRow("every casing under every fill") << "road-motorway-casing"
                                                   << "road-path-fill";
    QTest::newRow("motorway over residential") << "road-minor-fill"
                                               << "road-motorway-fill";
    QTest::newRow("bridges over the roads") << "road-motorway-fill"
                                            << "road-path-bridge-casing";
    QTest::newRow("railways over the roads") << "road-motorway-fill"
                                             << "railway";
    QTest::newRow("borders over the bridges") << "road-motorway-bridge"
                                              << "boundary-locality";
}

void tst_VectorStyle::drawingOrder()
{
    QFETCH(QString, under);
    QFETCH(QString, over);
    const VectorStyle &style = VectorStyle::defaultStyle();
    const StyleRule *low = style.rule(under);
    const StyleRule *high = style.rule(over);
    QVERIFY(low && high);
    QVERIFY(low < high);
}

QTEST_GUILESS_MAIN(tst_VectorStyle)
#include "tst_vectorstyle.moc"
