// Google's colour stylers on one colour of the default style, against the
// colours their definitions give (worked out apart from this code, in HSL).
#include "query/mapstyle.h"
#include "render/stylecolours.h"

#include <QTest>

// Feeds a base colour and a styler string through the parser and then the colour code, and
// compares the result with an expected colour. Each row of the table holds one such case, and the
// test body runs once per row. A row with one styler takes the single-styler overload of
// styledColour. A row with several takes the list overload, where order and carried state matter.
class tst_StyleColours : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with styler() by the _data suffix, so renaming one without the other
    // leaves the test without its rows.
    void styler_data();
    void styler();
};

void tst_StyleColours::styler_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("styler"); // one, or several separated by "|"
    QTest::addColumn<QColor>("expected");

    // In HSL, with channels out of 255, water has lightness (223+170)/2 = 196.5, or 0.771, and
    // saturation 53/117 = 0.453; the rows below build on these.
    const QColor water(0xaa, 0xd3, 0xdf);
    const QColor yellow(0xf9, 0xa8, 0x25);
    const QColor grey(0x80, 0x80, 0x80);
    QTest::newRow("hue red: the hue of red, the lightness and saturation of water")
        << water << "hue:0xff0000" << QColor(0xdf, 0xaa, 0xaa);
    QTest::newRow("hue blue") << water << "hue:0x0000ff" << QColor(0xaa, 0xaa, 0xdf);
    QTest::newRow("hue of a dark red: only its hue counts")
        << water << "hue:0x400000" << QColor(0xdf, 0xaa, 0xaa);
    // Treating a grey as hue 0 would wrongly give the red result of the first row.
    QTest::newRow("hue of a grey: no hue to give") << water << "hue:0x808080" << water;
    QTest::newRow("hue on a grey: its saturation stays none") << grey << "hue:0xff0000" << grey;
    QTest::newRow("lightness 50: half way to white")
        << water << "lightness:50" << QColor(0xd4, 0xe9, 0xef);
    // 196.5 * 0.7 = 137.6; at saturation 0.453 the channels spread 106.4 around it, from 84 (0x54)
    // to 191 (0xbf).
    QTest::newRow("lightness -30: three tenths to black")
        << water << "lightness:-30" << QColor(0x54, 0xa7, 0xbf);
    QTest::newRow("lightness 100: white") << water << "lightness:100" << QColor(Qt::white);
    QTest::newRow("lightness -100: black") << water << "lightness:-100" << QColor(Qt::black);
    QTest::newRow("lightness 0: unchanged") << water << "lightness:0" << water;
    QTest::newRow("saturation -100: the grey of its lightness")
        << water << "saturation:-100" << QColor(0xc4, 0xc4, 0xc4);
    // Saturation goes from 0.453 to 0.726, so the spread grows from 53 to 85 around 196.5: 154
    // (0x9a) to 239 (0xef).
    QTest::newRow("saturation 50: half way to full")
        << water << "saturation:50" << QColor(0x9a, 0xdc, 0xef);
    QTest::newRow("saturation -50: half way to grey")
        << water << "saturation:-50" << QColor(0xb7, 0xcc, 0xd2);
    QTest::newRow("gamma 2: the lightness squared")
        << water << "gamma:2" << QColor(0x68, 0xb1, 0xc6);
    QTest::newRow("gamma 0.5: the lightness's square root")
        << water << "gamma:0.5" << QColor(0xd2, 0xe8, 0xee);
    QTest::newRow("gamma 3 on yellow") << yellow << "gamma:3" << QColor(0x58, 0x37, 0x02);
    QTest::newRow("gamma leaves white white")
        << QColor(Qt::white) << "gamma:5" << QColor(Qt::white);
    QTest::newRow("gamma leaves black black")
        << QColor(Qt::black) << "gamma:0.2" << QColor(Qt::black);
    QTest::newRow("gamma 1: unchanged") << water << "gamma:1" << water;
    // Lightness 0.771 becomes 0.229, or 58.5, with hue and saturation kept: 32 (0x20) to 85
    // (0x55).
    QTest::newRow("invert_lightness: dark water")
        << water << "invert_lightness:true" << QColor(0x20, 0x49, 0x55);
    QTest::newRow("invert_lightness on yellow")
        << yellow << "invert_lightness:true" << QColor(0xda, 0x89, 0x06);
    QTest::newRow("invert_lightness on white: black")
        << QColor(Qt::white) << "invert_lightness:true" << QColor(Qt::black);
    QTest::newRow("invert_lightness false: unchanged")
        << water << "invert_lightness:false" << water;
    QTest::newRow("color: the given colour")
        << water << "color:0x123456" << QColor(0x12, 0x34, 0x56);
    QTest::newRow("color keeps the default's alpha")
        << QColor(0xaa, 0xd3, 0xdf, 0x80) << "color:0x123456" << QColor(0x12, 0x34, 0x56, 0x80);
    QTest::newRow("lightness keeps the default's alpha")
        << QColor(0, 0, 0, 0x40) << "lightness:100" << QColor(0xff, 0xff, 0xff, 0x40);
    QTest::newRow("saturation 50 on a grey: no hue to show, still grey")
        << grey << "saturation:50" << grey;
    // The hue has to survive while saturation is still 0. Passing through RGB between the two
    // stylers would lose it, and the result would stay grey.
    QTest::newRow("a hue given to a grey, then saturation: the hue shows")
        << grey << "hue:0xff0000|saturation:50" << QColor(0xc0, 0x40, 0x40);
    QTest::newRow("color, then lightness 50: half way from red to white")
        << water << "color:0xff0000|lightness:50" << QColor(0xff, 0x80, 0x80);
    QTest::newRow("lightness 50, then color: the colour")
        << water << "lightness:50|color:0xff0000" << QColor(0xff, 0x00, 0x00);
    // The styler sets a state rather than toggling it: a second true does not undo the first, and
    // a later false cancels it.
    QTest::newRow("invert_lightness true twice: inverted once")
        << water << "invert_lightness:true|invert_lightness:true" << QColor(0x20, 0x49, 0x55);
    QTest::newRow("invert_lightness true, then false: as it was")
        << water << "invert_lightness:true|invert_lightness:false" << water;
    QTest::newRow("weight: no colour change") << water << "weight:3" << water;
    QTest::newRow("visibility: no colour change") << water << "visibility:simplified" << water;
}

void tst_StyleColours::styler()
{
    QFETCH(QColor, colour);
    QFETCH(QString, styler);
    QFETCH(QColor, expected);

    // The parser returns either a style or a QString; QVERIFY leaves the function on the latter,
    // so std::get below cannot throw.
    const std::variant<MapStyle, QString> style = parseMapStyle(styler);
    QVERIFY(std::holds_alternative<MapStyle>(style));
    const QList<Styler> &stylers = std::get<MapStyle>(style).stylers;
    bool inverted = false;
    // Even one styler would be valid as a list; the split makes the table exercise both overloads.
    const QColor styled = stylers.size() == 1 ? styledColour(colour, stylers.first())
                                              : styledColour(colour, stylers, &inverted);
    // Within one step of each channel: the definitions' exact values rounded.
    const auto near = [](int a, int b) { return qAbs(a - b) <= 1; };
    // Alpha gets no tolerance, since no styler here may change it.
    QVERIFY2(near(styled.red(), expected.red()) && near(styled.green(), expected.green()) &&
                 near(styled.blue(), expected.blue()) && styled.alpha() == expected.alpha(),
             qPrintable(styled.name(QColor::HexArgb) + QLatin1String(" is not ") +
                        expected.name(QColor::HexArgb)));
}

// QColor needs no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_StyleColours)
#include "tst_stylecolours.moc"
