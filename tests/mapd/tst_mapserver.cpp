// The service's routes and guards through the real server on 127.0.0.1,
// with clients that write raw HTTP.
#include "http/mapserver.h"
#include "http/socketactivation.h"
#include "inprocessservice.h"
#include "mapdtestsupport.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <optional>

namespace {

// The size matters beyond this one map: 171 x 165 makes 28,215 pixels, which two tests below use
// as the whole pixel budget. The pipes are written as %7C so that the text stays the same when it
// goes through QUrl and back.
const QByteArray windowTarget =
    "/maps/api/staticmap?center=-27.5724,153.091&zoom=12&size=171x165&maptype=mobile"
    "&markers=color:red%7Clabel:Y%7C-27.5724,153.091&sensor=false";

// The text of one request without a body. What is passed as extra goes straight before the closing
// blank line, so it must be whole header lines, each with its own \r\n; a body, or the next
// request of a pipeline, is appended by the caller.
QByteArray get(const QByteArray &target, const QByteArray &method = "GET",
               const QByteArray &extra = {})
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One answer as Client::take() cuts it out of the bytes received.
struct Response {
    int status = 0;
    // A header that came twice keeps its last value, since insert() replaces.
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// A client that speaks HTTP byte for byte, waiting without blocking the
// loop that the server runs in.
class Client {
public:
    // Only starts to connect. The handshake needs the event loop, so tests that send wait for
    // connected() first.
    explicit Client(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }

    // qWaitFor runs the event loop while it waits, which lets a server in this same thread accept
    // the connection. A blocking wait on the socket would hold that server up until the time was
    // over.
    bool connected()
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                               5000);
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }

    // The next answer; a HEAD answer has no body whatever its length says.
    std::optional<Response> response(bool head = false, int timeout = 20000)
    {
        // Bytes may come in pieces or several answers at once. Each pass adds what has arrived to
        // buffer and tries to take one whole answer from its front; the rest stays for the next
        // call, so pipelined answers come out one per call. Empty if the time runs out or the
        // connection ends before an answer is whole.
        std::optional<Response> result;
        (void)QTest::qWaitFor(
            [&] {
                buffer += socket.readAll();
                result = take(head);
                return result.has_value() || socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeout);
        // A last look for bytes that arrived after the final pass of the wait.
        if (!result) {
            buffer += socket.readAll();
            result = take(head);
        }
        return result;
    }

    // Reads on while it waits, so that what the server still sent ends up in buffer, where a test
    // can look at it. A socket that was never connected would pass as well, so tests call this
    // after connected() or after an answer.
    bool closedByServer(int timeout = 10000)
    {
        return QTest::qWaitFor(
            [this] {
                buffer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeout);
    }

    // Open to the tests, which abort it, close it or shrink its read buffer to play a badly
    // behaved client.
    QTcpSocket socket;
    // What has been received and not yet taken as an answer. When it is empty after an answer, the
    // server sent nothing beyond that answer.
    QByteArray buffer;

private:
    // Takes the first answer off buffer, or leaves buffer as it is and returns nothing while that
    // answer is incomplete. This is what makes it fit to be called again and again from
    // response().
    std::optional<Response> take(bool head)
    {
        // The blank line ends the headers; until it is there, no length is known.
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        // Splitting at \n leaves a \r at the end of each line but the last, which trimmed()
        // removes below.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        Response response;
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        // Stray bytes ahead of an answer, such as a body after a HEAD answer, fail here. The
        // caller then waits in vain and its test fails, instead of reading a shifted answer.
        if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/1.1"))
            return std::nullopt;
        response.status = statusLine.at(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Only the first colon parts name from value, so a value with colons of its own, such
            // as a time of day, stays whole.
            const qsizetype colon = lines.at(i).indexOf(':');
            response.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                    lines.at(i).mid(colon + 1).trimmed());
        }
        // Without a Content-Length the value is empty and counts as 0. With the headers ending at
        // byte 120 and a length of 13, the answer is whole once 120 + 4 + 13 = 137 bytes are
        // there.
        const qsizetype length = head ? 0 : response.headers.value("content-length").toLongLong();
        if (buffer.size() < end + 4 + length)
            return std::nullopt;
        response.body = buffer.mid(end + 4, length);
        // Removes exactly this answer, so that the next one starts at the front of buffer.
        buffer.remove(0, end + 4 + length);
        return response;
    }
};

} // namespace

class tst_MapServer : public QObject {
    Q_OBJECT

private slots:
    void statuses_data();
    void statuses();
    void noTileAtAll();
    void head();
    void programsOwnRequestFromAnMBTilesFile();
    void listensOnIPv6Loopback();
    void clientGoneBeforeTheAnswer();
    void oversizedRequest_data();
    void oversizedRequest();
    void smallBodyIsReadAndDropped();
    void idleConnectionClosed();
    void slowClientCut();
    void connectionCap();
    void connectionHandling_data();
    void connectionHandling();
    void pipelinedAnswersInOrder();
    void pipelineCapped();
    void rendersInFlightCapped();
    void mapWaitingTooLongIsGivenUp();
    void mapLifetime_data();
    void mapLifetime();
    void unreadAnswersHeldToTheirBound_data();
    void unreadAnswersHeldToTheirBound();
    void slowReaderGetsTheWholeAnswer();
    void stopAnswersWhatIsInProgress_data();
    void stopAnswersWhatIsInProgress();
    void revalidationPastTheMapsLifetime();
    void idleExit_data();
    void idleExit();
};

void tst_MapServer::statuses_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("message"); // the answer's start; for images their size

    const QByteArray png = "image/png";
    const QByteArray text = "text/plain; charset=utf-8";
    QTest::newRow("the window program's query")
        << get(windowTarget) << 200 << png << QByteArray("171x165");
    QTest::newRow("pipes raw, scale 2")
        << get("/maps/api/staticmap?center=1,2&zoom=3&size=50x40&scale=2&markers=label:A|1,2")
        << 200 << png << QByteArray("100x80");
    QTest::newRow("jpg") << get("/maps/api/staticmap?center=1,2&zoom=3&size=64x32&format=jpg")
                         << 200 << QByteArray("image/jpeg") << QByteArray("64x32");
    QTest::newRow("markers only") << get("/maps/api/staticmap?size=64x64&markers=1,2%7C3,4") << 200
                                  << png << QByteArray("64x64");
    const QByteArray map = "/maps/api/staticmap?center=1,2&zoom=3&size=64x32";
    QTest::newRow("bad center") << get("/maps/api/staticmap?center=nan,2&zoom=3&size=64x32") << 400
                                << text << QByteArray("center: ");
    QTest::newRow("no center") << get("/maps/api/staticmap?zoom=3&size=64x32") << 400 << text
                               << QByteArray("center: ");
    QTest::newRow("bad zoom") << get("/maps/api/staticmap?center=1,2&zoom=30&size=64x32") << 400
                              << text << QByteArray("zoom: ");
    QTest::newRow("bad size") << get("/maps/api/staticmap?center=1,2&zoom=3&size=4096x32") << 400
                              << text << QByteArray("size: ");
    QTest::newRow("bad scale") << get(map + "&scale=4") << 400 << text << QByteArray("scale: ");
    QTest::newRow("bad format") << get(map + "&format=bmp") << 400 << text
                                << QByteArray("format: ");
    QTest::newRow("bad markers") << get(map + "&markers=label:Y%7C91,2") << 400 << text
                                 << QByteArray("markers: ");
    QTest::newRow("query too long")
        << get(map + "&key=" + QByteArray(17000, 'k')) << 400 << text << QByteArray("query: ");
    QTest::newRow("another path") << get("/maps/api/geocode?center=1,2") << 404 << text
                                  << QByteArray("no such path");
    QTest::newRow("the root") << get("/") << 404 << text << QByteArray("no such path");
    QTest::newRow("the path with a slash more")
        << get("/maps/api/staticmap/?center=1,2") << 404 << text << QByteArray("no such path");
    // Methods are case-sensitive (RFC 9110 9.1): "head" is not HEAD.
    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "head", "get", "Get"})
        QTest::addRow("%s", method) << get(map, method, "Content-Length: 0\r\n") << 405 << text
                                    << QByteArray("the map is asked for with GET or HEAD only");
}

void tst_MapServer::statuses()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, message);

    InProcessService service;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(request);
    const std::optional<Response> response = client.response();
    QVERIFY(response);
    QCOMPARE(response->status, status);
    QCOMPARE(response->headers.value("content-type"), contentType);
    QCOMPARE(response->headers.value("content-length").toLongLong(), response->body.size());
    if (status == 405)
        QCOMPARE(response->headers.value("allow"), QByteArray("GET, HEAD"));
    else
        QVERIFY(!response->headers.contains("allow"));
    if (status == 200) {
        const QImage image = QImage::fromData(response->body);
        QCOMPARE(QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height()),
                 message);
    } else {
        QVERIFY2(response->body.startsWith(message), response->body.constData());
        QVERIFY(response->body.endsWith('\n'));
        QCOMPARE(response->body.count('\n'), 1);
    }
    // The connection stays open for the next request.
    client.send(get("/"));
    QCOMPARE(client.response()->status, 404);
}

void tst_MapServer::noTileAtAll()
{
    InProcessService service;
    service.source.none = true;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(get(windowTarget));
    const std::optional<Response> response = client.response();
    QVERIFY(response);
    QCOMPARE(response->status, 502);
    QCOMPARE(response->body, QByteArray("the tile source sent none of this map's tiles\n"));
}

void tst_MapServer::head()
{
    InProcessService service;
    Client client(service.port);
    QVERIFY(client.connected());
    for (const QByteArray &target :
         {windowTarget, QByteArray("/maps/api/staticmap?zoom=1"), QByteArray("/elsewhere")}) {
        // HEAD and then GET on one connection: a body after the HEAD answer
        // would be read as the start of the next.
        client.send(get(target, "HEAD") + get(target));
        const std::optional<Response> head = client.response(true);
        const std::optional<Response> full = client.response();
        QVERIFY(head && full);
        QCOMPARE(head->status, full->status);
        QCOMPARE(head->headers, full->headers);
        QVERIFY(full->body.size() > 0);
        QCOMPARE(head->headers.value("content-length").toLongLong(), full->body.size());
        QVERIFY(client.buffer.isEmpty());
    }
}

void tst_MapServer::programsOwnRequestFromAnMBTilesFile()
{
    // The request as Qt's network access sends it for the window, answered
    // from a file with the tiles around the window's test position.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("brisbane.mbtiles"));
    QVERIFY(writeMBTiles(path, tilesAround(-27.5724, 153.091, 12, 1),
                         QStringLiteral("© OpenStreetMap contributors")));
    QString error;
    // Source, cache, renderer and server are built in this order because each holds on to the one
    // before it; leaving the function destroys them in reverse.
    const std::unique_ptr<MBTilesSource> source = MBTilesSource::open(path, &error);
    QVERIFY2(source, qPrintable(error));
    TileCache cache(source.get());
    MapRenderer renderer(&cache, source->attribution());
    MapServer server(&renderer);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, &error));

    QNetworkAccessManager manager;
    const QUrl url(QStringLiteral("http://") + server.addresses().first() +
                   QString::fromLatin1(windowTarget));
    // Makes sure that QUrl has not re-encoded anything, so the server gets the very bytes of
    // windowTarget.
    QCOMPARE(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), windowTarget);
    // get() only queues the request. It is sent, and answered by the server in this thread, while
    // the next line runs the event loop.
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
             QStringLiteral("image/png"));
    QImage map;
    QVERIFY(map.load(reply, nullptr));
    reply->deleteLater();
    // One fixed format with full alpha, so that pixels compare directly with the expected colours.
    map.convertTo(QImage::Format_RGB32);
    QCOMPARE(map.size(), QSize(171, 165));
    // The tile under the position below the pin's tip, the pin above it.
    QCOMPARE(map.pixel(85, 86), tileColour(tileAt(-27.5724, 153.091, 12)));
    // The position asked for is at the middle of the picture, about (85, 82). Row 86 lies just
    // below it, where the map shows, and row 74 is above it, within the pin.
    QCOMPARE(map.pixel(85, 74), defaultMarkerColour().rgb());
    // At zoom 12 a degree of longitude spans about 2,913 pixels, so 0.025 degrees west is some 73
    // pixels left of the middle, and 0.02 degrees north some 66 up. That point and pixel (2, 2)
    // lie in the same tile.
    QCOMPARE(map.pixel(2, 2), tileColour(tileAt(-27.5724 + 0.02, 153.091 - 0.025, 12)));
}

void tst_MapServer::listensOnIPv6Loopback()
{
    if (QHostAddress(QHostAddress::LocalHostIPv6).isNull())
        QSKIP("no IPv6");
    InProcessService service;
    QString error;
    if (!service.server.listen(QHostAddress::LocalHostIPv6, 0, &error))
        QSKIP("this machine has no ::1");
    const QString address = service.server.addresses().last();
    QVERIFY2(address.startsWith(QLatin1String("[::1]:")), qPrintable(address));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHostIPv6, quint16(address.section(u':', -1).toUInt()));
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    socket.write(get(windowTarget));
    QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0, 20000);
    QVERIFY(socket.readLine().startsWith("HTTP/1.1 200 OK"));
}

void tst_MapServer::clientGoneBeforeTheAnswer()
{
    InProcessService service;
    service.source.hold = true;
    {
        Client client(service.port);
        QVERIFY(client.connected());
        client.send(get(windowTarget));
        QTRY_COMPARE(service.source.fetches, 1);
        client.socket.abort();
    }
    // A client's end of file may be a half-close, after which it still
    // reads: the map is drawn, and the connection goes when the answer
    // finds nobody there.
    service.source.release();
    QTRY_COMPARE(service.server.openConnections(), 0);
    QTRY_COMPARE(service.renderer.pixelsInFlight(), 0);

    // A client that closes its end while the map is drawn.
    {
        Client client(service.port);
        QVERIFY(client.connected());
        client.send(get("/maps/api/staticmap?center=10,20&zoom=5&size=300x300"));
        QTRY_COMPARE(service.source.fetches, 2);
        client.socket.disconnectFromHost();
        service.source.release();
        QTRY_COMPARE(service.renderer.pixelsInFlight(), 0);
    }
    QTRY_COMPARE(service.server.openConnections(), 0);

    service.source.hold = false;
    Client next(service.port);
    QVERIFY(next.connected());
    next.send(get(windowTarget));
    QCOMPARE(next.response()->status, 200);
}

void tst_MapServer::oversizedRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");

    // The default limits, which are also those of the service under test, so the rows move along
    // when a limit is changed.
    const ServerLimits limits;
    QTest::newRow("a request line of 50 MB, without its end")
        << "GET /maps/api/staticmap?key=" + QByteArray(50 * 1024 * 1024, 'k') << 414
        << QByteArray("query: request line longer than");
    // The line holds 4 bytes of "GET ", 24 of path and "key=", the limit's worth of k, and 9 of "
    // HTTP/1.1": 37 more than is allowed.
    QTest::newRow("a request line just too long")
        << get("/maps/api/staticmap?key=" + QByteArray(limits.maxRequestLine, 'k')) << 414
        << QByteArray("query: request line longer than");
    QByteArray flood;
    // Each line is short, so it is their number that must be noticed.
    for (int i = 0; i < 100000; ++i)
        flood += "X-" + QByteArray::number(i) + ": 1\r\n";
    QTest::newRow("100 000 header lines")
        << get(windowTarget, "GET", flood) << 431 << QByteArray("more than 100 header lines");
    QByteArray lines;
    // The loop alone goes one past the limit, and get() adds its Host line. All have the same
    // name, so the lines themselves must be counted and not the distinct headers.
    for (int i = 0; i <= limits.maxHeaderLines; ++i)
        lines += "X: 1\r\n";
    QTest::newRow("one header line too many")
        << get(windowTarget, "GET", lines) << 431 << QByteArray("more than 100 header lines");
    QTest::newRow("one huge header line")
        << get(windowTarget, "GET", "X-Big: " + QByteArray(limits.maxHeaderBytes, 'b') + "\r\n")
        << 431 << QByteArray("header lines longer than");
    // Not one byte of the body is sent. The refusal has to come from the announced length alone,
    // as a server waiting for the body would not answer here.
    QTest::newRow("a body of 200 MB announced")
        << get(windowTarget, "GET", "Content-Length: 209715200\r\n") << 413
        << QByteArray("request body longer than");
    // A chunked body states no length ahead, so it cannot be weighed against the limit; it is
    // refused as not implemented.
    QTest::newRow("a chunked body") << get(windowTarget, "GET", "Transfer-Encoding: chunked\r\n")
                                    << 501 << QByteArray("request bodies with a Transfer-Encoding");
}

void tst_MapServer::oversizedRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, message);

    InProcessService service;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(request);
    const std::optional<Response> response = client.response(false, 60000);
    QVERIFY(response);
    QCOMPARE(response->status, status);
    QVERIFY2(response->body.startsWith(message), response->body.constData());
    QCOMPARE(response->headers.value("connection"), QByteArray("close"));
    // Refused long before the last of the 50 MB could be sent.
    if (request.size() > 1024 * 1024 * 10)
        QVERIFY(client.socket.bytesToWrite() > 0);
    // The server closes the connection and takes nothing more of it.
    QVERIFY(client.closedByServer(30000));
    QTRY_COMPARE(service.server.openConnections(), 0);
}

void tst_MapServer::smallBodyIsReadAndDropped()
{
    InProcessService service;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(get(windowTarget, "GET", "Content-Length: 5\r\n") + "hello" + get("/"));
    QCOMPARE(client.response()->status, 200);
    QCOMPARE(client.response()->status, 404);
}

void tst_MapServer::idleConnectionClosed()
{
    ServerLimits limits;
    limits.idleTimeoutMs = 300;
    InProcessService service(limits);

    Client silent(service.port);
    QVERIFY(silent.connected());
    QVERIFY(silent.closedByServer());
    QVERIFY(silent.buffer.isEmpty());

    // After an answer, the kept-alive connection idles out as well.
    Client answered(service.port);
    QVERIFY(answered.connected());
    answered.send(get("/"));
    QCOMPARE(answered.response()->status, 404);
    QVERIFY(answered.closedByServer());
    QTRY_COMPARE(service.server.openConnections(), 0);
}

void tst_MapServer::slowClientCut()
{
    ServerLimits limits;
    limits.requestDeadlineMs = 1000;
    limits.idleTimeoutMs = 60000;
    InProcessService service(limits);

    // One byte every 50 ms: the request would take 8 s to arrive whole.
    Client client(service.port);
    QVERIFY(client.connected());
    const QByteArray request = get(windowTarget);
    qsizetype sent = 0;
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (sent < request.size() && client.socket.state() == QAbstractSocket::ConnectedState)
            client.socket.write(request.mid(sent++, 1));
    });
    trickle.start(50);
    const std::optional<Response> response = client.response(false, 20000);
    QVERIFY(response);
    QCOMPARE(response->status, 408);
    QVERIFY(client.closedByServer());
    QVERIFY2(sent < request.size(), qPrintable(QString::number(sent)));
}

void tst_MapServer::connectionCap()
{
    ServerLimits limits;
    limits.maxConnections = 8;
    InProcessService service(limits);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < limits.maxConnections; ++i) {
        clients.push_back(std::make_unique<Client>(service.port));
        QVERIFY(clients.back()->connected());
    }
    QTRY_COMPARE(service.server.openConnections(), limits.maxConnections);

    // All idle: the oldest makes room for the newcomer.
    Client newcomer(service.port);
    QVERIFY(newcomer.connected());
    QVERIFY(clients.front()->closedByServer());
    newcomer.send(get("/"));
    QCOMPARE(newcomer.response()->status, 404);
    QCOMPARE(service.server.openConnections(), limits.maxConnections);

    // None idle: each has a map in progress. A newcomer is refused.
    service.source.hold = true;
    for (size_t i = 1; i < clients.size(); ++i)
        clients.at(i)->send(get(windowTarget));
    newcomer.send(get(windowTarget));
    QTRY_COMPARE(service.server.answersOwed(), limits.maxConnections);
    Client refused(service.port);
    const std::optional<Response> response = refused.response();
    QVERIFY(response);
    QCOMPARE(response->status, 503);
    QCOMPARE(response->body, QByteArray("more than 8 connections open\n"));
    QVERIFY(refused.closedByServer());
    service.source.hold = false;
    service.source.release();
    for (size_t i = 1; i < clients.size(); ++i)
        QCOMPARE(clients.at(i)->response()->status, 200);
    QCOMPARE(newcomer.response()->status, 200);

    // The default stays far above the 64 connections of the load test.
    QVERIFY(ServerLimits().maxConnections >= 4 * 64);
}

// HTTP/1.0 closes by default and HTTP/1.1 stays open by default; a Connection header turns either
// round. The rows go through both defaults and both exceptions.
void tst_MapServer::connectionHandling_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closed");

    const QByteArray target = windowTarget;
    QTest::newRow("HTTP/1.0: closed after the answer")
        << QByteArray("GET " + target + " HTTP/1.0\r\n\r\n") << true;
    QTest::newRow("HTTP/1.0 with a Host, as ab sends it")
        << QByteArray("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: ab\r\n\r\n")
        << true;
    QTest::newRow("HTTP/1.0 asking to keep it alive")
        << QByteArray("GET " + target + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << false;
    QTest::newRow("HTTP/1.1 with Connection: close")
        << get(target, "GET", "Connection: close\r\n") << true;
    // The header is a list, in which "close" has to be found as one entry among others.
    QTest::newRow("HTTP/1.1 with Connection: close among others")
        << get(target, "GET", "Connection: TE, close\r\n") << true;
    QTest::newRow("HTTP/1.1: kept open") << get(target) << false;
    QTest::newRow("HTTP/1.1 with Connection: keep-alive")
        << get(target, "GET", "Connection: keep-alive\r\n") << false;
    QTest::newRow("an error answer closes as well")
        << QByteArray("GET /x HTTP/1.0\r\n\r\n") << true;
}

void tst_MapServer::connectionHandling()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, closed);

    InProcessService service;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(request);
    const std::optional<Response> response = client.response();
    QVERIFY(response);
    QCOMPARE(response->headers.value("connection") == "close", closed);
    if (closed) {
        QVERIFY(client.closedByServer());
        return;
    }
    client.send(get("/"));
    QCOMPARE(client.response()->status, 404);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_MapServer::pipelinedAnswersInOrder()
{
    InProcessService service;
    service.source.hold = true;
    Client client(service.port);
    QVERIFY(client.connected());
    // A map that waits for its tiles, an error, and a small map: each is
    // made once the answer before it has gone, so nothing overtakes.
    client.send(get(windowTarget) + get("/nowhere") +
                get("/maps/api/staticmap?center=1,2&zoom=3&size=10x20"));
    QTRY_COMPARE(service.server.answersOwed(), 3);
    QTest::qWait(50); // time for bytes, were any sent, to cross loopback
    QCOMPARE(service.source.fetches, 1);
    client.buffer += client.socket.readAll();
    QVERIFY(client.buffer.isEmpty());
    service.source.hold = false;
    service.source.release();
    const std::optional<Response> first = client.response();
    QVERIFY(first);
    QCOMPARE(first->status, 200);
    QCOMPARE(QImage::fromData(first->body).size(), QSize(171, 165));
    QCOMPARE(client.response()->status, 404);
    const std::optional<Response> third = client.response();
    QVERIFY(third);
    QCOMPARE(third->status, 200);
    QCOMPARE(QImage::fromData(third->body).size(), QSize(10, 20));
}

void tst_MapServer::pipelineCapped()
{
    // Requests past the cap wait in the client's socket, unread, until the
    // answers ahead of them have gone; then they are answered too.
    ServerLimits limits;
    limits.maxPipelined = 2;
    InProcessService service(limits);
    service.source.hold = true;
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(get(windowTarget) + get("/maps/api/staticmap?center=1,2&zoom=9&size=10x20") +
                get("/maps/api/staticmap?center=3,4&zoom=9&size=20x10"));
    QTRY_COMPARE(service.server.answersOwed(), limits.maxPipelined);
    QTest::qWait(200);
    QCOMPARE(service.server.answersOwed(), limits.maxPipelined);
    service.source.hold = false;
    service.source.release();
    const QList<QSize> sizes = {{171, 165}, {10, 20}, {20, 10}};
    for (const QSize &size : sizes) {
        const std::optional<Response> answer = client.response();
        QVERIFY(answer);
        QCOMPARE(answer->status, 200);
        QCOMPARE(QImage::fromData(answer->body).size(), size);
    }
}

void tst_MapServer::rendersInFlightCapped()
{
    // Room for the pixels of one 171 x 165 map at a time.
    const qint64 budget = 171 * 165;
    InProcessService service({}, budget);
    service.source.hold = true;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(service.port));
        QVERIFY(clients.back()->connected());
        // Maps of different places, so that none has its tiles in memory.
        clients.back()->send(get("/maps/api/staticmap?center=" + QByteArray::number(10 * i) +
                                 ",20&zoom=9&size=171x165"));
    }
    QTRY_COMPARE(service.server.answersOwed(), 3);
    // Each is prepared off the loop first, then admitted or made to wait.
    QTRY_COMPARE(service.renderer.mapsWaiting(), 2);
    QCOMPARE(service.source.fetches, 1); // the others wait for the pixels
    // One answer for each release, in the order the maps were prepared.
    std::vector<bool> answered(clients.size(), false);
    for (int i = 0; i < 3; ++i) {
        QTRY_COMPARE(service.source.fetches, i + 1);
        service.source.release();
        QTRY_VERIFY([&] {
            for (size_t j = 0; j < clients.size(); ++j) {
                if (answered[j])
                    continue;
                if (const std::optional<Response> response = clients.at(j)->response(false, 0)) {
                    if (response->status != 200)
                        qWarning("a map got %d", response->status);
                    answered[j] = response->status == 200;
                }
            }
            return std::count(answered.begin(), answered.end(), true) == i + 1;
        }());
    }
    QCOMPARE(service.renderer.mostPixelsInFlight(), budget);
    QTRY_COMPARE(service.renderer.pixelsInFlight(), 0);
}

void tst_MapServer::mapWaitingTooLongIsGivenUp()
{
    // Room for one map; the first waits for its tiles, and the second for
    // room. Past the wait limit the second is given up with a 503 that says
    // to come back, while the first is still drawn.
    InProcessService service({}, 171 * 165);
    service.renderer.setWaitLimit(std::chrono::milliseconds(300));
    service.source.hold = true;
    Client first(service.port);
    QVERIFY(first.connected());
    first.send(get(windowTarget));
    QTRY_COMPARE(service.source.fetches, 1);
    Client second(service.port);
    QVERIFY(second.connected());
    second.send(get("/maps/api/staticmap?center=10,20&zoom=9&size=171x165"));
    const std::optional<Response> given = second.response(false, 10000);
    QVERIFY(given);
    QCOMPARE(given->status, 503);
    QCOMPARE(given->body, QByteArray("too many maps waiting to be drawn; try again shortly\n"));
    QCOMPARE(given->headers.value("retry-after"), QByteArray("2"));
    QCOMPARE(service.source.fetches, 1); // never started
    service.source.hold = false;
    service.source.release();
    QCOMPARE(first.response()->status, 200);
}

// The age stated is the time the tiles stay fresh, between 0 and a day of 86,400 seconds. A map
// with a gap must not be stored at all, so that the gap does not outlast its cause.
void tst_MapServer::mapLifetime_data()
{
    QTest::addColumn<int>("freshSeconds"); // -1: tiles that never age
    QTest::addColumn<bool>("tileMissing");
    QTest::addColumn<QByteArray>("cacheControl"); // empty: a max-age within the row's bounds
    QTest::addColumn<int>("leastAge");
    QTest::addColumn<int>("mostAge");

    QTest::newRow("tiles of a file: a day") << -1 << false << QByteArray() << 86400 << 86400;
    QTest::newRow("tiles fresh for a week: a day at most")
        << 7 * 86400 << false << QByteArray() << 86400 << 86400;
    // The time left is counted when the answer is made, a little after the test has set it; ten
    // seconds are allowed for that.
    QTest::newRow("tiles fresh for an hour: an hour")
        << 3600 << false << QByteArray() << 3590 << 3600;
    QTest::newRow("stale tiles: no time") << -600 << false << QByteArray() << 0 << 0;
    QTest::newRow("a tile missing: kept nowhere") << -1 << true << QByteArray("no-store") << 0 << 0;
}

void tst_MapServer::mapLifetime()
{
    QFETCH(int, freshSeconds);
    QFETCH(bool, tileMissing);
    QFETCH(QByteArray, cacheControl);
    QFETCH(int, leastAge);
    QFETCH(int, mostAge);

    InProcessService service;
    if (freshSeconds != -1)
        service.source.fresh = QDateTime::currentDateTimeUtc().addSecs(freshSeconds);
    const QByteArray target = "/maps/api/staticmap?center=10,20&zoom=9&size=300x200";
    if (tileMissing) {
        const std::variant<MapQuery, QString> parsed =
            parseMapQuery(QUrlQuery(QUrl::fromEncoded(target)));
        const QList<TileId> tiles = tilesFor(viewFor(std::get<MapQuery>(parsed)));
        for (qsizetype i = 1; i < tiles.size(); ++i)
            service.source.available.insert(tiles.at(i));
    }
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(get(target));
    const std::optional<Response> response = client.response();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    const QByteArray got = response->headers.value("cache-control");
    if (!cacheControl.isEmpty()) {
        QCOMPARE(got, cacheControl);
        return;
    }
    QVERIFY2(got.startsWith("public, max-age="), got.constData());
    const int age = got.mid(int(qstrlen("public, max-age="))).toInt();
    QVERIFY2(age >= leastAge && age <= mostAge, got.constData());
}

void tst_MapServer::unreadAnswersHeldToTheirBound_data()
{
    QTest::addColumn<int>("hoarders");

    QTest::newRow("one client that never reads") << 1;
    QTest::newRow("three clients that never read") << 3;
}

void tst_MapServer::unreadAnswersHeldToTheirBound()
{
    QFETCH(int, hoarders);

    // 2048 x 1024 pixels of noise: about 6 MiB of PNG each, more than the
    // loopback socket buffers take from a client that does not read. The
    // budget has room for one such map at a time; once encoded, its pixels
    // go back and its answer counts against the bound of unsent answers,
    // under which the connections holding the most are closed.
    const qint64 budget = 2048 * 1024;
    ServerLimits limits;
    limits.idleTimeoutMs = 3000; // how long an unread answer may stall
    limits.maxUnsentBytes = 12 * 1024 * 1024;
    InProcessService service(limits, budget);
    service.source.noise = true;
    const auto largeMap = [](int place) {
        return get("/maps/api/staticmap?center=" + QByteArray::number(10 * place) +
                   ",20&zoom=12&size=2048x1024");
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < hoarders; ++i) {
        clients.push_back(std::make_unique<Client>(service.port));
        // Otherwise this client's socket would take all the answers from
        // the kernel into its own buffer whenever the loop runs.
        clients.back()->socket.setReadBufferSize(1024);
        QVERIFY(clients.back()->connected());
        clients.back()->send(largeMap(i) + largeMap(i + 10));
    }
    const int drawnAtOnce = 30000; // ms: maps of noise are slow to encode
    QTRY_VERIFY_WITH_TIMEOUT(service.server.unsentBytes() > 0, drawnAtOnce);
    // Each connection holds one answer at most, and all of them together
    // no more than their bound.
    for (int check = 0; check < 20; ++check) {
        QVERIFY(service.renderer.pixelsInFlight() <= budget);
        QVERIFY2(service.server.unsentBytes() <= limits.maxUnsentBytes,
                 qPrintable(QString::number(service.server.unsentBytes())));
        QTest::qWait(50);
    }
    QVERIFY(service.renderer.mostPixelsInFlight() <= budget);

    // A client that reads gets its map once the stalled answers are given
    // up, and the stalled connections are closed.
    Client reader(service.port);
    QVERIFY(reader.connected());
    reader.send(get(windowTarget));
    const std::optional<Response> response = reader.response(false, drawnAtOnce * (hoarders + 1));
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(service.server.openConnections(), 1, drawnAtOnce);
}

void tst_MapServer::slowReaderGetsTheWholeAnswer()
{
    // A map of noise, some megabytes of PNG, far more than the sockets'
    // buffers hold, read steadily but slowly: each read makes room for more
    // of the answer, and the stall timer counts from the last of that
    // progress, so the client keeps its answer however long the whole takes.
    ServerLimits limits;
    limits.idleTimeoutMs = 2000;
    InProcessService service(limits);
    service.source.noise = true;
    Client client(service.port);
    // Otherwise this socket would take the answer from the kernel as fast as
    // the server writes it.
    client.socket.setReadBufferSize(16 * 1024);
    QVERIFY(client.connected());
    client.send(get("/maps/api/staticmap?center=10,20&zoom=12&size=2048x1024"));

    // 32 KiB a hundred times in each idle time: never a stall, and at most
    // 1.6 MB/s, so that the answer takes some seconds to read.
    QByteArray received;
    QElapsedTimer reading;
    QTimer pace;
    pace.setInterval(limits.idleTimeoutMs / 100);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (received.isEmpty() && client.socket.bytesAvailable() > 0)
            reading.start();
        received += client.socket.read(32 * 1024);
    });
    pace.start();
    const auto whole = [&received] {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const qsizetype at = received.toLower().indexOf("content-length: ");
        const qint64 length =
            received.mid(at + 16, received.indexOf("\r\n", at) - at - 16).toLongLong();
        return received.size() >= end + 4 + length;
    };
    QTRY_VERIFY_WITH_TIMEOUT(whole() || client.socket.state() != QAbstractSocket::ConnectedState,
                             120000);
    const qint64 tookMs = reading.elapsed();
    qInfo("%lld bytes read in %lld ms", qint64(received.size()), tookMs);
    QVERIFY2(whole(), qPrintable(QStringLiteral("cut after %1 bytes").arg(received.size())));
    QVERIFY(received.startsWith("HTTP/1.1 200 "));
    // The reading took longer than the idle time: a timer started at the
    // first blocked write and never restarted would have cut it.
    QVERIFY2(tookMs > limits.idleTimeoutMs, qPrintable(QString::number(tookMs)));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_MapServer::stopAnswersWhatIsInProgress_data()
{
    QTest::addColumn<QByteArray>("before"); // sent before the stop
    QTest::addColumn<QByteArray>("after"); // the rest, after it
    QTest::addColumn<bool>("held"); // the tiles held until after the stop
    QTest::addColumn<QList<bool>>("closes"); // Connection: close on each answer

    const QByteArray request = get(windowTarget);
    QTest::newRow("a map waiting for its tiles")
        << request << QByteArray() << true << QList<bool>{true};
    QTest::newRow("half a request")
        << request.left(request.size() / 2) << request.mid(request.size() / 2) << false
        << QList<bool>{true};
    QTest::newRow("a request line without its header fields")
        << request.left(request.indexOf("\r\n") + 2) << request.mid(request.indexOf("\r\n") + 2)
        << false << QList<bool>{true};
    // The first answer is not the last: the connection is kept for the
    // second, which closes it.
    QTest::newRow("two maps pipelined")
        << request + request << QByteArray() << true << QList<bool>{false, true};
}

void tst_MapServer::stopAnswersWhatIsInProgress()
{
    // A keep-alive client with something in progress when the service is
    // told to stop: what it had begun is answered, and the last answer says
    // that the connection closes, so that the client sends nothing more on
    // it; then the service has stopped.
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, held);
    QFETCH(QList<bool>, closes);

    InProcessService service;
    service.source.hold = held;
    QSignalSpy stopped(&service.server, &MapServer::stopped);
    Client client(service.port);
    QVERIFY(client.connected());
    QTRY_COMPARE(service.server.openConnections(), 1);
    client.send(before);
    // In the server's socket before the stop, not in this one's buffer.
    QVERIFY(client.socket.flush());
    if (held)
        QTRY_COMPARE(service.server.answersOwed(), int(closes.size()));
    service.server.stop();
    if (!after.isEmpty())
        client.send(after);
    if (held) {
        service.source.hold = false;
        service.source.release();
    }
    for (qsizetype i = 0; i < closes.size(); ++i) {
        const std::optional<Response> response = client.response();
        QVERIFY2(response, qPrintable(QStringLiteral("no answer %1").arg(i + 1)));
        QCOMPARE(response->status, 200);
        QCOMPARE(QImage::fromData(response->body).size(), QSize(171, 165));
        QCOMPARE(response->headers.value("connection") == "close", closes.at(i));
    }
    QVERIFY(client.closedByServer());
    QTRY_COMPARE(stopped.count(), 1);
    QCOMPARE(service.server.openConnections(), 0);
}

void tst_MapServer::revalidationPastTheMapsLifetime()
{
    // Tiles fresh for three seconds: the map's validator is kept for as long
    // and no longer. Once it has passed and the tiles have changed, a
    // revalidation with the old tag gets the new map, not a 304.
    // No tile kept in memory: each map is drawn from the source's tiles.
    InProcessService service({}, MapRenderer::defaultPixelBudget, 0);
    service.source.fresh = QDateTime::currentDateTimeUtc().addSecs(3);
    const QByteArray target = "/maps/api/staticmap?center=10,20&zoom=9&size=64x64";
    Client client(service.port);
    QVERIFY(client.connected());
    client.send(get(target));
    const std::optional<Response> first = client.response();
    QVERIFY(first);
    QCOMPARE(first->status, 200);
    const QByteArray tag = first->headers.value("etag");
    QVERIFY(!tag.isEmpty());
    const QByteArray cacheControl = first->headers.value("cache-control");
    QVERIFY2(cacheControl == "public, max-age=1" || cacheControl == "public, max-age=2" ||
                 cacheControl == "public, max-age=3",
             cacheControl.constData());

    // While it is fresh, the tag is answered with a 304 and what is left of
    // the lifetime, without a Content-Length: a cache that took the 304's
    // fields would otherwise serve the map with an empty body.
    client.send(get(target, "GET", "If-None-Match: " + tag + "\r\n"));
    const std::optional<Response> unchanged = client.response();
    QVERIFY(unchanged);
    QCOMPARE(unchanged->status, 304);
    QVERIFY(!unchanged->headers.contains("content-length"));
    QVERIFY(unchanged->body.isEmpty());
    QCOMPARE(unchanged->headers.value("etag"), tag);

    service.source.noise = true;
    const QDateTime passed = service.source.fresh.addSecs(1);
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > passed, 10000);
    client.send(get(target, "GET", "If-None-Match: " + tag + "\r\n"));
    const std::optional<Response> changed = client.response();
    QVERIFY(changed);
    QVERIFY2(changed->status == 200,
             qPrintable(QStringLiteral("%1, Cache-Control: %2")
                            .arg(changed->status)
                            .arg(QString::fromLatin1(changed->headers.value("cache-control")))));
    QVERIFY(changed->headers.value("etag") != tag);
    QCOMPARE(QImage::fromData(changed->body).size(), QSize(64, 64));
}

void tst_MapServer::idleExit_data()
{
    QTest::addColumn<bool>("queued"); // a client in the listening socket's queue
    QTest::addColumn<bool>("connected"); // a connection open, accepted

    QTest::newRow("nothing: ends") << false << false;
    QTest::newRow("a client in the queue: stays") << true << false;
    QTest::newRow("a connection open: stays") << false << true;
}

void tst_MapServer::idleExit()
{
    // Started on demand and idle for its time, the service ends; not while
    // a connection is open, nor while a client waits in the queue, which
    // the service was started for or which came as the time ran out: it
    // would be reset with the socket, or wait for systemd's next start.
    QFETCH(bool, queued);
    QFETCH(bool, connected);
    InProcessService service;
    std::optional<Client> open;
    if (connected) {
        open.emplace(service.port);
        QVERIFY(open->connected());
        QTRY_COMPARE(service.server.openConnections(), 1);
    }
    // Nothing accepted from here: a client that connects stays in the queue.
    service.server.stopAccepting();
    std::optional<Client> waiting;
    if (queued) {
        waiting.emplace(service.port);
        QVERIFY(waiting->connected());
    }
    QCOMPARE(service.server.clientsWaiting(), queued);

    const auto timeout = std::chrono::milliseconds(200);
    IdleExit exit(&service.server, timeout);
    QSignalSpy idle(&exit, &IdleExit::idle);
    const bool ends = !queued && !connected;
    // Several of its times: it looks again at the end of each.
    QCOMPARE(idle.wait(int(5 * timeout.count())), ends);
    QCOMPARE(idle.count(), ends ? 1 : 0);
}

QTEST_MAIN(tst_MapServer)
#include "tst_mapserver.moc"
