// Where labels go, on geometry made here: the rules a cartographer keeps
// (most important first, no overlap, along the line and upright, not on a
// tight bend, spaced along a long road, inside the map), and the letters of
// each script drawn.
#include "render/labels.h"
#include "statedlimits.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>

namespace {

// Builds a one-point candidate. A lower priority number wins over a higher one, and within one
// priority a lower rank wins, as the rows of moreImportantKept show; the defaults make candidates
// equal in both.
LabelCandidate point(const QString &text, const QPointF &at, int priority = 0, int rank = 0)
{
    LabelCandidate c;
    c.kind = LabelKind::Point;
    c.text = text;
    c.priority = priority;
    c.rank = rank;
    // The geometry is a list of polygons for points, lines and areas alike, so a single place is
    // wrapped as one polygon holding one point.
    c.geometry = {QPolygonF({at})};
    return c;
}

// Priority, rank and style stay at their defaults here, so tests that use several such lines
// compare them as equals in those respects.
LabelCandidate line(const QString &text, const QPolygonF &points)
{
    LabelCandidate c;
    c.kind = LabelKind::Line;
    c.text = text;
    c.geometry = {points};
    return c;
}

// A straight line through `centre` at `degrees` clockwise from the x axis.
QPolygonF straight(const QPointF &centre, double degrees, double length)
{
    // The y axis points down on the map, which is why a growing angle turns clockwise. Through
    // (300, 300) at 90 degrees with length 400, the line runs from (300, 100) down to (300, 500).
    const double r = degrees * M_PI / 180;
    const QPointF half(std::cos(r) * length / 2, std::sin(r) * length / 2);
    return QPolygonF({centre - half, centre + half});
}

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// The distance from p to the polyline.
double distanceToLine(const QPointF &p, const QPolygonF &line)
{
    // With fewer than two points there is no segment to measure and the result stays infinite, so
    // a check for nearness fails rather than passing by accident.
    double best = std::numeric_limits<double>::infinity();
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QPointF a = line.at(i - 1), d = line.at(i) - a;
        // t is how far along the segment the foot of the perpendicular from p lies, 0 at a and 1
        // at the far end. Clamping it makes a point beyond an end measure to that end and not to
        // the segment's endless extension.
        const double t =
            std::clamp(QPointF::dotProduct(p - a, d) / QPointF::dotProduct(d, d), 0.0, 1.0);
        best = std::min(best, distance(a + d * t, p));
    }
    return best;
}

// The two directions differ by less than `tolerance` degrees, either way
// along the line.
bool sameDirection(double a, double b, double tolerance)
{
    // A line has no sense of direction, so angles 180 degrees apart count as equal. For 1 and 179
    // the remainder is 178 and the smaller of 178 and 2 is 2; for -80 and 100 the remainder is 0.
    double d = std::fmod(std::abs(a - b), 180.0);
    return std::min(d, 180 - d) <= tolerance;
}

// Checks letters of different labels against each other, not the labels' whole boxes, because the
// upright box round a slanted name also covers empty map where another label may lie. Rectangles
// that merely touch do not intersect. A failing QVERIFY2 records the failure and leaves this
// helper, not the test that called it.
void checkNoOverlap(const QList<PlacedLabel> &labels, const QSize &size)
{
    const QRectF map(QPointF(0, 0), QSizeF(size));
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QVERIFY2(map.contains(labels.at(i).box), qPrintable(labels.at(i).text));
        for (qsizetype j = i + 1; j < labels.size(); ++j)
            for (const QRectF &a : labels.at(i).glyphBoxes)
                for (const QRectF &b : labels.at(j).glyphBoxes)
                    QVERIFY2(!a.intersects(b),
                             qPrintable(labels.at(i).text + " over " + labels.at(j).text));
    }
}

// The background is a light grey, 0xf0, well above the threshold of 128 in darkPixels, so an empty
// map counts no dark pixels. The painter is ended before the image is handed back, so that nothing
// is still painting on it.
QImage drawn(const QSize &size, const QList<PlacedLabel> &labels)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(0xf0, 0xf0, 0xf0));
    QPainter painter(&image);
    drawLabels(painter, labels);
    painter.end();
    return image;
}

// Pixels in the box of the letters' colour, more or less.
int darkPixels(const QImage &image, const QRectF &box)
{
    int count = 0;
    // Widened to whole pixels and then clipped, so that image.pixel is not asked for a point
    // outside the image. QRect's right() and bottom() are the last pixels inside, hence the <= in
    // the loops; an empty intersection counts 0.
    const QRect r = box.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                ++count;
    return count;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot
// named before the suffix, which then runs once for each row and reads it with QFETCH, so column
// names and types must match in both. The class has no fields: the tests build their own placers
// and share nothing.
class tst_Labels : public QObject {
    Q_OBJECT

private slots:
    void pointLabelCentred();
    void moreImportantKept_data();
    void moreImportantKept();
    void lineLabelFollowsLine_data();
    void lineLabelFollowsLine();
    void bend_data();
    void bend();
    void neverLongerThanLine_data();
    void neverLongerThanLine();
    void longRoadRepeated();
    void piecesOfOneRoad_data();
    void piecesOfOneRoad();
    void mapEdge_data();
    void mapEdge();
    void obstacleHidesLabel();
    void crowdedMapHasNoOverlap();
    void sameLabelsWhateverOrder();
    void labelsPerMap_data();
    void labelsPerMap();
    void glyphsPerLabel_data();
    void glyphsPerLabel();
    void timeGuard();
    void trialBound();
    void scripts_data();
    void scripts();
    void haloAroundLetters();
    void areaLabel_data();
    void areaLabel();
    void poleOfInaccessibility_data();
    void poleOfInaccessibility();
    void scaleTwo();
};

void tst_Labels::pointLabelCentred()
{
    LabelPlacer placer(QSize(400, 300));
    const QList<PlacedLabel> labels = placer.place({point("Fixton", QPointF(200, 150))});
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().text, QStringLiteral("Fixton"));
    QCOMPARE(labels.first().angle, 0.0);
    QCOMPARE(labels.first().glyphs, 6);
    // The centre of the box has to sit on the place itself; 1.5 pixels of slack are allowed.
    QVERIFY(distance(labels.first().box.center(), QPointF(200, 150)) < 1.5);
    QVERIFY(labelOutline(labels.first()).boundingRect().width() > 20);
    // Other tests judge the map's edge by the box alone, which means something only if the box
    // encloses the letters as drawn.
    QVERIFY(labels.first().box.contains(labelOutline(labels.first()).boundingRect()));
}

void tst_Labels::moreImportantKept_data()
{
    QTest::addColumn<LabelCandidate>("first");
    QTest::addColumn<LabelCandidate>("second");
    QTest::addColumn<QString>("kept");
    // b is 15 pixels right of a and 5 below, less than a name's width, so only one of the two
    // labels can stay. The rows go down the order of decision: priority, rank, letter size, name.
    const QPointF a(200, 150), b(215, 155); // near enough to overlap
    QTest::newRow("the city before the town, given first")
        << point("Westcity", a, 2) << point("Townley", b, 3) << "Westcity";
    QTest::newRow("the city before the town, given second")
        << point("Townley", b, 3) << point("Westcity", a, 2) << "Westcity";
    QTest::newRow("of one class, the lower rank")
        << point("Second", a, 2, 5) << point("First", b, 2, 1) << "First";
    // Priority and rank equal those of Smalltown, so the pixel size is what sets the two apart. It
    // is passed second, so being first in the list is no help to it.
    LabelCandidate large = point("Bigtown", a, 3);
    large.style.pixelSize = 16;
    QTest::newRow("of one class and rank, the larger letters")
        << point("Smalltown", b, 3) << large << "Bigtown";
    // On one spot, so that only the name can decide.
    QTest::newRow("all equal, by name, given first")
        << point("Alpha", a) << point("Beta", a) << "Alpha";
    QTest::newRow("all equal, by name, given second")
        << point("Beta", a) << point("Alpha", a) << "Alpha";
}

void tst_Labels::moreImportantKept()
{
    QFETCH(LabelCandidate, first);
    QFETCH(LabelCandidate, second);
    QFETCH(QString, kept);
    LabelPlacer placer(QSize(400, 300));
    // Both go into a single place call, since they have to compete there. One label in the result
    // means that the loser is dropped, not moved aside.
    const QList<PlacedLabel> labels = placer.place({first, second});
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().text, kept);
}

void tst_Labels::lineLabelFollowsLine_data()
{
    QTest::addColumn<double>("direction");
    // Directions above 90 degrees are roads drawn leftward or upward, whose names must be turned
    // round to read upright: the name of a road at 200 degrees has to come out at about 20.
    for (double d : {0.0, 15.0, 45.0, 80.0, 90.0, 100.0, 135.0, 180.0, 200.0, 270.0, 315.0})
        QTest::addRow("a road at %g degrees", d) << d;
}

void tst_Labels::lineLabelFollowsLine()
{
    QFETCH(double, direction);
    // The road reaches 200 pixels either way from the centre of a 600 pixel map, so the map's edge
    // plays no part at any of the directions.
    const QPolygonF road = straight(QPointF(300, 300), direction, 400);
    LabelPlacer placer(QSize(600, 600));
    const QList<PlacedLabel> labels = placer.place({line("Long Street", road)});
    QCOMPARE(labels.size(), 1);
    const PlacedLabel &label = labels.first();
    // A vertical road may be named at either 90 or -90, which sameDirection treats as equal; the
    // check after this one admits both ends of the range, with 1e-9 for rounding.
    QVERIFY2(sameDirection(label.angle, direction, 1), qPrintable(QString::number(label.angle)));
    // Upright: never reading downward-leftward.
    QVERIFY2(label.angle > -90 - 1e-9 && label.angle <= 90 + 1e-9,
             qPrintable(QString::number(label.angle)));
    // Position, letter boxes and drawn outline are checked separately, with slack of 0.5, 2 and 3
    // pixels, so that letters drawn away from the line are caught even when the reported position
    // is right.
    QVERIFY(distanceToLine(label.position, road) < 0.5);
    QCOMPARE(label.glyphBoxes.size(), label.glyphs);
    // Each letter on the line, and the letters' outlines along it too.
    for (const QRectF &box : label.glyphBoxes)
        QVERIFY(distanceToLine(box.center(), road) < 2);
    const QRectF outline = labelOutline(label).boundingRect();
    QVERIFY(distanceToLine(outline.center(), road) < 3);
    QVERIFY(label.box.contains(outline));
}

// The largest turn a name accepts lies somewhere between 28 and 35 degrees; these rows bracket it
// without fixing the exact value. Past it the label is left out.
void tst_Labels::bend_data()
{
    QTest::addColumn<double>("turn");
    QTest::addColumn<bool>("placed");
    QTest::newRow("straight") << 0.0 << true;
    QTest::newRow("a gentle bend of 20 degrees") << 20.0 << true;
    QTest::newRow("a bend of 28 degrees") << 28.0 << true;
    QTest::newRow("a bend of 35 degrees") << 35.0 << false;
    QTest::newRow("a right angle") << 90.0 << false;
    QTest::newRow("a hairpin") << 170.0 << false;
}

void tst_Labels::bend()
{
    QFETCH(double, turn);
    QFETCH(bool, placed);
    // Two legs each shorter than the name: wherever it goes, it spans the
    // corner.
    const QString name = QStringLiteral("Crooked Lane");
    LabelPlacer probe(QSize(800, 800));
    // The name is first placed as a point label to learn its width in the font in use, so that the
    // legs below suit the name whatever the font measures.
    const double width = probe.place({point(name, QPointF(400, 400))}).first().box.width();
    // Together the legs make 1.1 times the width, so the line is long enough and only the bend can
    // rule the name out. A single leg of 0.55 cannot hold it, so sliding along the line does not
    // avoid the corner.
    const double leg = width * 0.55;
    const QPointF corner(400, 400);
    const double r = turn * M_PI / 180;
    // The second leg leaves the corner at the given turn from the first: 0 continues to the right,
    // 90 goes straight down, and 170 almost doubles back.
    const QPolygonF road(
        {corner - QPointF(leg, 0), corner, corner + QPointF(std::cos(r) * leg, std::sin(r) * leg)});
    LabelPlacer placer(QSize(800, 800));
    QCOMPARE(placer.place({line(name, road)}).size(), placed ? 1 : 0);
}

// The factors stay clear of exactly 1, where small differences between a name's width at a point
// and its length along a line would decide the outcome.
void tst_Labels::neverLongerThanLine_data()
{
    QTest::addColumn<double>("factor"); // the line's length over the name's
    QTest::addColumn<bool>("placed");
    QTest::newRow("a line as long as three names") << 3.0 << true;
    QTest::newRow("a line a little longer than the name") << 1.2 << true;
    QTest::newRow("a line a little shorter than the name") << 0.9 << false;
    QTest::newRow("a line half the name") << 0.5 << false;
}

void tst_Labels::neverLongerThanLine()
{
    QFETCH(double, factor);
    QFETCH(bool, placed);
    const QString name = QStringLiteral("Measured Road");
    LabelPlacer probe(QSize(800, 800));
    // Measured with the same text as a point label, so the line's length is stated in names and
    // not in pixels.
    const double width = probe.place({point(name, QPointF(400, 400))}).first().box.width();
    LabelPlacer placer(QSize(800, 800));
    const QList<PlacedLabel> labels =
        placer.place({line(name, straight(QPointF(400, 400), 0, width * factor))});
    QCOMPARE(labels.size(), placed ? 1 : 0);
    if (placed)
        QVERIFY(labels.first().box.width() <= width * factor);
}

void tst_Labels::longRoadRepeated()
{
    // A road across a wide map: its name more than once, never closer
    // than the spacing, and no stretch of a spacing and a half unnamed.
    const QPolygonF road(
        {QPointF(20, 400), QPointF(700, 380), QPointF(1400, 420), QPointF(1980, 400)});
    LabelPlacer placer(QSize(2000, 800));
    const QList<PlacedLabel> labels = placer.place({line("Great West Road", road)});
    QVERIFY2(labels.size() >= 4, qPrintable(QString::number(labels.size())));
    // Compares every pair and not only neighbours in the list, so the check does not depend on the
    // order in which the labels come back.
    for (qsizetype i = 0; i < labels.size(); ++i)
        for (qsizetype j = i + 1; j < labels.size(); ++j)
            QVERIFY(distance(labels.at(i).position, labels.at(j).position) >= labelRepeatSpacing);
    // The road runs steadily from left to right, so sorting by x puts the labels in their order
    // along it; then each gap between neighbours can be measured.
    QList<double> xs;
    for (const PlacedLabel &label : labels)
        xs.append(label.position.x());
    std::sort(xs.begin(), xs.end());
    for (qsizetype i = 1; i < xs.size(); ++i)
        QVERIFY2(xs.at(i) - xs.at(i - 1) < 1.5 * labelRepeatSpacing,
                 qPrintable(QString::number(xs.at(i) - xs.at(i - 1))));
    checkNoOverlap(labels, QSize(2000, 800));
}

// A 600 pixel road in five pieces gives 120 pixels to each, so cuts fall inside the 25 pixel
// segments; in twelve it gives 50, so cuts without overlap fall on vertices. Since a name is not
// put on a line shorter than itself, the short pieces can be named only if those of one name are
// taken together.
void tst_Labels::piecesOfOneRoad_data()
{
    QTest::addColumn<int>("pieces");
    QTest::addColumn<double>("overlap"); // how far each piece runs into the next, cut there
    QTest::addColumn<int>("beyond"); // whole segments each piece holds past its edges
    QTest::addColumn<bool>("backwards"); // every other piece drawn the other way
    QTest::newRow("five pieces meeting end to end") << 5 << 0.0 << 0 << false;
    QTest::newRow("five pieces overlapping by a tile's buffer") << 5 << 4.0 << 0 << false;
    QTest::newRow("five pieces, every other one reversed") << 5 << 0.0 << 0 << true;
    QTest::newRow("twelve pieces each shorter than the name") << 12 << 0.0 << 0 << false;
    QTest::newRow("twelve short pieces overlapping, some reversed") << 12 << 3.0 << 0 << true;
    // As tilemaker writes them: each tile holds the whole segments that
    // cross it, so that neighbours repeat a segment or more.
    QTest::newRow("five pieces holding a whole segment beyond each edge") << 5 << 0.0 << 1 << false;
    QTest::newRow("five pieces holding three segments beyond, some reversed")
        << 5 << 0.0 << 3 << true;
    QTest::newRow("twelve pieces holding two segments beyond") << 12 << 0.0 << 2 << false;
    // Both at once (-1): every other piece cut a little beyond its edges,
    // lying along its neighbours' whole segments.
    QTest::newRow("pieces cut short along others' whole segments") << 5 << 4.0 << -1 << false;
    QTest::newRow("pieces cut short along others' whole segments, some reversed")
        << 12 << 4.0 << -1 << true;
}

void tst_Labels::piecesOfOneRoad()
{
    QFETCH(int, pieces);
    QFETCH(double, overlap);
    QFETCH(int, beyond);
    QFETCH(bool, backwards);
    // A road of 600 pixels, gently waving, with a vertex every 25 pixels,
    // cut at tile edges: each piece its own candidate, as each tile holds
    // its own.
    const QString name = QStringLiteral("Quay Street");
    QPolygonF road;
    // The 25 vertices run from x = 100 to x = 700. The wave is 6 pixels high, gentle enough that
    // bends do not decide where the name fits.
    for (int i = 0; i <= 24; ++i)
        road.append(QPointF(100 + i * 25, 300 + 6 * std::sin(i * 0.4)));
    const double length = 600;
    const auto at = [&](double x) { // the road's point at x, between its vertices
        // The clamp to 23 keeps i + 1 within the road. At x = 700 it gives i = 23 and t = 1, the
        // last vertex; at x = 220 it gives i = 4 and t = 0.8.
        const int i = std::clamp(int((x - 100) / 25), 0, 23);
        const double t = (x - 100 - i * 25) / 25;
        return road.at(i) + (road.at(i + 1) - road.at(i)) * t;
    };
    QList<LabelCandidate> candidates;
    for (int p = 0; p < pieces; ++p) {
        // The overlap widens a piece at both ends but not past the ends of the road. For the
        // second of five pieces with an overlap of 4, from is 216 and to is 344.
        const double from = std::max(100.0, 100 + p * length / pieces - overlap);
        const double to = std::min(700.0, 100 + (p + 1) * length / pieces + overlap);
        QPolygonF part;
        // With beyond at -1 the pieces alternate: even ones hold whole segments, odd ones are cut
        // at from and to.
        const int holds = beyond >= 0 ? beyond : (p % 2 ? 0 : 1);
        if (holds == 0) {
            part.append(at(from));
            // Strictly between the ends, because at(from) and at(to) are added separately; a
            // vertex lying exactly on a cut would otherwise appear twice.
            for (const QPointF &vertex : std::as_const(road))
                if (vertex.x() > from && vertex.x() < to)
                    part.append(vertex);
            part.append(at(to));
        } else {
            // With holds at 1 the piece ends at the vertices just outside its range. The second of
            // five pieces, 220 to 340, gets vertices 4 to 10, that is x = 200 to 350; with holds
            // at 3 it gets 2 to 12. The limits 0 and 24 stop it at the road's ends.
            const int first = std::max(0, int(std::floor((from - 100) / 25)) - holds + 1);
            const int last = std::min(24, int(std::ceil((to - 100) / 25)) + holds - 1);
            for (int i = first; i <= last; ++i)
                part.append(road.at(i));
        }
        // Neighbouring pieces then run in opposite directions, so they meet start to start or end
        // to end and cannot be matched by direction.
        if (backwards && p % 2)
            std::reverse(part.begin(), part.end());
        candidates.append(line(name, part));
    }
    // The uncut road, placed on its own, is the measure for the pieces. It must carry at least two
    // labels, or the comparison would say nothing about the spacing between them.
    LabelPlacer whole(QSize(800, 600));
    const QList<PlacedLabel> expected = whole.place({line(name, road)});
    QVERIFY(expected.size() >= 2);
    LabelPlacer placer(QSize(800, 600));
    const QList<PlacedLabel> labels = placer.place(candidates);
    // Named as the uncut road is, once per spacing.
    QCOMPARE(labels.size(), expected.size());
    // Labels are compared one by one in the order returned, so the pieces have to yield the same
    // sequence as well as the same places.
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QVERIFY2(distance(labels.at(i).position, expected.at(i).position) < 0.01,
                 qPrintable(QStringLiteral("%1,%2")
                                .arg(labels.at(i).position.x())
                                .arg(labels.at(i).position.y())));
        QVERIFY(std::abs(labels.at(i).angle - expected.at(i).angle) < 0.01);
    }
}

// The refused rows show that a point label is not shifted inward to fit. At (200, 2) the name
// would be centred 2 pixels below the top, with its upper half cut off, so it is dropped.
void tst_Labels::mapEdge_data()
{
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<bool>("placed");
    QTest::newRow("in the middle") << QPointF(200, 150) << true;
    QTest::newRow("on the left edge") << QPointF(5, 150) << false;
    QTest::newRow("on the right edge") << QPointF(398, 150) << false;
    QTest::newRow("half out at the top") << QPointF(200, 2) << false;
    QTest::newRow("outside, below") << QPointF(200, 320) << false;
}

void tst_Labels::mapEdge()
{
    QFETCH(QPointF, at);
    QFETCH(bool, placed);
    LabelPlacer placer(QSize(400, 300));
    QCOMPARE(placer.place({point("Edgeworth", at)}).size(), placed ? 1 : 0);
    // A line running off the map is named only where its name is whole.
    LabelPlacer lines(QSize(400, 300));
    // The line's midpoint is at x = -90, off the map, and only its last 120 pixels are visible.
    // The name must therefore be placed along the visible stretch and not simply at the middle.
    // This part is the same for every row.
    const QList<PlacedLabel> labels =
        lines.place({line("Edge Road", QPolygonF({QPointF(-300, 150), QPointF(120, 150)}))});
    QCOMPARE(labels.size(), 1);
    QVERIFY(QRectF(0, 0, 400, 300).contains(labels.first().box));
}

void tst_Labels::obstacleHidesLabel()
{
    LabelPlacer placer(QSize(400, 300));
    // Given before place is called. It covers x 190 to 212 and y 130 to 170, and so the point of
    // Underpin at (200, 150), while Clear at y = 60 is well above it.
    placer.addObstacle(QRectF(190, 130, 22, 40)); // a pin
    const QList<PlacedLabel> labels =
        placer.place({point("Underpin", QPointF(200, 150)), point("Clear", QPointF(200, 60))});
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().text, QStringLiteral("Clear"));
}

void tst_Labels::crowdedMapHasNoOverlap()
{
    // Many places and roads thrown at random (the same every run): what is
    // placed is inside the map and overlaps nothing.
    QRandomGenerator random(36);
    const QSize size(640, 640);
    QList<LabelCandidate> candidates;
    for (int i = 0; i < 150; ++i)
        candidates.append(point(QStringLiteral("Place %1").arg(i),
                                QPointF(random.bounded(640.0), random.bounded(640.0)),
                                random.bounded(5)));
    for (int i = 0; i < 80; ++i) {
        QPolygonF road;
        QPointF at(random.bounded(640.0), random.bounded(640.0));
        double heading = random.bounded(360.0);
        for (int j = 0; j < 8; ++j) {
            road.append(at);
            // The heading changes by at most 20 degrees at a vertex, a bend that a name still
            // accepts. Eight points 60 pixels apart make a road of 420 pixels, which may run off
            // the map.
            heading += random.bounded(40.0) - 20;
            at += QPointF(std::cos(heading * M_PI / 180), std::sin(heading * M_PI / 180)) * 60;
        }
        candidates.append(line(QStringLiteral("Road %1").arg(i), road));
    }
    LabelPlacer placer(size);
    placer.addObstacle(QRectF(500, 620, 140, 20)); // the attribution
    const QList<PlacedLabel> labels = placer.place(candidates);
    // Without a minimum, a placer that returned hardly any labels would pass the overlap checks
    // below.
    QVERIFY2(labels.size() > 40, qPrintable(QString::number(labels.size())));
    checkNoOverlap(labels, size);
    for (const PlacedLabel &label : labels)
        for (const QRectF &box : label.glyphBoxes)
            QVERIFY(!box.intersects(QRectF(500, 620, 140, 20)));
}

// Names repeat on purpose: 60 spots share 40 names and 30 ways share 10. A name alone therefore
// cannot settle every tie, and the result must still not fall back on the order of the input.
void tst_Labels::sameLabelsWhateverOrder()
{
    QRandomGenerator random(7);
    QList<LabelCandidate> candidates;
    for (int i = 0; i < 60; ++i)
        candidates.append(point(QStringLiteral("Spot %1").arg(i % 40),
                                QPointF(random.bounded(400.0), random.bounded(400.0))));
    for (int i = 0; i < 30; ++i)
        candidates.append(line(QStringLiteral("Way %1").arg(i % 10),
                               straight(QPointF(random.bounded(400.0), random.bounded(400.0)),
                                        random.bounded(180.0), 150 + random.bounded(200.0))));
    LabelPlacer first(QSize(400, 400));
    const QList<PlacedLabel> expected = first.place(candidates);
    QVERIFY(expected.size() > 10);
    for (int round = 0; round < 5; ++round) {
        // The candidates come from a fixed seed but the shuffle does not, so each run tries other
        // orders. Every round shuffles the list left by the one before and uses a fresh placer.
        std::shuffle(candidates.begin(), candidates.end(), *QRandomGenerator::global());
        LabelPlacer again(QSize(400, 400));
        const QList<PlacedLabel> labels = again.place(candidates);
        QCOMPARE(labels.size(), expected.size());
        // The sequence of the labels has to match too, not just the set of them.
        for (qsizetype i = 0; i < labels.size(); ++i) {
            QCOMPARE(labels.at(i).text, expected.at(i).text);
            QCOMPARE(labels.at(i).position, expected.at(i).position);
            QCOMPARE(labels.at(i).angle, expected.at(i).angle);
            QCOMPARE(labelOutline(labels.at(i)), labelOutline(expected.at(i)));
        }
    }
}

void tst_Labels::labelsPerMap_data()
{
    QTest::addColumn<int>("candidates");
    QTest::addColumn<int>("placed");
    const int bound = StatedLimits::labelsPerMap;
    QTest::newRow("at the bound") << bound << bound;
    QTest::newRow("one past the bound") << bound + 1 << bound;
}

void tst_Labels::labelsPerMap()
{
    QFETCH(int, candidates);
    QFETCH(int, placed);
    // A map large enough for every one of them, far apart.
    const int columns = 40;
    QList<LabelCandidate> list;
    for (int i = 0; i < candidates; ++i)
        list.append(
            point(QString::number(i), QPointF(50 + (i % columns) * 100, 50 + (i / columns) * 100)));
    LabelPlacer placer(QSize(4096, 4096));
    QCOMPARE(placer.place(list).size(), placed);
}

void tst_Labels::glyphsPerLabel_data()
{
    QTest::addColumn<int>("letters");
    QTest::addColumn<bool>("placed");
    QTest::newRow("at the bound") << StatedLimits::glyphsPerLabel << true;
    // One letter too many loses the whole label; it is not cut down to the bound.
    QTest::newRow("one past the bound") << StatedLimits::glyphsPerLabel + 1 << false;
}

void tst_Labels::glyphsPerLabel()
{
    QFETCH(int, letters);
    QFETCH(bool, placed);
    LabelPlacer placer(QSize(2048, 200));
    const QList<PlacedLabel> labels =
        placer.place({point(QString(letters, QLatin1Char('i')), QPointF(1024, 100))});
    // A narrow letter keeps the long name inside the 2048 pixel map, so that the count of letters
    // decides and not the width.
    QCOMPARE(labels.size(), placed ? 1 : 0);
    if (placed)
        QCOMPARE(labels.first().glyphs, letters);
}

void tst_Labels::timeGuard()
{
    QList<LabelCandidate> candidates{point("Early", QPointF(100, 100)),
                                     point("Late", QPointF(100, 200))};
    LabelPlacer placer(QSize(400, 300));
    QCOMPARE(placer.place(candidates).size(), 2);
    QVERIFY(!placer.ranOutOfTime());
    LabelLimits limits;
    // Ties the default in LabelLimits to the stated limit, so that changing one without the other
    // fails here.
    QCOMPARE(limits.milliseconds, StatedLimits::labelPlacementMs);
    // Zero means no time at all, not no limit: nothing is placed, and ranOutOfTime tells this
    // apart from a map that simply had no room.
    limits.milliseconds = 0;
    LabelPlacer hurried(QSize(400, 300), 1, limits);
    QCOMPARE(hurried.place(candidates).size(), 0);
    QVERIFY(hurried.ranOutOfTime());
}

void tst_Labels::trialBound()
{
    // Positions along lines are counted; past the bound no more are tried.
    QList<LabelCandidate> candidates;
    for (int i = 0; i < 20; ++i)
        candidates.append(line(QStringLiteral("Row %1").arg(i),
                               QPolygonF({QPointF(20, 20 + i * 30), QPointF(600, 20 + i * 30)})));
    LabelPlacer placer(QSize(640, 640));
    const int all = int(placer.place(candidates).size());
    QVERIFY(all >= 20);
    LabelLimits limits;
    QCOMPARE(limits.trials, StatedLimits::labelTrials);
    limits.trials = 3;
    LabelPlacer bounded(QSize(640, 640), 1, limits);
    const QList<PlacedLabel> labels = bounded.place(candidates);
    // A label on a line takes at least one trial, so 3 trials allow at most 3 labels. Those found
    // before the bound are kept, and stopping for this reason is not reported as running out of
    // time.
    QVERIFY(labels.size() <= 3);
    QVERIFY(!labels.isEmpty());
    QVERIFY(!bounded.ranOutOfTime());
}

void tst_Labels::scripts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("drawable");
    QTest::newRow("Latin") << QStringLiteral("Fixton") << true;
    QTest::newRow("Latin with accents") << QStringLiteral("Île-de-Brœ") << true;
    QTest::newRow("Cyrillic") << QStringLiteral("Москва") << true;
    QTest::newRow("Greek") << QStringLiteral("Αθήνα") << true;
    QTest::newRow("Arabic") << QStringLiteral("القاهرة") << true;
    // U+0378 is no character at all: no font has it.
    QTest::newRow("what no font covers") << QStringLiteral("\u0378\u0379") << false;
    // A single uncovered character is enough to leave out the whole name, rather than draw it with
    // a gap or a box.
    QTest::newRow("a name partly uncovered") << QStringLiteral("Fix\u0378ton") << false;
}

void tst_Labels::scripts()
{
    QFETCH(QString, text);
    QFETCH(bool, drawable);
    const QSize size(300, 200);
    const QPolygonF road = straight(QPointF(150, 150), 10, 260);
    LabelPlacer placer(size);
    const QList<PlacedLabel> labels =
        placer.place({point(text, QPointF(150, 60)), line(text + " Road", road)});
    QCOMPARE(labels.size(), drawable ? 2 : 0);
    const QImage image = drawn(size, labels);
    if (!drawable) {
        QCOMPARE(darkPixels(image, image.rect()), 0);
        return;
    }
    for (const PlacedLabel &label : labels)
        QVERIFY2(darkPixels(image, label.box) > 20, qPrintable(label.text));
}

void tst_Labels::haloAroundLetters()
{
    // Letters of dark grey with a white halo, on a mid-grey map: beside each
    // dark pixel, white ones.
    const QSize size(300, 100);
    LabelCandidate candidate = point("Haloville", QPointF(150, 50));
    candidate.style.haloWidth = 2;
    LabelPlacer placer(size);
    const QList<PlacedLabel> labels = placer.place({candidate});
    QCOMPARE(labels.size(), 1);
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(0x80, 0x80, 0x80));
    QPainter painter(&image);
    drawLabels(painter, labels);
    painter.end();
    int white = 0, dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int g = qGray(image.pixel(x, y));
            // The map's grey is 128, between the two thresholds, so untouched pixels count as
            // neither. The counts are totals over the image.
            white += g > 240;
            dark += g < 90;
            // A pixel that differs from the background was painted by the label, halo included, so
            // its centre must lie within the box; otherwise the halo could spill over a neighbour
            // or the map's edge unnoticed.
            if (g != 0x80)
                QVERIFY(labels.first().box.contains(QPointF(x + 0.5, y + 0.5)));
        }
    QVERIFY(dark > 30);
    QVERIFY(white > 30);
}

void tst_Labels::areaLabel_data()
{
    QTest::addColumn<QPolygonF>("ring");
    QTest::addColumn<bool>("placed");
    QTest::newRow("a large square park") << QPolygonF(QRectF(50, 50, 300, 200)) << true;
    // The arms are 60 pixels wide. The centre of the bounding box, (200, 150), and the centroid,
    // near (146, 96), both lie outside the lake, so neither would do as the label's position.
    QTest::newRow("an L-shaped lake")
        << QPolygonF({QPointF(20, 20), QPointF(380, 20), QPointF(380, 80), QPointF(80, 80),
                      QPointF(80, 280), QPointF(20, 280), QPointF(20, 20)})
        << true;
    QTest::newRow("a park smaller than its name") << QPolygonF(QRectF(190, 140, 20, 20)) << false;
}

void tst_Labels::areaLabel()
{
    QFETCH(QPolygonF, ring);
    QFETCH(bool, placed);
    LabelCandidate area;
    area.kind = LabelKind::Area;
    area.text = QStringLiteral("Green Park");
    area.geometry = {ring};
    LabelPlacer placer(QSize(400, 300));
    const QList<PlacedLabel> labels = placer.place({area});
    QCOMPARE(labels.size(), placed ? 1 : 0);
    if (placed)
        QVERIFY(ring.containsPoint(labels.first().position, Qt::OddEvenFill));
}

void tst_Labels::poleOfInaccessibility_data()
{
    QTest::addColumn<QList<QPolygonF>>("rings");
    QTest::addColumn<double>("depth"); // the largest circle inside: its radius
    // For the U, a circle of radius r touching the two outer sides reaches the gap's corner when
    // sqrt(2) * (30 - r) = r, so r is about 17.6; midway along the base it is only 15. The frame
    // gives about 11.7 against 10 in the same way.
    QTest::newRow("a square: its centre")
        << QList<QPolygonF>{QPolygonF(QRectF(0, 0, 100, 100))} << 50.0;
    // A U opening upward: its centroid lies in the gap; the deepest points
    // are in the base's corners, between the outer sides and the gap's
    // corner: r = 30 sqrt(2) / (1 + sqrt(2)).
    QTest::newRow("a U: in its base, not in the gap")
        << QList<QPolygonF>{QPolygonF({QPointF(0, 0), QPointF(30, 0), QPointF(30, 70),
                                       QPointF(70, 70), QPointF(70, 0), QPointF(100, 0),
                                       QPointF(100, 100), QPointF(0, 100)})}
        << 30 * M_SQRT2 / (1 + M_SQRT2);
    // Likewise in the frame's corners, between the outer sides and the hole's corner.
    QTest::newRow("a frame: beside the hole")
        << QList<QPolygonF>{QPolygonF(QRectF(0, 0, 100, 100)), QPolygonF(QRectF(20, 20, 60, 60))}
        << 20 * M_SQRT2 / (1 + M_SQRT2);
    // The long sides lie 10 * sqrt(2) apart, and half of that is the radius.
    QTest::newRow("a thin diagonal strip")
        << QList<QPolygonF>{QPolygonF(
               {QPointF(0, 10), QPointF(10, 0), QPointF(200, 190), QPointF(190, 200)})}
        << 5 * M_SQRT2;
}

void tst_Labels::poleOfInaccessibility()
{
    QFETCH(QList<QPolygonF>, rings);
    QFETCH(double, depth);
    // The leading :: picks the free function under test; without it the name would mean this slot.
    const QPointF pole = ::poleOfInaccessibility(rings, 0.25);
    QVERIFY(rings.first().containsPoint(pole, Qt::OddEvenFill));
    for (qsizetype i = 1; i < rings.size(); ++i)
        QVERIFY(!rings.at(i).containsPoint(pole, Qt::OddEvenFill));
    // Measures the depth and not the position, because the U, the frame and the strip have several
    // equally deep points and any of them is right. Holes count as edges too.
    double nearest = std::numeric_limits<double>::infinity();
    for (const QPolygonF &ring : rings) {
        QPolygonF closed = ring;
        // The U and the strip are listed without repeating their first point, so the closing edge
        // must be added or it would not be measured.
        closed.append(ring.first());
        nearest = std::min(nearest, distanceToLine(pole, closed));
    }
    QVERIFY2(std::abs(nearest - depth) <= 0.5,
             qPrintable(QStringLiteral("%1,%2 at %3").arg(pole.x()).arg(pole.y()).arg(nearest)));
}

void tst_Labels::scaleTwo()
{
    // At scale 2 a label has twice the size and the spacing twice the pixels.
    LabelPlacer one(QSize(400, 300), 1);
    LabelPlacer two(QSize(800, 600), 2);
    // The map and the point are doubled along with the scale, so the two placements correspond and
    // only the size of the label is compared.
    const PlacedLabel small = one.place({point("Doubled", QPointF(200, 150))}).first();
    const PlacedLabel large = two.place({point("Doubled", QPointF(400, 300))}).first();
    QVERIFY(std::abs(large.box.width() - 2 * small.box.width()) < 3);
    QVERIFY(std::abs(large.box.height() - 2 * small.box.height()) < 3);
    const QPolygonF road({QPointF(20, 300), QPointF(1580, 300)});
    LabelPlacer wide(QSize(1600, 600), 2);
    const QList<PlacedLabel> labels = wide.place({line("Doubled Road", road)});
    QVERIFY(labels.size() >= 2);
    for (qsizetype i = 1; i < labels.size(); ++i)
        for (qsizetype j = 0; j < i; ++j)
            QVERIFY(distance(labels.at(i).position, labels.at(j).position) >=
                    2 * labelRepeatSpacing);
}

// Supplies main() with the application object that Qt requires before fonts can be used. The class
// is declared in a .cpp file, so the output of moc for it has to be included after it.
QTEST_MAIN(tst_Labels)
#include "tst_labels.moc"
