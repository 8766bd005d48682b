/*
 * Checks the default vector style as data, without drawing a map or reading a tile: how a width
 * follows the zoom, what each rule and label must declare, which feature types reach a tile layer,
 * which tags a rule accepts, and in what order rules stand. The tests with rows read them through
 * QFETCH, one run a row, while the others loop over the style itself. They share the one default
 * style by const reference and keep no state between them, so they may run in any order. Features
 * for the matching test are built in memory from a list of tags.
 */
#include "query/mapstyle.h"
#include "render/vectorstyle.h"
#include "tiles/vectortile.h"

#include <QSet>
#include <QStringList>
#include <QTest>

#include <algorithm>

namespace {

// A feature of the given string tags, as the decoder makes one.
VectorFeature featureWith(const QList<std::pair<QByteArray, QVariant>> &tags)
{
    // The feature keeps a shared pointer to this table, so the table lives on after the function
    // returns, as long as the feature does.
    auto table = std::make_shared<VectorTagTable>();
    VectorFeature feature;
    feature.kind = VectorFeature::Kind::Line;
    for (const auto &[key, value] : tags) {
        // Tags are a flat run of index pairs, key then value, into the table. The sizes are read
        // before the appends below, so they are the places the new entries will take: two tags
        // give 0, 0, 1, 1. A repeated key is not merged but gets an entry of its own.
        feature.tags.append(quint32(table->keys.size()));
        feature.tags.append(quint32(table->values.size()));
        table->keys.append(key);
        table->values.append(value);
    }
    feature.tagTable = table;
    return feature;
}

// Google's groups whose sub-types between them name every feature of the
// group: a rule of the style draws features of one of the sub-types, and
// belongs to it, so that a style of that sub-type reaches it.
const QStringList groupTypes{QStringLiteral("all"),
                             QStringLiteral("administrative"),
                             QStringLiteral("landscape"),
                             QStringLiteral("poi"),
                             QStringLiteral("road"),
                             QStringLiteral("transit"),
                             QStringLiteral("transit.station")};

// A feature type the parser takes that a rule of the style may belong to.
bool ruleType(const QString &type)
{
    // Both halves are needed: the first catches a type the parser would refuse, the second a rule
    // tied to a whole group, which a style of one of its sub-types would then miss.
    return styleFeatureTypes().contains(type) && !groupTypes.contains(type);
}

} // namespace

class tst_VectorStyle : public QObject {
    Q_OBJECT

private slots:
    void zoomStops_data();
    void zoomStops();
    void everyRuleNamed();
    void groupTypesAreGroups();
    void everyFeatureTypeDrawn_data();
    void everyFeatureTypeDrawn();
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
    // Zoom 12 lies midway between the stops at 10 and 14, so the width is the root of 4 * 16,
    // which is 8; a linear blend would give 10.
    QTest::newRow("halfway: the geometric mean") << 12.0 << 8.0;
    QTest::newRow("past the last stop: held") << 20.0 << 16.0;
}

void tst_VectorStyle::zoomStops()
{
    QFETCH(double, zoom);
    QFETCH(double, width);
    ZoomStops stops{{{4, 1}, {10, 4}, {14, 16}}};
    QCOMPARE(stops.at(zoom), width);
    // Scaling changes the stops in place, and must act on the widths and not the zooms: at zoom 12
    // the stops' 8 and 32 then give 16, twice the width checked above.
    stops.scale(2);
    QCOMPARE(stops.at(zoom), 2 * width);
}

void tst_VectorStyle::everyRuleNamed()
{
    const VectorStyle &style = VectorStyle::defaultStyle();
    // One set serves rules and labels alike, so a label may not take a rule's id either.
    QSet<QString> ids;
    for (const StyleRule &rule : style.rules) {
        QVERIFY2(!ids.contains(rule.id), qPrintable(rule.id));
        ids.insert(rule.id);
        QVERIFY2(ruleType(rule.featureType), qPrintable(rule.id));
        QVERIFY2(rule.element == QLatin1String("geometry.fill") ||
                     rule.element == QLatin1String("geometry.stroke"),
                 qPrintable(rule.id));
        QVERIFY2(rule.colour.isValid(), qPrintable(rule.id));
        // An equivalence, not one condition: a background has no layer, and a rule of another kind
        // must name one.
        QVERIFY2((rule.kind == StyleRule::Kind::Background) == rule.layer.isEmpty(),
                 qPrintable(rule.id));
        // A line must already have a width at the first zoom it is drawn at. Other kinds are not
        // asked for one.
        if (rule.kind == StyleRule::Kind::Line)
            QVERIFY2(rule.width.at(rule.minZoom) > 0, qPrintable(rule.id));
    }
    // The background has to come first, since rules are drawn in list order and it would cover
    // whatever stood before it.
    QCOMPARE(style.rules.first().kind, StyleRule::Kind::Background);
    for (const LabelRule &label : style.labels) {
        QVERIFY2(!ids.contains(label.id), qPrintable(label.id));
        ids.insert(label.id);
        QVERIFY2(ruleType(label.featureType), qPrintable(label.id));
        QVERIFY2(label.textFill.isValid() && label.textStroke.isValid(), qPrintable(label.id));
        QVERIFY2(label.size.at(label.minZoom) > 0, qPrintable(label.id));
    }
}

// The groups left out of the types a rule may belong to are the parser's
// own types, each with sub-types of its own.
void tst_VectorStyle::groupTypesAreGroups()
{
    // A name in the list that the parser does not know would exclude nothing, and one without
    // sub-types would bar a type that rules may rightly belong to.
    const QStringList &types = styleFeatureTypes();
    for (const QString &group : groupTypes) {
        QVERIFY2(types.contains(group), qPrintable(group));
        const bool parent = std::any_of(types.begin(), types.end(), [&group](const QString &type) {
            // Every type selects all, and all every type: it is no sub-type.
            return type != group && type != QLatin1String("all") && styleSelects(group, type);
        });
        QVERIFY2(parent, qPrintable(group));
    }
}

void tst_VectorStyle::everyFeatureTypeDrawn_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("drawn");
    // Every type the parser takes selects a layer of the tiles, so that a
    // style of it changes the map; land parcels alone are not in
    // OpenMapTiles' layers, and a style of them is named as selecting
    // nothing.
    for (const QString &type : styleFeatureTypes()) {
        QTest::addRow("%s", qPrintable(type))
            << type << (type != QLatin1String("administrative.land_parcel"));
    }
}

void tst_VectorStyle::everyFeatureTypeDrawn()
{
    QFETCH(QString, type);
    QFETCH(bool, drawn);
    const VectorStyle &style = VectorStyle::defaultStyle();
    QStringList layers;
    for (const StyleRule &rule : style.rules) {
        // The type under test is the one that selects, the rule's type the one selected, so a
        // group reaches the rules of its sub-types. Rules without a layer are passed over: the
        // background alone does not make a type count as drawn.
        if (!rule.layer.isEmpty() && styleSelects(type, rule.featureType))
            layers.append(rule.layer);
    }
    for (const LabelRule &label : style.labels) {
        if (!label.layer.isEmpty() && styleSelects(type, label.featureType))
            layers.append(label.layer);
    }
    // The layers found are the failure text, which tells what was reached when a type expected to
    // select nothing does select something.
    QVERIFY2(!layers.isEmpty() == drawn, qPrintable(layers.join(u' ')));
}

void tst_VectorStyle::rulesMatch_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("klass");
    QTest::addColumn<QVariant>("extra");
    QTest::addColumn<bool>("matches");
    // An invalid QVariant stands for a tag the feature does not have.
    const QVariant none;
    const auto bridge = QVariant(QStringLiteral("bridge"));
    QTest::newRow("motorway fill, a motorway")
        << "road-motorway-fill" << QByteArray("motorway") << none << true;
    // The fill and the bridge rule must exclude each other, or a bridge would be drawn by both.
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
    // Borders are told apart by admin level and not by class, hence the empty class, for which no
    // tag is made.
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
        // The rule's id decides which key the extra value goes under, so a row for another family
        // of rules needs its own case here; whatever is neither landcover nor boundary gets
        // "brunnel".
        const QByteArray key = rule.startsWith(QLatin1String("landcover")) ? QByteArray("subclass")
            : rule.startsWith(QLatin1String("boundary")) ? QByteArray("admin_level")
                                                         : QByteArray("brunnel");
        tags.append({key, extra});
    }
    const StyleRule *found = VectorStyle::defaultStyle().rule(rule);
    // An id the style lacks ends the test here, before the pointer is used.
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
    // A casing laid after another road's fill would cut a line across it where the two meet.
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
    // The pointers' order is the drawing order only because both point into the style's one
    // contiguous list of rules; the lower address is drawn first, and so lies underneath.
    QVERIFY(low < high);
}

// No GUI application is needed, as nothing here paints or opens a window.
QTEST_GUILESS_MAIN(tst_VectorStyle)
#include "tst_vectorstyle.moc"
