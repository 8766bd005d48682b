// Hostile clients against a real meridane-mapd, one fresh service per case:
// sizes at and past the limits, absurd numbers, broken encodings, floods,
// slow, silent and vanishing clients. Each gets its 4xx, or its connection
// closed within the service's bounds, while the service keeps answering
// others and its memory stays bounded. Counts and sizes, never time.
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"
#include "query/query.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "statedlimits.h"

#include <QImage>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <protozero/pbf_writer.hpp>

#include <zlib.h>

#include <memory>
#include <vector>

namespace {

// Every zoom level the hostile maps use has all its tiles, so that the
// largest maps are drawn in full: levels 0 to 4 are 341 tiles.
constexpr int deepestZoom = 4;
constexpr qint64 mib = kibPerMib;
// What a request that draws no large map may add to the service's peak
// resident size: buffers for a few requests, with room for the allocator.
// A service that buffered the hostile request whole (a 16 MB query, a
// 200 MB body, a 50 MB request line) goes far past it.
#ifdef MERIDANE_SANITIZE_BUILD
// ASan pads every block, holds freed ones in its quarantine (16 MB,
// tests/CMakeLists.txt) and maps shadow memory for the heap: measured up to
// 1.7 times an ordinary build's peak for many large maps at once.
constexpr qint64 smallBudgetKiB = 48 * mib;
constexpr qint64 sanitizerPercent = 150;
#else
constexpr qint64 smallBudgetKiB = 16 * mib;
constexpr qint64 sanitizerPercent = 100;
#endif

// What maps of this many pixels may add: each pixel 4 bytes in the image,
// about as much in the tiles drawn into it, and the encoder's copy.
constexpr qint64 mapBudgetKiB(qint64 pixels)
{
    return smallBudgetKiB + pixels * 4 * 3 / 1024 * sanitizerPercent / 100;
}

// How long a case may wait for its answer or its close: beyond the
// service's own deadline for a request, with room for a slow machine.
constexpr int outcomeTimeoutMs =
    (StatedLimits::requestDeadlineMs + StatedLimits::idleTimeoutMs) * 2 + 30 * 1000;

// A status, or no answer at all but the connection closed.
constexpr int closedWithoutAnswer = 0;

QByteArray mapTarget(const QByteArray &query)
{
    return "/maps/api/staticmap?" + query;
}

const QByteArray goodQuery = "center=48.85,2.35&zoom=3&size=200x150&maptype=mobile&markers=color:"
                             "red%7Clabel:Y%7C48.85,2.35&sensor=false";

// A vector tile of one layer of one feature of the given type and geometry
// integers, written field by field.
QByteArray vectorTileOf(int type, const std::vector<std::uint32_t> &geometry)
{
    std::string feature;
    {
        protozero::pbf_writer writer(feature);
        writer.add_enum(3, type);
        writer.add_packed_uint32(4, geometry.begin(), geometry.end());
    }
    std::string layer;
    {
        protozero::pbf_writer writer(layer);
        writer.add_uint32(15, 2);
        writer.add_string(1, "water");
        writer.add_message(2, feature);
        writer.add_uint32(5, 4096);
    }
    std::string tile;
    protozero::pbf_writer(tile).add_message(3, layer);
    return QByteArray::fromStdString(tile);
}

std::uint32_t command(std::uint32_t id, std::uint32_t count)
{
    return (id & 0x7) | (count << 3);
}

// An MBTiles file of vector tiles holding one tile at zoom 2: x 2, y 1.
bool writeVectorFile(const QString &path, const QByteArray &tile)
{
    bool ok = false;
    {
        QSqlDatabase database =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("vector"));
        database.setDatabaseName(path);
        QSqlQuery query(database);
        ok = database.open() &&
            query.exec(QStringLiteral("CREATE TABLE metadata (name TEXT, value TEXT)")) &&
            query.exec(QStringLiteral("INSERT INTO metadata VALUES ('format', 'pbf'), "
                                      "('maxzoom', '2')")) &&
            query.exec(QStringLiteral("CREATE TABLE tiles (zoom_level INTEGER, tile_column "
                                      "INTEGER, tile_row INTEGER, tile_data BLOB)")) &&
            query.prepare(QStringLiteral("INSERT INTO tiles VALUES (2, 2, 2, ?)"));
        if (ok) {
            query.addBindValue(tile);
            ok = query.exec();
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("vector"));
    return ok;
}

} // namespace

class tst_MapdHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void request_data();
    void request();
    void bodyOnGet();
    void conflictingFraming_data();
    void conflictingFraming();
    void halfClosed_data();
    void halfClosed();
    void pipelined_data();
    void pipelined();
    void slowClient();
    void silentClients();
    void connectionChurn();
    void clientLeavesEarly();
    void hostileVectorTiles_data();
    void hostileVectorTiles();

private:
    // A good map on a connection of its own; empty if it came back right.
    QString othersAnswered();
    QString memoryBounded(qint64 budgetKiB);
    static QByteArray smuggledRequest();

    QTemporaryDir dir;
    QString mbtiles;
    std::unique_ptr<MapdProcess> service;
    qint64 baselineKiB = 0;
};

void tst_MapdHostile::initTestCase()
{
    QVERIFY(dir.isValid());
    mbtiles = dir.filePath("world.mbtiles");
    QVERIFY(writeMBTiles(mbtiles, worldTiles(deepestZoom)));
}

void tst_MapdHostile::init()
{
    service = std::make_unique<MapdProcess>();
    QVERIFY2(service->start(mbtiles, {"--cache", dir.filePath("cache")}),
             qPrintable(service->failure()));
    // One map first, so that the baseline holds what every map needs once
    // (fonts, the tile file, the image writer).
    const QString warm = othersAnswered();
    QVERIFY2(warm.isEmpty(), qPrintable(warm));
    baselineKiB = service->residentKiB();
    QVERIFY(baselineKiB > 0);
}

void tst_MapdHostile::cleanup()
{
    // Every case ends with the service alive, answering, and stopping cleanly
    // (under the sanitizers: without a report).
    if (service && !QTest::currentTestFailed()) {
        QVERIFY2(service->isRunning(), qPrintable(service->errorOutput()));
        const QString answered = othersAnswered();
        QVERIFY2(answered.isEmpty(), qPrintable(answered));
        QVERIFY2(service->stop(), qPrintable(service->failure()));
    }
    service.reset();
}

QString tst_MapdHostile::othersAnswered()
{
    return goodMapAnswered(service->port(), httpRequest(mapTarget(goodQuery)), QSize(200, 150),
                           outcomeTimeoutMs);
}

QString tst_MapdHostile::memoryBounded(qint64 budgetKiB)
{
    const qint64 peak = service->peakResidentKiB();
    qInfo("service resident: %lld KiB at the start, peak %lld KiB (+%lld KiB, budget %lld KiB)",
          baselineKiB, peak, peak - baselineKiB, budgetKiB);
    if (peak < 0 || peak - baselineKiB > budgetKiB)
        return QStringLiteral("resident size rose by %1 KiB, past %2 KiB")
            .arg(peak - baselineKiB)
            .arg(budgetKiB);
    return {};
}

void tst_MapdHostile::request_data()
{
    // The request goes out as prefix, unit repeated, suffix, as fast as the
    // service reads it.
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<qint64>("repeat");
    QTest::addColumn<QByteArray>("suffix");
    // The answers that are right; closedWithoutAnswer among them where the
    // service may just close the connection (for what is not HTTP).
    QTest::addColumn<QList<int>>("answers");
    // The parameter a 400 must name.
    QTest::addColumn<QByteArray>("named");
    QTest::addColumn<qint64>("budgetKiB");

    const QByteArray endOfLine = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto get = [&](const char *name, const QByteArray &query, QList<int> answers,
                   const QByteArray &named = {}, qint64 budget = smallBudgetKiB) {
        QTest::newRow(name) << httpRequest(mapTarget(query)) << QByteArray() << qint64(0)
                            << QByteArray() << answers << named << budget;
    };
    const QByteArray side = QByteArray::number(maxMapSide);
    const QByteArray pastSide = QByteArray::number(maxMapSide + 1);

    // Sizes at and past the limits.
    get("size at the limit", "center=0,0&zoom=3&size=" + side + 'x' + side, {200}, {},
        mapBudgetKiB(qint64(maxMapSide) * maxMapSide));
    get("scale 2 at the largest size", "center=0,0&zoom=3&scale=2&size=" + side + 'x' + side, {200},
        {}, mapBudgetKiB(qint64(2 * maxMapSide) * 2 * maxMapSide));
    get("width past the limit", "center=0,0&zoom=3&size=" + pastSide + "x10", {400}, "size");
    get("height past the limit", "center=0,0&zoom=3&size=10x" + pastSide, {400}, "size");
    get("size zero", "center=0,0&zoom=3&size=0x0", {400}, "size");
    get("size beyond any integer", "center=0,0&zoom=3&size=99999999999999999999x1", {400}, "size");
    get("size negative", "center=0,0&zoom=3&size=-100x100", {400}, "size");

    QByteArray atMarkerLimit = "size=300x200&markers=size:tiny";
    for (int i = 0; i < maxMarkerLocations; ++i)
        atMarkerLimit += "%7C" + QByteArray::number(-60 + (i % 120)) + ',' +
            QByteArray::number(-170 + (i % 340));
    get("markers at the limit, fitted", atMarkerLimit, {200});
    get("markers past the limit", atMarkerLimit + "%7C1,1", {400}, "markers");
    get("markers past the limit over groups", atMarkerLimit + "&markers=color:blue%7C2,2", {400},
        "markers");

    // The query's length counts as it came on the wire: pad with an
    // accepted parameter up to the limit, and one past it.
    const QByteArray shortQuery = "center=1,1&zoom=3&size=64x64&language=";
    const QByteArray atLength = shortQuery + QByteArray(maxQueryLength - shortQuery.size(), 'a');
    get("query at the length limit", atLength, {200});
    get("query one past the length limit", atLength + 'a', {400}, "query");

    // Megabytes: the service must neither buffer them nor draw them. A lone
    // request past a limit gets the answer that names the limit: the service
    // closes its side only after it, and reads on meanwhile, so that the
    // client does not lose it to a reset.
    const QList<int> tooLong{414};
    QTest::newRow("a million markers")
        << QByteArray("GET /maps/api/staticmap?size=100x100&markers=color:red")
        << QByteArray("%7C1,1") << qint64(1000 * 1000) << endOfLine << tooLong
        << QByteArray("query") << smallBudgetKiB;
    QTest::newRow("a query of 16 megabytes")
        << QByteArray("GET /maps/api/staticmap?center=1,1&zoom=3&size=64x64&language=")
        << QByteArray(1024, 'a') << qint64(16 * 1024) << endOfLine << tooLong << QByteArray("query")
        << smallBudgetKiB;
    QTest::newRow("a request line of 50 megabytes without an end")
        << QByteArray("GET /") << QByteArray(1024, 'a') << qint64(50 * 1024) << QByteArray()
        << tooLong << QByteArray("query") << smallBudgetKiB;

    // Numbers no map has.
    get("center NaN", "center=nan,0&zoom=3&size=64x64", {400}, "center");
    get("center NaN in capitals", "center=0,NaN&zoom=3&size=64x64", {400}, "center");
    get("center inf", "center=inf,0&zoom=3&size=64x64", {400}, "center");
    get("center -infinity", "center=0,-infinity&zoom=3&size=64x64", {400}, "center");
    get("center 1e308", "center=1e308,0&zoom=3&size=64x64", {400}, "center");
    get("center past double", "center=0,1e309&zoom=3&size=64x64", {400}, "center");
    get("center hex float", "center=0x1p3,0&zoom=3&size=64x64", {400}, "center");
    get("center latitude 91", "center=91,0&zoom=3&size=64x64", {400}, "center");
    get("center tiny but real", "center=1e-308,-1e-308&zoom=3&size=64x64", {200});
    get("center at the poles and the antimeridian", "center=90,180&zoom=3&size=64x64", {200});
    get("center at the south pole", "center=-90,-180&zoom=3&size=64x64", {200});
    get("marker NaN", "size=64x64&markers=nan,nan", {400}, "markers");
    get("marker 1e308, fitted", "size=64x64&markers=1e308,1e308", {400}, "markers");
    get("markers at opposite corners, fitted", "size=64x64&markers=-85,-180%7C85,180", {200});
    // The tile file ends at zoom 4: these maps have no tile at all. (Pins
    // on one spot fit at the deepest fitted zoom, on a map big enough.)
    // Deeper than the file's tiles: drawn from its deepest ones, enlarged.
    get("markers all on one spot, fitted", "size=400x400&markers=10,10%7C10,10%7C10,10", {200});
    get("zoom -1", "center=0,0&zoom=-1&size=64x64", {400}, "zoom");
    get("zoom 30", "center=0,0&zoom=30&size=64x64", {400}, "zoom");
    get("zoom past the limit", "center=0,0&zoom=" + QByteArray::number(maxZoom + 1) + "&size=64x64",
        {400}, "zoom");
    get("zoom at the limit", "center=0,0&zoom=" + QByteArray::number(maxZoom) + "&size=64x64",
        {200});
    get("zoom past 32 bits", "center=0,0&zoom=4294967299&size=64x64", {400}, "zoom");
    get("zoom 1e308", "center=0,0&zoom=1e308&size=64x64", {400}, "zoom");

    // Encodings.
    get("invalid percent-encoding", "center=%ZZ,0&zoom=3&size=64x64", {400}, "center");
    get("truncated percent-encoding", "center=0,0%2&zoom=3&size=64x64", {400}, "center");
    get("encoded NUL", "center=0%00,0&zoom=3&size=64x64", {400}, "center");
    get("invalid UTF-8", "center=%C3%28,0&zoom=3&size=64x64", {400}, "center");
    // A label that is no text is a style value the map is drawn without.
    get("overlong UTF-8 in a label", "size=64x64&markers=label:%C0%AF%7C1,1", {200});
    get("a lone UTF-16 surrogate in UTF-8", "size=64x64&markers=label:%ED%A0%80%7C1,1", {200});
    get("encoded separators are values", "center=0%2C0&zoom=3&size=64x64%26zoom%3D30", {400},
        "size");
    QTest::newRow("invalid percent-encoding in the path itself")
        << httpRequest("/maps/api/static%ZZmap?" + goodQuery) << QByteArray() << qint64(0)
        << QByteArray() << QList<int>{400, 404} << QByteArray() << smallBudgetKiB;

    // Repeated parameters: the first counts.
    get("zoom twice, the first good", "center=0,0&zoom=3&zoom=99&size=64x64", {200});
    get("zoom twice, the first bad", "center=0,0&zoom=99&zoom=3&size=64x64", {400}, "zoom");
    get("size twice, the first good", "center=0,0&zoom=3&size=64x64&size=0x0", {200});
    get("center twice, the first bad", "center=nan,0&center=0,0&zoom=3&size=64x64", {400},
        "center");
    get("an ignored parameter a thousand times",
        "center=0,0&zoom=3&size=64x64" + QByteArray("&sensor=false").repeated(1000), {200});

    // Headers and bodies.
    QTest::newRow("a header flood of 100,000 lines")
        << QByteArray("GET /maps/api/staticmap?" + goodQuery + " HTTP/1.1\r\nHost: x\r\n")
        << QByteArray("X-Flood: 1\r\n") << qint64(100 * 1000) << QByteArray("\r\n")
        << QList<int>{431} << QByteArray() << smallBudgetKiB;
    QTest::newRow("one header of 16 megabytes")
        << QByteArray("GET /maps/api/staticmap?" + goodQuery + " HTTP/1.1\r\nX-Big: ")
        << QByteArray(1024, 'b') << qint64(16 * 1024) << QByteArray("\r\n\r\n") << QList<int>{431}
        << QByteArray() << smallBudgetKiB;
    QTest::newRow("a body of 200 megabytes on GET")
        << httpRequest(mapTarget(goodQuery), "GET", "Content-Length: 209715200\r\n")
        << QByteArray(64 * 1024, 'b') << qint64(3200) << QByteArray() << QList<int>{413}
        << QByteArray() << smallBudgetKiB;
    // The service takes no body, so it reads no chunked one either: 411 (no
    // length), 413 or 501 (a transfer coding not taken) all say so.
    QTest::newRow("an endless chunked body on GET")
        << httpRequest(mapTarget(goodQuery), "GET", "Transfer-Encoding: chunked\r\n")
        << QByteArray("10000\r\n" + QByteArray(0x10000, 'c') + "\r\n") << qint64(3200)
        << QByteArray("0\r\n\r\n") << QList<int>{400, 411, 413, 501, closedWithoutAnswer}
        << QByteArray() << smallBudgetKiB;
    // The service speaks no WebSocket: it ignores the Upgrade, as an
    // HTTP/1.1 server may, and answers the request as a plain one.
    QTest::newRow("a WebSocket upgrade")
        << httpRequest(mapTarget(goodQuery), "GET",
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n")
        << QByteArray() << qint64(0) << QByteArray() << QList<int>{200} << QByteArray()
        << smallBudgetKiB;
    QTest::newRow("binary garbage")
        << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)
        << QByteArray("\xff\x00\r\n", 4) << qint64(1000) << QByteArray("\r\n\r\n")
        << QList<int>{400, 431, closedWithoutAnswer} << QByteArray() << smallBudgetKiB;
}

void tst_MapdHostile::request()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, unit);
    QFETCH(qint64, repeat);
    QFETCH(QByteArray, suffix);
    QFETCH(QList<int>, answers);
    QFETCH(QByteArray, named);
    QFETCH(qint64, budgetKiB);

    HttpClient hostile(service->port());
    if (repeat > 0)
        hostile.sendRepeated(prefix, unit, repeat, suffix);
    else
        hostile.send(prefix + suffix);

    // Others are answered while the hostile request is still coming in.
    const QString meanwhile = othersAnswered();
    QVERIFY2(meanwhile.isEmpty(), qPrintable(meanwhile));

    QTRY_VERIFY_WITH_TIMEOUT(!hostile.responses().isEmpty() || hostile.isClosed(),
                             outcomeTimeoutMs);
    QVERIFY(!hostile.isMalformed());
    qInfo("%s after %lld of %lld bytes",
          hostile.responses().isEmpty()
              ? "closed without an answer"
              : qPrintable(QStringLiteral("answered %1").arg(hostile.responses().first().status)),
          hostile.bytesSent(), hostile.bytesToSend());
    if (hostile.responses().isEmpty()) {
        QVERIFY2(answers.contains(closedWithoutAnswer),
                 qPrintable(QStringLiteral("closed without an answer after %1 of %2 bytes")
                                .arg(hostile.bytesSent())
                                .arg(hostile.bytesToSend())));
    } else {
        const HttpResponse &response = hostile.responses().first();
        QVERIFY2(answers.contains(response.status),
                 qPrintable(QStringLiteral("answered %1: %2")
                                .arg(response.status)
                                .arg(QString::fromUtf8(response.body.left(200)))));
        if (response.status == 400 && !named.isEmpty())
            QVERIFY2(response.body.startsWith(named), response.body.constData());
        if (response.status == 400)
            QVERIFY2(!response.body.trimmed().contains('\n'), "the message is one line");
        if (response.status == 200)
            QVERIFY(!QImage::fromData(response.body, "PNG").isNull());
    }
    const QString bounded = memoryBounded(budgetKiB);
    QVERIFY2(bounded.isEmpty(), qPrintable(bounded));
}

void tst_MapdHostile::bodyOnGet()
{
    // A small body on GET is read past, not taken for the next request: a
    // request smuggled in it would otherwise be answered.
    HttpClient client(service->port());
    const QByteArray smuggled = httpRequest(mapTarget("center=0,0&zoom=30&size=1x1"));
    client.send(httpRequest(mapTarget(goodQuery), "GET",
                            "Content-Length: " + QByteArray::number(smuggled.size()) + "\r\n") +
                    smuggled,
                1);
    client.send(httpRequest(mapTarget("center=0,0&zoom=3&size=32x32")), 1);
    QTRY_VERIFY_WITH_TIMEOUT(client.responses().size() >= 2 || client.isClosed(), outcomeTimeoutMs);
    QVERIFY(!client.isMalformed());
    QVERIFY(!client.responses().isEmpty());
    const int first = client.responses().first().status;
    if (first == 200) {
        // Read past: the second answer is the 32x32 map, not the smuggled 400.
        QCOMPARE(client.responses().size(), 2);
        QCOMPARE(client.responses().at(1).status, 200);
        QCOMPARE(QImage::fromData(client.responses().at(1).body, "PNG").size(), QSize(32, 32));
    } else {
        // Or refused, and then nothing more is read from that connection.
        QVERIFY2(first == 400 || first == 413, qPrintable(QString::number(first)));
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
        QCOMPARE(client.responses().size(), 1);
    }
}

void tst_MapdHostile::conflictingFraming_data()
{
    // Head lines that frame a body in a way two parsers can read two ways;
    // the body is a whole request, which one of them would answer.
    QTest::addColumn<QByteArray>("framing");
    // 400 for framing that contradicts itself; 501 for a coding the service
    // does not take, as RFC 9112 has it.
    QTest::addColumn<int>("status");

    const QByteArray length = QByteArray::number(smuggledRequest().size());
    QTest::newRow("Content-Length 0, then another")
        << "Content-Length: 0\r\nContent-Length: " + length + "\r\n"
        << 400;
    QTest::newRow("Content-Length, then 0") << "Content-Length: " + length +
            "\r\nContent-Length: 0\r\n" << 400;
    QTest::newRow("a space before the colon") << "Content-Length : " + length + "\r\n" << 400;
    QTest::newRow("a sign on the length") << "Content-Length: +" + length + "\r\n" << 400;
    QTest::newRow("two lengths in one line") << "Content-Length: 0, " + length + "\r\n" << 400;
    // The same length twice is allowed by RFC 9112 and taken by some parsers
    // and refused by others: the service refuses it, so that none of them
    // can read it another way.
    QTest::newRow("the same length twice")
        << "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n"
        << 400;
    QTest::newRow("the same length twice in one line") << "Content-Length: " + length + ", " +
            length + "\r\n" << 400;
    // A folded line continues the one before for some parsers and starts a
    // field of its own for others.
    QTest::newRow("a folded Content-Length") << "X-Note: a\r\n Content-Length: " + length + "\r\n"
                                             << 400;
    QTest::newRow("Content-Length beside chunked") << "Content-Length: " + length +
            "\r\nTransfer-Encoding: chunked\r\n" << 400;
    QTest::newRow("chunked beside Content-Length")
        << "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n"
        << 400;
    // A coding the service does not take leaves the length of the body
    // unknown: a parser that took it for no body would read on into it.
    QTest::newRow("Transfer-Encoding gzip") << QByteArray("Transfer-Encoding: gzip\r\n") << 501;
    QTest::newRow("Transfer-Encoding identity")
        << QByteArray("Transfer-Encoding: identity\r\n") << 501;
    QTest::newRow("Transfer-Encoding chunked")
        << QByteArray("Transfer-Encoding: chunked\r\n") << 501;
}

void tst_MapdHostile::conflictingFraming()
{
    // Refused, and nothing more is read from that connection: neither the
    // request in the body nor the one after it.
    QFETCH(QByteArray, framing);
    QFETCH(int, status);
    HttpClient client(service->port());
    client.send(httpRequest(mapTarget(goodQuery), "GET", framing) + smuggledRequest() +
                    httpRequest(mapTarget("center=0,0&zoom=3&size=32x32")),
                3);
    // Closed after the 400; anything else shows as soon as it is answered.
    QTRY_VERIFY_WITH_TIMEOUT(
        client.isClosed() || client.responses().size() == 3 ||
            (!client.responses().isEmpty() && client.responses().first().status != status),
        outcomeTimeoutMs);
    QVERIFY(!client.isMalformed());
    QStringList answers;
    for (const HttpResponse &response : client.responses())
        answers.append(
            QStringLiteral("%1 (%2 bytes)").arg(response.status).arg(response.body.size()));
    qInfo("answered: %s", qPrintable(answers.join(", ")));
    QCOMPARE(client.responses().size(), 1);
    QCOMPARE(client.responses().first().status, status);
    QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
    QCOMPARE(client.responses().size(), 1);
}

QByteArray tst_MapdHostile::smuggledRequest()
{
    // A map no other request asks for, so that its answer would stand out.
    return httpRequest(mapTarget("center=0,0&zoom=3&size=33x33"));
}

void tst_MapdHostile::halfClosed_data()
{
    // A client that ends its side after its requests, as `nc -N` and many
    // scripts do, still gets every answer, in order.
    QTest::addColumn<int>("maps");
    QTest::addColumn<bool>("pipelined");
    QTest::addColumn<bool>("large");

    QTest::newRow("one map") << 1 << false << false;
    QTest::newRow("one large map") << 1 << false << true;
    QTest::newRow("several maps, one after another") << 4 << false << false;
    QTest::newRow("pipelined maps") << StatedLimits::pipelinedRequests << true << false;
}

void tst_MapdHostile::halfClosed()
{
    QFETCH(int, maps);
    QFETCH(bool, pipelined);
    QFETCH(bool, large);

    auto sizeOf = [&](int i) { return large ? QSize(1500, 1400) : QSize(40 + i, 30 + i); };
    auto request = [&](int i) {
        return httpRequest(
            mapTarget("center=0,0&zoom=3&size=" + QByteArray::number(sizeOf(i).width()) + 'x' +
                      QByteArray::number(sizeOf(i).height())));
    };
    if (pipelined || maps == 1) {
        HttpClient client(service->port());
        QByteArray requests;
        for (int i = 0; i < maps; ++i)
            requests += request(i);
        client.send(requests, maps);
        client.halfClose();
        QTRY_VERIFY_WITH_TIMEOUT(client.responses().size() == maps || client.isClosed(),
                                 outcomeTimeoutMs);
        QVERIFY(!client.isMalformed());
        QCOMPARE(client.responses().size(), maps);
        for (int i = 0; i < maps; ++i) {
            QCOMPARE(client.responses().at(i).status, 200);
            QCOMPARE(QImage::fromData(client.responses().at(i).body, "PNG").size(), sizeOf(i));
        }
        // Both sides done: the service closes its side too.
        QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
        return;
    }
    // Each map on a client of its own, one after another.
    int answered = 0;
    for (int i = 0; i < maps; ++i) {
        HttpClient client(service->port());
        client.send(request(i));
        client.halfClose();
        QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(),
                                 outcomeTimeoutMs);
        if (!client.responses().isEmpty() && client.responses().first().status == 200 &&
            QImage::fromData(client.responses().first().body, "PNG").size() == sizeOf(i))
            ++answered;
    }
    QCOMPARE(answered, maps);
}

void tst_MapdHostile::pipelined_data()
{
    // Maps asked back to back in one write, each of its own size, then
    // what follows them.
    QTest::addColumn<int>("maps");
    QTest::addColumn<QByteArray>("after");
    // What may answer `after`, once every map before it is answered.
    QTest::addColumn<QList<int>>("afterAnswers");
    // Whether the service must answer everything, or may close the
    // connection after any answer (but never answer out of turn).
    QTest::addColumn<bool>("allAnswered");

    const QByteArray badZoom = httpRequest(mapTarget("center=0,0&zoom=30&size=10x10"));
    QTest::newRow("maps up to the pipelining limit")
        << StatedLimits::pipelinedRequests << QByteArray() << QList<int>{} << true;
    QTest::newRow("a bad query after maps") << 4 << badZoom << QList<int>{400} << true;
    QTest::newRow("maps past the pipelining limit")
        << 3 * StatedLimits::pipelinedRequests << QByteArray() << QList<int>{} << false;
    QTest::newRow("a request line past the limit after maps")
        << 3 << "GET /" + QByteArray(StatedLimits::requestLineBytes + 10, 'a') + " HTTP/1.1\r\n\r\n"
        << QList<int>{414} << false;
    QTest::newRow("a header flood after maps")
        << 3
        << httpRequest(mapTarget(goodQuery), "GET",
                       QByteArray("X-Flood: 1\r\n").repeated(StatedLimits::headerLines + 1))
        << QList<int>{431} << false;
    QTest::newRow("a body past the limit after maps")
        << 3
        << httpRequest(mapTarget(goodQuery), "GET",
                       "Content-Length: " + QByteArray::number(StatedLimits::bodyBytes + 1) +
                           "\r\n")
        << QList<int>{413} << false;
}

void tst_MapdHostile::pipelined()
{
    QFETCH(int, maps);
    QFETCH(QByteArray, after);
    QFETCH(QList<int>, afterAnswers);
    QFETCH(bool, allAnswered);

    // Answers come in the order of the requests: sizes tell them apart.
    auto sizeOf = [](int i) { return QSize(20 + i, 10 + i); };
    QByteArray requests;
    for (int i = 0; i < maps; ++i) {
        requests += httpRequest(
            mapTarget("center=0,0&zoom=2&size=" + QByteArray::number(sizeOf(i).width()) + 'x' +
                      QByteArray::number(sizeOf(i).height())));
    }
    const int expected = maps + (after.isEmpty() ? 0 : 1);
    HttpClient client(service->port());
    client.send(requests + after, expected);
    QTRY_VERIFY_WITH_TIMEOUT(client.responses().size() == expected || client.isClosed(),
                             outcomeTimeoutMs);
    QVERIFY(!client.isMalformed());
    const QList<HttpResponse> &responses = client.responses();
    qInfo("%lld of %d answered", qint64(responses.size()), expected);
    if (allAnswered)
        QCOMPARE(responses.size(), expected);
    for (int i = 0; i < responses.size(); ++i) {
        const HttpResponse &response = responses.at(i);
        if (i < maps && response.status == 200) {
            QCOMPARE(QImage::fromData(response.body, "PNG").size(), sizeOf(i));
            continue;
        }
        // Past the pipelining limit the service says so, and closes.
        if (i < maps && !allAnswered && after.isEmpty() && response.status == 503) {
            QCOMPARE(i, responses.size() - 1);
            QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), outcomeTimeoutMs);
            return;
        }
        // Any other answer belongs to the request after the maps: an
        // answer for it in the place of a map's would be taken for the map's.
        QVERIFY2(i == maps && afterAnswers.contains(response.status),
                 qPrintable(QStringLiteral("answer %1 of %2 is %3: %4")
                                .arg(i + 1)
                                .arg(expected)
                                .arg(response.status)
                                .arg(QString::fromUtf8(response.body))));
    }
}

void tst_MapdHostile::slowClient()
{
    // A request far longer in bytes than the service's deadline in seconds,
    // one byte a second: the deadline ends it before its end arrives.
    const int seconds = StatedLimits::requestDeadlineMs / 1000;
    const QByteArray request = httpRequest(
        mapTarget(goodQuery), "GET", "X-Padding: " + QByteArray(2 * seconds + 64, 'p') + "\r\n");
    HttpClient slow(service->port());
    slow.sendSlowly(request, 1000);
    // Others are answered while it trickles in.
    for (int i = 0; i < 3; ++i) {
        const QString meanwhile = othersAnswered();
        QVERIFY2(meanwhile.isEmpty(), qPrintable(meanwhile));
    }
    QTRY_VERIFY_WITH_TIMEOUT(slow.isClosed(), outcomeTimeoutMs);
    qInfo("the slow client was closed after %lld of its %lld bytes", slow.bytesSent(),
          slow.bytesToSend());
    QVERIFY(slow.bytesSent() < slow.bytesToSend());
    for (const HttpResponse &response : slow.responses())
        QVERIFY2(response.status == 408 || response.status == 400,
                 qPrintable(QString::number(response.status)));
    const QString bounded = memoryBounded(smallBudgetKiB);
    QVERIFY2(bounded.isEmpty(), qPrintable(bounded));
}

void tst_MapdHostile::silentClients()
{
    // Silent clients up to just below the service's connection cap: the
    // service still answers others.
    const int belowCap = StatedLimits::connections - 8;
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (int i = 0; i < belowCap; ++i)
        silent.push_back(std::make_unique<HttpClient>(service->port()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(silent.begin(), silent.end(), [](const auto &c) { return c->isConnected(); }),
        outcomeTimeoutMs);
    QString meanwhile = othersAnswered();
    QVERIFY2(meanwhile.isEmpty(), qPrintable(meanwhile));

    // Past the cap: the oldest silent ones are closed for the newcomers, so
    // that silent clients never hold a connection the others need; a client
    // with a request gets its map.
    const int pastCap = 16;
    for (int i = 0; i < 8 + pastCap; ++i)
        silent.push_back(std::make_unique<HttpClient>(service->port()));
    HttpClient overCap(service->port());
    overCap.send(httpRequest(mapTarget(goodQuery)));
    QTRY_VERIFY_WITH_TIMEOUT(!overCap.responses().isEmpty() || overCap.isClosed(),
                             outcomeTimeoutMs);
    QVERIFY2(!overCap.responses().isEmpty(), "closed without an answer past the cap");
    QCOMPARE(overCap.responses().first().status, 200);

    // The idle timeout closes every silent one; then others are answered again.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(silent.begin(), silent.end(), [](const auto &c) { return c->isClosed(); }),
        outcomeTimeoutMs);
    int answered503 = 0;
    for (const auto &client : silent) {
        for (const HttpResponse &response : client->responses()) {
            QVERIFY2(response.status == 503 || response.status == 408,
                     qPrintable(QString::number(response.status)));
            answered503 += response.status == 503;
        }
    }
    qInfo("%zu silent clients, %d told 503; all closed by the service", silent.size(), answered503);
    meanwhile = othersAnswered();
    QVERIFY2(meanwhile.isEmpty(), qPrintable(meanwhile));
    const QString bounded = memoryBounded(smallBudgetKiB);
    QVERIFY2(bounded.isEmpty(), qPrintable(bounded));
}

void tst_MapdHostile::connectionChurn()
{
    // Three times the connection cap of clients that connect and vanish at
    // once, half of them midway through a request: each must give its
    // place back, or the service would refuse everyone once the cap is
    // used up.
    const int clients = 3 * StatedLimits::connections;
    const int batch = StatedLimits::connections / 4;
    int connected = 0;
    for (int first = 0; first < clients; first += batch) {
        std::vector<std::unique_ptr<HttpClient>> wave;
        for (int i = first; i < first + batch; ++i) {
            wave.push_back(std::make_unique<HttpClient>(service->port()));
            if (i % 2)
                wave.back()->send("GET /maps/api/staticmap?cen", 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(wave.begin(), wave.end(),
                        [](const auto &c) { return c->isConnected() || c->isClosed(); }),
            outcomeTimeoutMs);
        for (auto &client : wave) {
            connected += client->isConnected();
            client->abort();
        }
    }
    qInfo("%d of %d churning clients connected before they left", connected, clients);
    QVERIFY(connected > StatedLimits::connections);
    // The service notices each reset in its own time; then it answers as
    // before.
    QTRY_VERIFY_WITH_TIMEOUT(othersAnswered().isEmpty(), outcomeTimeoutMs);
    const QString bounded = memoryBounded(smallBudgetKiB);
    QVERIFY2(bounded.isEmpty(), qPrintable(bounded));
}

void tst_MapdHostile::clientLeavesEarly()
{
    // Clients that send a request for a large map and leave at once, some
    // with a reset and some with an orderly close: the maps are drawn for
    // nobody and must not be written to a socket that has gone. Together
    // they ask for five times the pixels the service draws at once: were
    // their maps kept, or drawn all at once, the memory would show it.
    const int leavers = 130;
    const QByteArray side = QByteArray::number(maxMapSide);
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < leavers; ++i) {
        const QByteArray size = i < 2 ? side + 'x' + side + "&scale=2" : "1024x1024";
        auto client = std::make_unique<HttpClient>(service->port());
        client->send(
            httpRequest(mapTarget("center=" + QByteArray::number(i) + ",0&zoom=3&size=" + size)));
        clients.push_back(std::move(client));
    }
    for (int i = 0; i < leavers; ++i) {
        HttpClient &client = *clients[i];
        QTRY_VERIFY_WITH_TIMEOUT(client.bytesSent() == client.bytesToSend(), outcomeTimeoutMs);
        if (i % 2)
            client.abort();
        else
            client.leave();
    }
    // Every map in flight finishes for nobody; the service answers after.
    for (int i = 0; i < 3; ++i) {
        const QString answered = othersAnswered();
        QVERIFY2(answered.isEmpty(), qPrintable(answered));
    }
    const QString bounded = memoryBounded(mapBudgetKiB(MapRenderer::defaultPixelBudget));
    QVERIFY2(bounded.isEmpty(), qPrintable(bounded));
}

void tst_MapdHostile::hostileVectorTiles_data()
{
    QTest::addColumn<QByteArray>("tile");
    // 200 where something of the tile is drawn, 502 where the tile is
    // refused whole (the map has no tile at all).
    QTest::addColumn<int>("status");

    const QByteArray square = vectorTileOf(
        3, {command(1, 1), 200, 200, command(2, 3), 2000, 0, 0, 2000, 1999, 0, command(7, 1)});
    QTest::newRow("a gzip bomb: 16 MiB and one byte of zeros")
        << gzipped(square + QByteArray(16 * 1024 * 1024 + 1, '\0')) << 502;
    QTest::newRow("a gzip stream cut short") << gzipped(square).left(20) << 502;
    QTest::newRow("truncated protobuf") << square.left(square.size() - 3) << 502;
    QTest::newRow("garbage") << QByteArray(4096, '\xff') << 502;
    std::vector<std::uint32_t> million{command(1, 1), 0, 0, command(2, 3000000)};
    for (int i = 0; i < 3000000; ++i) {
        million.push_back(protozero::encode_zigzag32(i % 2 ? 1 : -1));
        million.push_back(protozero::encode_zigzag32(1));
    }
    QTest::newRow("a line of three million vertices") << gzipped(vectorTileOf(2, million)) << 200;
    QTest::newRow("a command run past its end")
        << vectorTileOf(2, {command(1, 1), 4, 4, command(2, 100000), 10, 10}) << 200;
    QTest::newRow("huge coordinates")
        << vectorTileOf(3,
                        {command(1, 1), 0xfffffffe, 0xfffffffe, command(2, 2), 0xfffffffe, 0, 0,
                         0xfffffffe, command(7, 1)})
        << 200;
    QTest::newRow("a polygon ring never closed")
        << vectorTileOf(3, {command(1, 1), 200, 200, command(2, 2), 2000, 0, 0, 2000}) << 200;
}

// A vector file with one hostile tile: the service draws what can be drawn
// of it, or answers that no tile could be had, and goes on answering.
void tst_MapdHostile::hostileVectorTiles()
{
    QFETCH(QByteArray, tile);
    QFETCH(int, status);
    const QString path = dir.filePath(QStringLiteral("hostile-%1.mbtiles")
                                          .arg(qHash(QString::fromUtf8(QTest::currentDataTag()))));
    QVERIFY(writeVectorFile(path, tile));
    MapdProcess vector;
    QVERIFY2(vector.start(path, {"--cache", dir.filePath("cache")}), qPrintable(vector.failure()));
    // The tile at zoom 2, x 2, y 1 lies east of Greenwich, north of the
    // equator; zoom 3 draws it enlarged, as a file's deepest tiles are.
    for (const QByteArray &query : {QByteArray("center=40,60&zoom=2&size=120x120"),
                                    QByteArray("center=40,60&zoom=3&size=120x120&scale=2")}) {
        HttpClient client(vector.port());
        client.send(httpRequest(mapTarget(query)));
        QTRY_VERIFY_WITH_TIMEOUT(!client.responses().isEmpty() || client.isClosed(),
                                 outcomeTimeoutMs);
        QVERIFY2(!client.responses().isEmpty(), vector.errorOutput().constData());
        QCOMPARE(client.responses().first().status, status);
    }
    QVERIFY2(vector.isRunning(), vector.errorOutput().constData());
    QVERIFY2(vector.stop(), qPrintable(vector.failure()));
}

QTEST_GUILESS_MAIN(tst_MapdHostile)
#include "tst_mapd_hostile.moc"
