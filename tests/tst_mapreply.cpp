/*
 * Drives a MainWindow against an HTTP server on loopback and checks what good, broken, late and
 * missing map replies do to the picture, the tooltip and the reply object. A test queues an answer
 * in the server, sends a position fix through the test source, waits for the network manager's
 * finished signal, then compares single pixels of a window grab or the tooltip's text. Server,
 * manager probe and window are rebuilt for each data row, and fixes can be sent only once init()
 * has obtained the window's position source. Answers wait in a queue ahead of the requests, so a
 * test that may queue more than its requests consume has to discard the rest before the next
 * fetch.
 */
#include "loopbackserver.h"
#include "mainwindow.h"
#include "testpositionplugin.h"
#include "testsupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPaintEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <memory>

using namespace TestSupport;
using Behaviour = LoopbackServer::Behaviour;

namespace {

// Plain colours that tell two maps apart by one pixel. They differ by 200 in red and 180 in blue,
// far more than the tolerance of 6 granted to JPEG.
const QRgb red = qRgb(220, 20, 30);
const QRgb blue = qRgb(20, 40, 210);

// Compared as whole strings, so a change of wording in the window has to be made here too.
const QString unreachable = QStringLiteral("No map: the map service could not be reached");
const QString notAnImage = QStringLiteral("No map: the answer was not an image");

// Builds the expected tip for a status: answered(502) ends in "answered 502", answered(503,
// "busy") in "answered 503: busy". The message is joined on after arg() has run, so a percent sign
// in it is not taken for a placeholder.
QString answered(int status, const QString &message = {})
{
    return QStringLiteral("No map: the map service answered %1").arg(status) +
        (message.isEmpty() ? QString() : QStringLiteral(": ") + message);
}

// The tooltip as the user reads it: rich text rendered, plain text as it is,
// decided as QLabel decides it.
QString tipAsShown()
{
    // An escaped tip holds entities such as "&lt;b&gt;"; rendering it gives back "<b>", which a
    // test can compare with the message as sent.
    const QString text = QToolTip::text();
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The usual good answer: status 200 with the image as a lossless PNG, so that pixels can be
// compared exactly.
LoopbackServer::Answer pngAnswer(const QImage &image)
{
    return {Behaviour::Send, LoopbackServer::response(200, encode(image, "PNG"))};
}

// The CRC-32 that PNG puts at the end of each chunk, worked out bit by bit without a table. The
// register starts as all ones and is inverted at the end, as the PNG format requires.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffff;
    for (char byte : data) {
        // The cast keeps bytes above 127 from being sign-extended, which would flip the upper 24
        // bits of the register.
        crc ^= quint8(byte);
        // 0 - (crc & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial
        // is applied only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// A well-formed PNG whose header declares a size no one could allocate.
QByteArray pngDeclaring(quint32 width, quint32 height)
{
    // Starts from a real 1x1 PNG and patches it in place, so that everything but the declared size
    // stays as the encoder wrote it.
    QByteArray png = encode(solidImage(1, 1, red), "PNG");
    const int header = 8 + 4; // signature, chunk length; then "IHDR" and 13 bytes of data
    // Writes big-endian, as PNG stores its numbers: the shifts are 24, 16, 8 and 0, so 60000
    // (0xEA60) becomes 00 00 EA 60.
    auto put32 = [&png](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char(value >> (24 - 8 * i));
    };
    // header is 12, the offset of the "IHDR" type; the width therefore lies at 16, the height at
    // 20 and the checksum at 29.
    put32(header + 4, width);
    put32(header + 8, height);
    // Has to come after both sizes are in place. The checksum covers the 4 type bytes and the 13
    // data bytes but not the chunk length; with a stale one a decoder could refuse the file for
    // its checksum instead of its size.
    put32(header + 4 + 13, crc32(png.mid(header, 4 + 13)));
    return png;
}

// Counts the paint events that cover the whole widget. Only an asked-for
// repaint of all of it gives one once the widget is on screen.
class WholePaintCounter : public QObject {
public:
    explicit WholePaintCounter(QWidget *widget)
        : widget(widget)
    {
        // The counter sees only events delivered from here on, so paints that were still pending
        // must be flushed before it is created.
        widget->installEventFilter(this);
    }
    int count() const { return paints; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // rect() is the bounding rectangle of the region to paint. An update of a single control
        // inside the window gives a smaller one and is not counted.
        if (watched == widget && event->type() == QEvent::Paint &&
            static_cast<QPaintEvent *>(event)->rect() == widget->rect())
            ++paints;
        // The event is passed on, so the widget still paints as usual.
        return false;
    }

private:
    QWidget *widget;
    int paints = 0;
};

} // namespace

// The slots ending in _data supply the rows for the slot of the same name without the suffix. Qt
// Test runs init() and cleanup() around each row, so no row sees the map, tooltip or queued
// answers of another.
class tst_MapReply : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nothingDrawnBeforeAnyMap();
    void mapPaintedAtItsOwnSize_data();
    void mapPaintedAtItsOwnSize();
    void resizeNeitherRescalesNorRefetches();
    void imageFormats_data();
    void imageFormats();
    void failedReplyKeepsTheMap_data();
    void failedReplyKeepsTheMap();
    void failureIsToldAtTheButton_data();
    void failureIsToldAtTheButton();
    void refusedConnectionIsTold();
    void hostNotFoundIsTold();
    void overtakenFailureStaysSilent_data();
    void overtakenFailureStaysSilent();
    void lastReplyToFinishIsShown_data();
    void lastReplyToFinishIsShown();
    void replyIsGoneAfterTheEventLoop();
    void replyAsksForARepaint_data();
    void replyAsksForARepaint();
    void hugeDeclaredImageIsRefused();
    void windowDestroyedWhileAReplyIsPending();
    void endlessBodyIsAbandoned();
    void stalledServerTimesOut();

private:
    // Asks for a map with the next fix and waits until the window has taken
    // the reply; false if that did not happen.
    [[nodiscard]] bool fetchMap(const LoopbackServer::Answer &answer);
    // The same, with the answers already queued.
    [[nodiscard]] bool fetchQueued();
    // Sends a fix and returns once its request has reached the server.
    [[nodiscard]] bool startRequest(const LoopbackServer::Answer &answer);
    // Asked of the probe each time instead of being kept, because it can be null: callers check it
    // after a fix, and it is null again once the window is destroyed.
    QNetworkAccessManager *manager() const { return probe->manager(); }
    // Grabbing makes the window paint itself, so this shows what it would draw now, whether or not
    // it has asked for a repaint. A test about repainting cannot use it.
    QImage picture() const { return window->grab().toImage(); }
    QRgb background() const { return window->palette().color(QPalette::Window).rgb(); }

    // Declared in the order init() creates them; as members are destroyed in reverse, the window
    // would go before the probe and the server even without cleanup().
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<ManagerProbe> probe;
    std::unique_ptr<MainWindow> window;
    // A guarded pointer, as the test does not own the source: it becomes null when the source is
    // deleted instead of dangling.
    QPointer<TestPositionSource> source;
};

void tst_MapReply::init()
{
    // The tooltip belongs to the whole application, not to a window, so one left by the previous
    // row would be mistaken for this row's. Hiding may take effect only after a delay, hence the
    // wait for the empty text.
    QToolTip::hideText();
    QTRY_COMPARE(QToolTip::text(), QString());
    server = std::make_unique<LoopbackServer>();
    // The server has to be listening first, since its address is known only then; the variable is
    // set before the window is made, so that no request can go elsewhere.
    qputenv("MERIDANE_MAP_HOST", server->hostAndPort().toUtf8());
    probe = std::make_unique<ManagerProbe>();
    window = std::make_unique<MainWindow>(nullptr);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Gives the tests the object through which they feed positions to the window. Without it
    // sendFix() would be called on a null pointer, so init() fails here and the test is not run.
    source = clickForSource(*window);
    QVERIFY(source);
}

void tst_MapReply::cleanup()
{
    // The proxy is set for the whole application by one test. It is undone here, not in that test,
    // because a failed check returns early and would leave it in force for the tests after it.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // The window goes first, while the server is still there, so that requests still pending are
    // given up by the client side.
    window.reset();
    probe.reset();
    server.reset();
}

bool tst_MapReply::startRequest(const LoopbackServer::Answer &answer)
{
    server->enqueue(answer);
    // The spy has to exist before the fix is sent. The wait then runs the event loop, in which the
    // request travels to the server.
    QSignalSpy requests(server.get(), &LoopbackServer::requestReceived);
    source->sendFix(TestPositionSource::fix(48.1, 11.5));
    // Does not wait for a reply, which is what tests with held or stalled answers need: several
    // requests can be under way at once.
    return manager() && requests.wait();
}

bool tst_MapReply::fetchMap(const LoopbackServer::Answer &answer)
{
    server->enqueue(answer);
    return fetchQueued();
}

bool tst_MapReply::fetchQueued()
{
    // The manager is looked at only after the fix, and the spy set up after that. Nothing is
    // missed, since the event loop has not run in between and the reply can finish only there.
    source->sendFix(TestPositionSource::fix(48.1, 11.5));
    if (!manager())
        return false;
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    // 20 seconds is below the 30 second transfer timeout, so a request that merely stalls counts
    // as a failure here. Tests that wait for the timeout have to do their own waiting.
    if (!finished.wait(20000))
        return false;
    // Every reply, good or bad, is released once the event loop runs.
    return QTest::qWaitFor([this] { return manager()->findChildren<QNetworkReply *>().isEmpty(); });
}

void tst_MapReply::nothingDrawnBeforeAnyMap()
{
    // The window is 171 by 165, so (170, 164) is its last pixel. The tests that use maps of 171 by
    // 165 rely on this size.
    const QImage before = picture();
    QCOMPARE(before.size(), QSize(171, 165));
    for (const QPoint point : {QPoint(0, 0), QPoint(5, 140), QPoint(170, 164)})
        QCOMPARE(before.pixel(point), background());
}

void tst_MapReply::mapPaintedAtItsOwnSize_data()
{
    QTest::addColumn<QSize>("mapSize");

    QTest::newRow("the window's size") << QSize(171, 165);
    QTest::newRow("smaller: covers only its own area") << QSize(100, 80);
    QTest::newRow("larger: clipped at the right and bottom") << QSize(400, 300);
}

void tst_MapReply::mapPaintedAtItsOwnSize()
{
    QFETCH(QSize, mapSize);

    // Has to be taken before the fetch, to have the controls as they look with no map behind them.
    const QImage without = picture();
    QVERIFY(fetchMap(pngAnswer(coordinateImage(mapSize.width(), mapSize.height()))));
    const QImage with = picture();

    // Points off the controls: each shows the map's own pixel there, or the
    // background where the map does not reach. A scaled or moved map would
    // show other colours.
    const QPoint points[] = {{0, 0},   {10, 45},  {99, 79},   {100, 79},
                             {99, 80}, {165, 10}, {170, 164}, {5, 160}};
    for (const QPoint point : points) {
        const bool onMap = point.x() < mapSize.width() && point.y() < mapSize.height();
        QCOMPARE(with.pixel(point), onMap ? coordinateColour(point.x(), point.y()) : background());
    }

    // The controls are painted on top of the map, just as they were without it.
    for (const QPoint point : {QPoint(90, 30), QPoint(90, 60), QPoint(90, 101)})
        QCOMPARE(with.pixel(point), without.pixel(point));
}

void tst_MapReply::resizeNeitherRescalesNorRefetches()
{
    QVERIFY(fetchMap(pngAnswer(coordinateImage(171, 165))));
    // The map is 171 wide, so in the wider window x = 170 must still show its last column and x =
    // 171 the background; a rescaled map would fail at one or the other.
    window->resize(300, 250);
    QTRY_COMPARE(window->size(), QSize(300, 250));
    const QImage resized = picture();
    QCOMPARE(resized.pixel(170, 164), coordinateColour(170, 164));
    QCOMPARE(resized.pixel(5, 5), coordinateColour(5, 5));
    QCOMPARE(resized.pixel(171, 164), background());
    QCOMPARE(resized.pixel(250, 200), background());
    // Gives a request set off by the resize time to reach the server. The one target expected is
    // that of the fetch above.
    QTest::qWait(100);
    QCOMPARE(server->targets().size(), 1);
}

void tst_MapReply::imageFormats_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    // The greatest difference allowed in each colour channel: 0 for the lossless PNG and for the
    // GIF, 6 for JPEG, which does not keep colours exactly.
    QTest::addColumn<int>("tolerance");

    QTest::newRow("PNG") << encode(solidImage(171, 165, red), "PNG") << QByteArray("image/png")
                         << 0;
    QTest::newRow("GIF") << solidGif(171, 165, red) << QByteArray("image/gif") << 0;
    QTest::newRow("JPEG") << encode(solidImage(171, 165, red), "JPEG") << QByteArray("image/jpeg")
                          << 6;
}

void tst_MapReply::imageFormats()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, tolerance);

    QVERIFY(fetchMap({Behaviour::Send, LoopbackServer::response(200, body, contentType)}));
    const QRgb shown = picture().pixel(5, 5);
    QVERIFY2(qAbs(qRed(shown) - qRed(red)) <= tolerance &&
                 qAbs(qGreen(shown) - qGreen(red)) <= tolerance &&
                 qAbs(qBlue(shown) - qBlue(red)) <= tolerance,
             qPrintable(QColor(shown).name()));
}

void tst_MapReply::failedReplyKeepsTheMap_data()
{
    QTest::addColumn<LoopbackServer::Answer>("answer");
    QTest::addColumn<bool>("redirects");

    // The bodies are blue while the map on display is red, so a picture wrongly taken from a
    // failed reply shows at any pixel.
    const QByteArray png = encode(solidImage(171, 165, blue), "PNG");
    const QByteArray response = LoopbackServer::response(200, png);
    auto row = [](const char *name, Behaviour behaviour, const QByteArray &bytes,
                  bool redirects = false) {
        QTest::newRow(name) << LoopbackServer::Answer{behaviour, bytes} << redirects;
    };
    row("error status with an image body", Behaviour::Send, LoopbackServer::response(500, png));
    row("not found with an image body", Behaviour::Send, LoopbackServer::response(404, png));
    row("HTML page with status 200", Behaviour::Send,
        LoopbackServer::response(200, "<html><body>Over quota</body></html>", "text/html"));
    row("empty body", Behaviour::Send, LoopbackServer::response(200, {}));
    // Half the image in a complete HTTP answer, so the transfer succeeds and only decoding can
    // fail. The next two rows cut the answer itself, leaving the headers whole and half of the
    // body missing.
    row("truncated PNG", Behaviour::Send, LoopbackServer::response(200, png.left(png.size() / 2)));
    row("connection closed before the declared length", Behaviour::Send,
        response.chopped(png.size() / 2));
    row("connection reset mid-body", Behaviour::ResetAfter, response.chopped(png.size() / 2));
    row("garbage instead of HTTP", Behaviour::Send, "\x89\x01\xfe not HTTP at all\r\n");
    row("redirect to an image", Behaviour::Send,
        LoopbackServer::response(302, {}, "text/plain", "Location: /elsewhere.png\r\n"), true);
}

void tst_MapReply::failedReplyKeepsTheMap()
{
    QFETCH(LoopbackServer::Answer, answer);
    QFETCH(bool, redirects);

    // Before any map, a failure leaves the window empty.
    QVERIFY(fetchMap(answer));
    QCOMPARE(picture().pixel(5, 5), background());

    // The good map comes second, which also shows that the failure before it does not stop later
    // maps.
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    QCOMPARE(picture().pixel(5, 5), red);

    // Empties the queue, so that the next request gets the failing answer and not something left
    // from the fetches before.
    server->discardAnswers();
    server->enqueue(answer);
    // The redirect target would find a blue map waiting.
    if (redirects)
        server->enqueue(pngAnswer(solidImage(171, 165, blue)));
    QVERIFY(fetchQueued());
    QCOMPARE(picture().pixel(5, 5), red);
    QCOMPARE(picture().pixel(170, 164), red);
    // Checked apart from the pixels: even a redirect that was followed and then thrown away would
    // be seen here.
    QVERIFY(!server->targets().contains("/elsewhere.png"));
}

void tst_MapReply::failureIsToldAtTheButton_data()
{
    QTest::addColumn<LoopbackServer::Answer>("answer");
    QTest::addColumn<QString>("tip");

    // The rows fall into three groups by the tip they expect: no complete answer, a status other
    // than 200, and a 200 whose body is no image. Only the second group may quote the body, and
    // only if it is one short line of plain text.
    const QByteArray png = encode(solidImage(171, 165, blue), "PNG");
    const QByteArray response = LoopbackServer::response(200, png);
    auto row = [](const char *name, const QByteArray &bytes, const QString &tip,
                  Behaviour behaviour = Behaviour::Send) {
        QTest::newRow(name) << LoopbackServer::Answer{behaviour, bytes} << tip;
    };
    auto message = [](int status, const QByteArray &body,
                      const QByteArray &type = "text/plain; charset=utf-8") {
        return LoopbackServer::response(status, body, type);
    };

    // No complete HTTP answer.
    row("connection reset mid-body", response.chopped(png.size() / 2), unreachable,
        Behaviour::ResetAfter);
    row("connection closed before the declared length", response.chopped(png.size() / 2),
        unreachable);
    row("garbage instead of HTTP", "\x89\x01\xfe not HTTP at all\r\n", unreachable);
    row("closed without a byte", {}, unreachable);

    // A status other than 200, whatever the body.
    row("error status with an image body", LoopbackServer::response(500, png), answered(500));
    row("not found with an image body", LoopbackServer::response(404, png), answered(404));
    row("redirect to an image",
        LoopbackServer::response(302, {}, "text/plain", "Location: /elsewhere.png\r\n"),
        answered(302));
    // The body ends in a newline that the tip does not have: a single line end at the close of the
    // text does not make it two lines.
    row("meridane-mapd's answer when no tile came",
        message(502, "the tile source sent none of this map's tiles\n"),
        answered(502, QStringLiteral("the tile source sent none of this map's tiles")));
    row("a message without a charset", message(503, "busy, try later", "text/plain"),
        answered(503, QStringLiteral("busy, try later")));
    row("a message in capitals of its type", message(400, "bad center", "TEXT/PLAIN"),
        answered(400, QStringLiteral("bad center")));
    row("a message with markup, shown as it is",
        message(502, "<b>bold</b> <img src=\"/x.png\"> <a href=\"http://x/\">here</a> &amp;"),
        answered(502,
                 QStringLiteral("<b>bold</b> <img src=\"/x.png\"> <a href=\"http://x/\">here</a> "
                                "&amp;")));
    row("a message that is all markup", message(500, "<html><body>Oops</body></html>"),
        answered(500, QStringLiteral("<html><body>Oops</body></html>")));
    // The body has 301 characters. The tip keeps 200 of them, 150 a's, the space and 49 b's, and
    // adds the ellipsis on top.
    row("a message past 200 characters is cut",
        message(502, QByteArray(150, 'a') + ' ' + QByteArray(150, 'b')),
        answered(502, QString(150, u'a') + u' ' + QString(49, u'b') + u'…'));
    row("a message of 200 characters is whole", message(502, QByteArray(200, 'c')),
        answered(502, QString(200, u'c')));
    // Each map symbol takes two UTF-16 units in a QString. 199 d's and one symbol are 200
    // characters but 201 units; cutting by units would leave half a surrogate pair.
    row("characters outside the BMP count once and are not split",
        message(502, QByteArray(199, 'd') + "\xf0\x9f\x97\xba\xf0\x9f\x97\xba"),
        answered(502, QString(199, u'd') + QString::fromUtf8("\xf0\x9f\x97\xba") + u'…'));
    // The escape, the U+202E direction override and the tab each turn into a space, and runs are
    // collapsed: the override has a space on both sides, yet "tile here" has just one. The
    // printable "[31m" stays.
    row("control and direction characters become spaces",
        message(502, "no\x1b[31m tile \xe2\x80\xae here\ttoday"),
        answered(502, QStringLiteral("no [31m tile here today")));
    row("an HTML page: no message", message(500, "<p>Oops</p>", "text/html"), answered(500));
    row("two lines: no message", message(502, "no tile\nof this map\n"), answered(502));
    row("a long body: no message", message(502, QByteArray(5000, 'e')), answered(502));
    row("an empty text body: no message", message(502, {}), answered(502));

    // A 200 that does not decode.
    row("HTML page with status 200",
        LoopbackServer::response(200, "<html><body>Over quota</body></html>", "text/html"),
        notAnImage);
    // The text is well formed and short but not quoted: with status 200 the tip speaks only of the
    // missing image.
    row("a message with status 200", message(200, "the tile source sent none of this map's tiles"), notAnImage);
    row("empty body", LoopbackServer::response(200, {}), notAnImage);
    row("truncated PNG", LoopbackServer::response(200, png.left(png.size() / 2)), notAnImage);
}

void tst_MapReply::failureIsToldAtTheButton()
{
    QFETCH(LoopbackServer::Answer, answer);
    QFETCH(QString, tip);

    // A first map that succeeds must leave the tooltip empty, so the tip seen later can come only
    // from the failure.
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    QCOMPARE(QToolTip::text(), QString());
    // Qt sends a request again where the connection closed without an
    // answer, up to three times: the server answers each try alike.
    for (int attempt = 0; attempt < 6; ++attempt)
        server->enqueue(answer);
    QVERIFY(fetchQueued());
    // Rows that are not sent again use one of the six answers. The rest have to go, or the fetch
    // of the blue map below would be given a failure.
    server->discardAnswers();
    QCOMPARE(tipAsShown(), tip);
    // Never markup from the network: the text is plain, or escaped.
    if (Qt::mightBeRichText(tip))
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal));
    else
        QCOMPARE(QToolTip::text(), tip);
    QCOMPARE(picture().pixel(5, 5), red);

    // A map that comes after it is shown.
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, blue))));
    QCOMPARE(picture().pixel(5, 5), blue);
}

void tst_MapReply::refusedConnectionIsTold()
{
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    // A port of this machine that nobody listens on any more.
    QTcpServer closed;
    // Listening without naming a port lets the system pick a free one, which is then given up
    // again by close().
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // Set with the window already open: the test relies on the host being read when a request is
    // made. No answer is queued, as nothing reaches the server.
    qputenv("MERIDANE_MAP_HOST", QByteArray("127.0.0.1:") + QByteArray::number(port));
    QVERIFY(fetchQueued());
    QCOMPARE(QToolTip::text(), unreachable);
    QCOMPARE(picture().pixel(5, 5), red);
}

void tst_MapReply::hostNotFoundIsTold()
{
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    // A SOCKS5 proxy on loopback looks the name up, so that no lookup leaves
    // this machine, and answers that the host cannot be reached (RFC 1928,
    // reply 4), which Qt reports as a host not found.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    QByteArray askedFor;
    // Runs inside the event loop of fetchQueued(), on this same thread, so the handlers must never
    // block: when bytes are missing they return and are called again on the next readyRead.
    connect(&proxy, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = proxy.nextPendingConnection();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // greeted is kept by the lambda itself, which is why it is mutable; each connection thus
        // has its own state.
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &askedFor, greeted = false]() mutable {
                    if (!greeted) {
                        // Version 5, its methods: take "no authentication".
                        if (socket->bytesAvailable() < 3)
                            return;
                        // The second byte gives the number of methods that follow. A greeting
                        // offering one method is 5, 1, 0: 2 + 1 = 3 bytes are taken, and anything
                        // behind them stays for the request.
                        socket->read(2 + socket->peek(2).at(1));
                        socket->write(QByteArray::fromHex("0500"));
                        greeted = true;
                    }
                    // CONNECT to a domain name: 5, 1, 0, 3, its length, the name, a port.
                    const QByteArray request = socket->peek(socket->bytesAvailable());
                    // Peeked, not read, so that an incomplete request stays in the buffer. For the
                    // 20 characters of "no-such-host.invalid" it is whole at 5 + 20 + 2 = 27
                    // bytes. The cast keeps lengths above 127 from turning negative.
                    if (request.size() < 5 || request.size() < 5 + quint8(request.at(4)) + 2)
                        return;
                    askedFor = request.mid(5, quint8(request.at(4)));
                    socket->readAll();
                    // Version 5, reply 4, a reserved 0, address type 1 for IPv4, then four address
                    // bytes and two port bytes, all zero: 10 bytes, as the client expects for that
                    // type.
                    socket->write(QByteArray::fromHex("05040001000000000000"));
                    socket->disconnectFromHost();
                });
    });
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), proxy.serverPort()));
    qputenv("MERIDANE_MAP_HOST", "no-such-host.invalid");
    QVERIFY(fetchQueued());
    // Shows that the name itself was handed to the proxy, and so was not looked up on this machine
    // first.
    QCOMPARE(askedFor, QByteArray("no-such-host.invalid"));
    QCOMPARE(QToolTip::text(), unreachable);
    QCOMPARE(picture().pixel(5, 5), red);
}

void tst_MapReply::overtakenFailureStaysSilent_data()
{
    QTest::addColumn<bool>("laterFails");
    QTest::addColumn<bool>("earlierFinishesFirst");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QRgb>("shown");

    // The earlier request fails with a 503, the later one brings a blue map
    // or a 500.
    QTest::newRow("the earlier fails while the later waits, which then brings its map")
        << false << true << QString() << blue;
    // Also covers the picture: a failure arriving late must not take away the newer map.
    QTest::newRow("the earlier fails after the later brought its map")
        << false << false << QString() << blue;
    QTest::newRow("both fail, the later last: only the later speaks")
        << true << true << answered(500) << red;
    QTest::newRow("both fail, the later first: only the later speaks")
        << true << false << answered(500) << red;
}

void tst_MapReply::overtakenFailureStaysSilent()
{
    QFETCH(bool, laterFails);
    QFETCH(bool, earlierFinishesFirst);
    QFETCH(QString, tip);
    QFETCH(QRgb, shown);

    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    const QByteArray later = laterFails
        ? LoopbackServer::response(500, "busy", "text/html")
        : LoopbackServer::response(200, encode(solidImage(171, 165, blue), "PNG"));
    // Request 0 was the red map, so the two held ones are 1, the earlier, and 2, the later. Their
    // bodies are HTML, which adds no message to the tip.
    QTest::mouseClick(button(*window), Qt::LeftButton);
    QVERIFY(startRequest({Behaviour::Hold, LoopbackServer::response(503, "busy", "text/html")}));
    QTest::mouseClick(button(*window), Qt::LeftButton);
    QVERIFY(startRequest({Behaviour::Hold, later}));

    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    // One reply is released at a time and its finished signal awaited, which fixes the order in
    // which the window sees them.
    for (int request : earlierFinishesFirst ? QList<int>{1, 2} : QList<int>{2, 1}) {
        const qsizetype before = finished.size();
        server->release(request);
        QTRY_COMPARE(finished.size(), before + 1);
        // Right after the earlier request has failed. If it finished first, there must be no tip
        // yet; if it finished last, the later request's tip, if any, must stand unchanged. With
        // both failing in the order 2, 1 it stays at 500 and does not become 503.
        if (request == 1)
            QCOMPARE(QToolTip::text(), earlierFinishesFirst ? QString() : tip);
    }
    QCOMPARE(QToolTip::text(), tip);
    QCOMPARE(picture().pixel(5, 5), shown);
}

void tst_MapReply::lastReplyToFinishIsShown_data()
{
    QTest::addColumn<bool>("firstDecodes");
    QTest::addColumn<bool>("secondDecodes");
    QTest::addColumn<bool>("reverseOrder");
    QTest::addColumn<QRgb>("shown");

    // The first request's map is red, the second's blue.
    QTest::newRow("in order: the second is shown") << true << true << false << blue;
    QTest::newRow("reversed: the first is shown") << true << true << true << red;
    // "Later" and "earlier" here go by the order of finishing, not of asking: the second request
    // ends first and shows blue, then the first one fails and changes nothing.
    QTest::newRow("reversed, the later one fails: the earlier stays")
        << false << true << true << blue;
    QTest::newRow("in order, the later one fails: the earlier stays")
        << true << false << false << red;
}

void tst_MapReply::lastReplyToFinishIsShown()
{
    QFETCH(bool, firstDecodes);
    QFETCH(bool, secondDecodes);
    QFETCH(bool, reverseOrder);
    QFETCH(QRgb, shown);

    // A held answer is kept back until release() names it. The one that does not decode still has
    // status 200, so only its body makes it fail.
    auto held = [](bool decodes, QRgb colour) {
        const QByteArray body =
            decodes ? encode(solidImage(171, 165, colour), "PNG") : "not an image";
        return LoopbackServer::Answer{Behaviour::Hold, LoopbackServer::response(200, body)};
    };
    QVERIFY(startRequest(held(firstDecodes, red)));
    QTest::mouseClick(button(*window), Qt::LeftButton);
    QVERIFY(startRequest(held(secondDecodes, blue)));

    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    // The indices start at 0 because no map was fetched before these two requests.
    for (int request : reverseOrder ? QList<int>{1, 0} : QList<int>{0, 1}) {
        const qsizetype before = finished.size();
        server->release(request);
        QTRY_COMPARE(finished.size(), before + 1);
    }
    QCOMPARE(picture().pixel(5, 5), shown);
}

void tst_MapReply::replyIsGoneAfterTheEventLoop()
{
    server->enqueue(pngAnswer(solidImage(50, 50, red)));
    source->sendFix(TestPositionSource::fix(1, 2));
    QVERIFY(manager());
    // The reply exists as soon as the fix is sent, before the event loop runs. The guarded pointer
    // becomes null once it is deleted.
    QPointer<QNetworkReply> reply = manager()->findChild<QNetworkReply *>();
    QVERIFY(reply);

    bool aliveWhenFinished = false;
    connect(manager(), &QNetworkAccessManager::finished, this,
            [&](QNetworkReply *finishedReply) { aliveWhenFinished = finishedReply == reply; });
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    QVERIFY(finished.wait());
    QVERIFY(aliveWhenFinished);
    // Keeps running the event loop, so that a deletion put off with deleteLater() can take place.
    QTRY_VERIFY(reply.isNull());
    QCOMPARE(manager()->findChildren<QNetworkReply *>().size(), 0);
    QCOMPARE(picture().pixel(5, 5), red);
}

void tst_MapReply::replyAsksForARepaint_data()
{
    QTest::addColumn<QByteArray>("response");

    // A repaint is expected in all three cases, even in the two where there is no new map to show.
    QTest::newRow("a map") << LoopbackServer::response(200,
                                                       encode(solidImage(171, 165, red), "PNG"));
    QTest::newRow("an error status")
        << LoopbackServer::response(500, encode(solidImage(171, 165, red), "PNG"));
    QTest::newRow("a body that is no image")
        << LoopbackServer::response(200, "<html>busy</html>", "text/html");
}

void tst_MapReply::replyAsksForARepaint()
{
    QFETCH(QByteArray, response);

    QVERIFY(startRequest({Behaviour::Hold, response}));
    // What the fix changed on screen is painted before the reply arrives.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::UpdateRequest);
    // Created after the flush above and while the answer is still held, so whole paints caused by
    // showing the window or by the fix are not counted.
    WholePaintCounter paints(window.get());
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    server->release(0);
    QVERIFY(finished.wait());
    // Nothing here grabs the window, which would paint it anyway.
    QTRY_VERIFY(paints.count() > 0);
}

void tst_MapReply::hugeDeclaredImageIsRefused()
{
    const QByteArray huge = pngDeclaring(60000, 60000);
    {
        // The fixture does declare that size, and it is beyond what Qt will
        // allocate for an image.
        QBuffer buffer;
        buffer.setData(huge);
        QImageReader reader(&buffer);
        QCOMPARE(reader.size(), QSize(60000, 60000));
        // A limit of 0 would mean that Qt accepts any size, and the test would prove nothing.
        QVERIFY(QImageReader::allocationLimit() > 0);
        // The limit is in MiB. At 4 bytes a pixel the image needs 14,400,000,000 bytes, or 13732
        // MiB; the arithmetic is done in 64 bits because 60000 * 60000 alone overflows an int.
        QVERIFY(qint64(60000) * 60000 * 4 / (1024 * 1024) > QImageReader::allocationLimit());
    }

    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    QVERIFY(fetchMap({Behaviour::Send, LoopbackServer::response(200, huge)}));
    QCOMPARE(picture().pixel(5, 5), red);
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, blue))));
    QCOMPARE(picture().pixel(5, 5), blue);
}

void tst_MapReply::windowDestroyedWhileAReplyIsPending()
{
    QVERIFY(startRequest({Behaviour::Stall, {}}));
    // Makes sure there is a connection to lose; without this the wait for 0 could succeed at once
    // and show nothing.
    QCOMPARE(server->openConnections(), 1);
    window.reset();
    // The manager went with the window and gave up its connection.
    QTRY_COMPARE(server->openConnections(), 0);
    QVERIFY(!manager());
}

void tst_MapReply::endlessBodyIsAbandoned()
{
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    // Lets work left from the first map finish, so that it does not count towards the idle figure.
    QTest::qWait(50);

    const qint64 idle = residentKiB();
    // The peak is reset after the idle size is read and before the fetch, so that it reflects this
    // fetch and not an earlier test.
    resetPeakResident();
    // There is no Content-Length, so the body would end only when the connection closes and its
    // size cannot be known beforehand. fetchMap() gives up after 20 seconds, so the window has to
    // abandon the reply by itself before that.
    QVERIFY(fetchMap({Behaviour::Endless,
                      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n"}));
    const qint64 grownKiB = peakResidentKiB() - idle;
    qInfo("endless body: %lld MiB sent, peak resident %lld KiB above idle",
          server->endlessBytesSent() >> 20, grownKiB);

    // Bytes here, KiB below. More than 32 MiB must have been sent, to show that the body was
    // really being received, while memory may grow by less than 100 MiB.
    QVERIFY(server->endlessBytesSent() > 32 * 1024 * 1024);
    QVERIFY2(grownKiB < 100 * 1024, qPrintable(QString::number(grownKiB)));
    QCOMPARE(picture().pixel(5, 5), red);
    // Abandoned at the cap, it never was a whole answer.
    QCOMPARE(QToolTip::text(), unreachable);

    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, blue))));
    QCOMPARE(picture().pixel(5, 5), blue);
}

void tst_MapReply::stalledServerTimesOut()
{
    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, red))));
    const int timeout = manager()->transferTimeout();
    // The waits below are derived from this value, and a map fetch elsewhere allows less time than
    // it. The redirect policy is checked here as well because it is a setting of the same manager.
    QCOMPARE(timeout, 30000);
    QCOMPARE(manager()->redirectPolicy(), QNetworkRequest::ManualRedirectPolicy);

    // More stalls than Qt opens connections to one host: on the program's own
    // timeout, which this waits out once, each ends as a failed reply and the
    // map after them still arrives.
    QSignalSpy finished(manager(), &QNetworkAccessManager::finished);
    QElapsedTimer sinceRequests;
    sinceRequests.start();
    qint64 firstGaveUpAfter = -1;
    // Ends the connection below when the test returns, also after a failed check. It is declared
    // after the variables the lambda refers to, so it is destroyed before them.
    QObject context;
    connect(manager(), &QNetworkAccessManager::finished, &context, [&] {
        // Only the first reply to finish is timed; -1 marks that none has yet.
        if (firstGaveUpAfter < 0)
            firstGaveUpAfter = sinceRequests.elapsed();
    });
    const int stalls = 8;
    // All fixes are sent without running the event loop in between, so the requests are pending
    // together.
    for (int i = 0; i < stalls; ++i) {
        server->enqueue({Behaviour::Stall, {}});
        source->sendFix(TestPositionSource::fix(48.1, 11.5));
    }
    // At most 120 seconds for all eight, enough for those that had to queue for a connection and
    // time out in a later round.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), stalls, 4 * timeout);
    // Not sooner than the setting says. Qt lets a coarse timer fire up to 5%
    // early (29.6 s seen under load); the bound leaves twice that.
    QVERIFY2(firstGaveUpAfter >= timeout * 9 / 10, qPrintable(QString::number(firstGaveUpAfter)));
    qInfo("stalled transfers given up after %lld ms and %lld ms", firstGaveUpAfter,
          sinceRequests.elapsed());
    // Each stalled request's connection is given up. Qt may have opened one
    // more for a queued request just as that request timed out too, and
    // keeps it for later requests: it carries none.
    QTRY_COMPARE(server->openConnectionsWithRequest(), 0);
    qInfo("connections still open, without a request: %d", server->openConnections());
    // Stall answers may be left from requests that timed out before reaching the server; one of
    // them would otherwise be given to the blue map's request.
    server->discardAnswers();
    QCOMPARE(picture().pixel(5, 5), red);
    QCOMPARE(QToolTip::text(), unreachable);

    QVERIFY(fetchMap(pngAnswer(solidImage(171, 165, blue))));
    QCOMPARE(picture().pixel(5, 5), blue);
}

// Supplies main() with the application object that widgets need. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(tst_MapReply)
#include "tst_mapreply.moc"
