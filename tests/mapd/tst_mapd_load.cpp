// Ten thousand requests over 64 loopback connections to a real
// meridane-mapd: good maps over a few dozen places, bad queries and maps
// whose tiles fail. Counts and sizes, never time.
#include "httpclient.h"
#include "mapdprocess.h"
#include "mapdtestsupport.h"

#include <QImage>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int requestCount = 10000;
constexpr int connectionCount = 64;
// The map zoom of the window program.
constexpr int zoom = 12;
// Every good place has the tiles this far around its centre tile: enough
// for the largest map asked below (400 pixels wide: 200 each side).
constexpr int tileReach = 2;
// Resident growth allowed over the second half of the run: at most 5 MB.
// A leak of a tile, a map or a connection's buffers per request goes far
// past it; the ordinary build measures a few hundred KiB.
#ifdef MERIDANE_SANITIZE_BUILD
// Under ASan the same run grows by 2 to 3 MB every 2,500 requests while the
// ordinary build stays flat: freed blocks cycle through the quarantine
// (16 MB, tests/CMakeLists.txt) and ASan's allocator takes fresh pages for
// each size class meanwhile. The bound is the quarantine's size; it still
// fails a leak of 3.3 KB or more per request.
constexpr qint64 growthBoundKiB = 16 * kibPerMib;
#else
constexpr qint64 growthBoundKiB = 5 * kibPerMib;
#endif
// Waiting for half the run: a healthy run under ASan on a loaded machine
// stays far below.
constexpr int halfRunTimeoutMs = 20 * 60 * 1000;

struct Place {
    double latitude;
    double longitude;
};

enum class Kind { Good, Partial, Head, Bad, TilesFail };

struct PlannedRequest {
    Kind kind = Kind::Good;
    QByteArray bytes;
    int status = 200;
    QByteArray named; // what a 400's message must name
    QSize size;
    QPoint probe; // a pixel of a good map away from the tile seams ...
    QRgb colour = 0; // ... and the colour of the tile it shows
    bool close = false; // asks the service to close after the answer
};

QByteArray coordinate(double latitude, double longitude)
{
    return QByteArray::number(latitude, 'g', 6) + ',' + QByteArray::number(longitude, 'g', 6);
}

// The query exactly as the window program sends it, '|' as %7C.
QByteArray windowQuery(double latitude, double longitude, QSize size)
{
    const QByteArray at = coordinate(latitude, longitude);
    return "/maps/api/staticmap?center=" + at + "&zoom=" + QByteArray::number(zoom) +
        "&size=" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()) +
        "&maptype=mobile&markers=color:red%7Clabel:Y%7C" + at + "&sensor=false";
}

struct BadQuery {
    QByteArray target;
    QByteArray method;
    int status;
    QByteArray named;
};

const BadQuery badQueries[] = {
    {"/maps/api/staticmap?center=10,10&zoom=22&size=100x100", "GET", 400, "zoom"},
    {"/maps/api/staticmap?center=10,10&zoom=-1&size=100x100", "GET", 400, "zoom"},
    {"/maps/api/staticmap?center=nan,10&zoom=5&size=100x100", "GET", 400, "center"},
    {"/maps/api/staticmap?center=10,inf&zoom=5&size=100x100", "GET", 400, "center"},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=0x100", "GET", 400, "size"},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=2049x10", "GET", 400, "size"},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=100x100&scale=3", "GET", 400, "scale"},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=100x100&format=bmp", "GET", 400, "format"},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=100x100&markers=color:red%7Clabel:Y%7Cnan,"
     "nan",
     "GET", 400, "markers"},
    {"/maps/api/elsewhere?center=10,10&zoom=5&size=100x100", "GET", 404, {}},
    {"/maps/api/staticmap?center=10,10&zoom=5&size=100x100", "POST", 405, {}},
};

} // namespace

class tst_MapdLoad : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void tenThousandRequests();

private:
    void plan();
    // Sends requests [first, last) over the connections and waits for all.
    void run(int first, int last);
    void check(int request, const HttpResponse &response);
    void feed(int slot);

    QTemporaryDir dir;
    QList<Place> goodPlaces;
    QList<Place> partialPlaces;
    QList<Place> failingPlaces;
    std::vector<PlannedRequest> planned;

    MapdProcess service;
    struct Slot {
        HttpClient *client = nullptr;
        int request = -1; // in flight on this connection, or -1
        bool awaitingClose = false;
    };
    std::vector<Slot> lanes;
    int nextRequest = 0;
    int lastRequest = 0;
    int answered = 0;
    int dropped = 0;
    int notClosed = 0;
    QMap<int, int> statusCounts;
    QStringList mismatches;
};

void tst_MapdLoad::initTestCase()
{
    QVERIFY(dir.isValid());
    // A few dozen places far enough apart that no two share a tile, so that
    // the caches see each place's tiles again and again.
    for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 6; ++column)
            goodPlaces.append({-50.0 + row * 20.0, -150.0 + column * 55.0});
    }
    // Places with only their centre tile, and places with no tile at all.
    for (int i = 0; i < 4; ++i)
        partialPlaces.append({-47.0 + i * 20.0, -140.0});
    for (int i = 0; i < 6; ++i)
        failingPlaces.append({-45.0 + i * 15.0, 170.0 + i * 0.01});

    QList<TileId> tiles;
    for (const Place &place : std::as_const(goodPlaces))
        tiles += tilesAround(place.latitude, place.longitude, zoom, tileReach);
    for (const Place &place : std::as_const(partialPlaces))
        tiles.append(tileAt(place.latitude, place.longitude, zoom));
    const QString mbtiles = dir.filePath("tiles.mbtiles");
    QVERIFY(writeMBTiles(mbtiles, tiles));
    QVERIFY2(service.start(mbtiles, {"--cache", dir.filePath("cache")}),
             qPrintable(service.failure()));
    plan();
}

void tst_MapdLoad::plan()
{
    const QSize sizes[] = {{171, 165}, {256, 256}, {320, 240}, {400, 300}, {120, 400}};
    // A fixed seed: every run sends the same mix in the same order.
    QRandomGenerator random(16);
    planned.resize(requestCount);
    for (PlannedRequest &request : planned) {
        const int roll = int(random.bounded(100));
        const QSize size = sizes[random.bounded(int(std::size(sizes)))];
        // One request in twenty asks for the connection to be closed.
        request.close = random.bounded(20) == 0;
        const QByteArray closeHeader = request.close ? "Connection: close\r\n" : "";
        if (roll < 55 || (roll >= 60 && roll < 70)) {
            const Place &place = goodPlaces.at(random.bounded(int(goodPlaces.size())));
            request.kind = roll < 55 ? Kind::Good : Kind::Head;
            request.size = size;
            // The map's top left corner in the world, and a pixel of it at
            // least four pixels from the seams, which the service's rounding
            // of the centre cannot move onto another tile.
            const QPointF corner = worldPoint(place.latitude, place.longitude, zoom) -
                QPointF(size.width() / 2.0, size.height() / 2.0);
            auto awayFromSeams = [](double origin) {
                const double at = std::fmod(origin + 4, 256);
                return at >= 4 && at <= 252 ? 4 : 16;
            };
            request.probe = QPoint(awayFromSeams(corner.x()), awayFromSeams(corner.y()));
            request.colour = tileColour(TileId{zoom, int((corner.x() + request.probe.x()) / 256),
                                               int((corner.y() + request.probe.y()) / 256)});
            request.bytes = httpRequest(windowQuery(place.latitude, place.longitude, size),
                                        request.kind == Kind::Head ? "HEAD" : "GET", closeHeader);
        } else if (roll < 60) {
            const Place &place = partialPlaces.at(random.bounded(int(partialPlaces.size())));
            request.kind = Kind::Partial;
            request.size = size;
            request.bytes =
                httpRequest(windowQuery(place.latitude, place.longitude, size), "GET", closeHeader);
        } else if (roll < 88) {
            const BadQuery &bad = badQueries[random.bounded(int(std::size(badQueries)))];
            request.kind = Kind::Bad;
            request.status = bad.status;
            request.named = bad.named;
            request.bytes = httpRequest(bad.target, bad.method, closeHeader);
        } else {
            const Place &place = failingPlaces.at(random.bounded(int(failingPlaces.size())));
            request.kind = Kind::TilesFail;
            request.status = 502;
            request.bytes =
                httpRequest(windowQuery(place.latitude, place.longitude, size), "GET", closeHeader);
        }
    }
}

void tst_MapdLoad::check(int index, const HttpResponse &response)
{
    const PlannedRequest &request = planned.at(index);
    ++statusCounts[response.status];
    auto mismatch = [&](const QString &what) {
        // The first few are enough to see the fault.
        if (mismatches.size() < 10) {
            mismatches.append(
                QStringLiteral("request %1 (%2): %3")
                    .arg(index)
                    .arg(QString::fromLatin1(request.bytes.left(request.bytes.indexOf("\r\n"))))
                    .arg(what));
        }
    };
    if (response.status != request.status) {
        mismatch(QStringLiteral("status %1, expected %2").arg(response.status).arg(request.status));
        return;
    }
    const bool head = request.kind == Kind::Head;
    if (!head && response.header("Content-Length").toLongLong() != response.body.size())
        mismatch(QStringLiteral("Content-Length does not match the body"));
    switch (request.kind) {
    case Kind::Good:
    case Kind::Partial: {
        if (response.header("Content-Type") != "image/png")
            mismatch("Content-Type " + QString::fromLatin1(response.header("Content-Type")));
        const QImage map = QImage::fromData(response.body, "PNG");
        if (map.size() != request.size) {
            mismatch(QStringLiteral("map of %1x%2").arg(map.width()).arg(map.height()));
        } else if (request.kind == Kind::Good && map.pixel(request.probe) != request.colour) {
            mismatch(QStringLiteral("pixel %1,%2 is %3, not its tile's %4")
                         .arg(request.probe.x())
                         .arg(request.probe.y())
                         .arg(map.pixel(request.probe), 8, 16)
                         .arg(request.colour, 8, 16));
        }
        break;
    }
    case Kind::Head:
        if (!response.body.isEmpty() || response.header("Content-Length").toLongLong() <= 0)
            mismatch(QStringLiteral("HEAD answered with a body or without its length"));
        break;
    case Kind::Bad:
        if (!request.named.isEmpty() && !response.body.contains(request.named))
            mismatch("message does not name " + QString::fromLatin1(request.named) + ": " +
                     QString::fromUtf8(response.body));
        if (request.status == 405 && !response.header("Allow").contains("GET"))
            mismatch(QStringLiteral("405 without Allow"));
        break;
    case Kind::TilesFail:
        break;
    }
}

void tst_MapdLoad::feed(int index)
{
    Slot &slot = lanes[index];
    if (nextRequest >= lastRequest)
        return;
    if (!slot.client || slot.client->isClosed()) {
        if (slot.client)
            slot.client->deleteLater();
        slot.client = new HttpClient(service.port(), this);
        slot.awaitingClose = false;
        HttpClient *client = slot.client;
        connect(client, &HttpClient::responseReceived, this, [this, index, client] {
            Slot &slot = lanes[index];
            if (slot.client != client || slot.request < 0)
                return;
            const int request = slot.request;
            slot.request = -1;
            check(request, client->responses().last());
            ++answered;
            if (planned.at(request).close && !client->isClosed())
                slot.awaitingClose = true;
            else
                feed(index);
        });
        connect(client, &HttpClient::closedByPeer, this, [this, index, client] {
            Slot &slot = lanes[index];
            if (slot.client != client)
                return;
            if (slot.request >= 0) {
                ++dropped;
                slot.request = -1;
            }
            slot.awaitingClose = false;
            feed(index);
        });
    }
    slot.request = nextRequest++;
    const PlannedRequest &request = planned.at(slot.request);
    slot.client->send(request.bytes, 1, request.kind == Kind::Head);
}

void tst_MapdLoad::run(int first, int last)
{
    nextRequest = first;
    lastRequest = last;
    const int answeredBefore = answered;
    const int droppedBefore = dropped;
    lanes.resize(connectionCount);
    for (int i = 0; i < connectionCount; ++i)
        feed(i);
    QTRY_VERIFY_WITH_TIMEOUT(answered - answeredBefore + dropped - droppedBefore == last - first,
                             halfRunTimeoutMs);
    // A connection that asked to be closed and was answered must be closed
    // by the service; each has a moment to see the close arrive.
    QTRY_VERIFY(std::none_of(lanes.begin(), lanes.end(), [](const Slot &slot) {
        return slot.awaitingClose && !slot.client->isClosed();
    }));
}

void tst_MapdLoad::tenThousandRequests()
{
    // Resident size after each quarter; the bound is on the second half.
    QList<qint64> resident;
    for (int quarter = 1; quarter <= 4; ++quarter) {
        run((quarter - 1) * requestCount / 4, quarter * requestCount / 4);
        resident.append(service.residentKiB());
    }
    const qint64 afterFirstHalf = resident.at(1);
    const qint64 atEnd = resident.at(3);
    QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    QCOMPARE(dropped, 0);
    QCOMPARE(answered, requestCount);

    QMap<Kind, int> kinds;
    for (const PlannedRequest &request : planned)
        ++kinds[request.kind];
    QStringList statuses;
    for (auto it = statusCounts.cbegin(); it != statusCounts.cend(); ++it)
        statuses.append(QStringLiteral("%1 x%2").arg(it.key()).arg(it.value()));
    qInfo("%d requests over %d connections: %d good maps, %d partly tiled, %d HEAD, %d bad, %d "
          "with no tiles; statuses %s; none dropped",
          requestCount, connectionCount, kinds[Kind::Good], kinds[Kind::Partial], kinds[Kind::Head],
          kinds[Kind::Bad], kinds[Kind::TilesFail], qPrintable(statuses.join(", ")));
    qInfo("service resident after each quarter of the requests: %lld, %lld, %lld, %lld KiB; over "
          "the second half %+lld KiB (bound %lld KiB); peak %lld KiB",
          resident.at(0), resident.at(1), resident.at(2), resident.at(3), atEnd - afterFirstHalf,
          growthBoundKiB, service.peakResidentKiB());
    QVERIFY(afterFirstHalf > 0 && atEnd > 0);
    QVERIFY(atEnd - afterFirstHalf <= growthBoundKiB);

    // Alive at the end: it still answers, then stops cleanly on SIGTERM.
    for (Slot &slot : lanes) {
        if (slot.client)
            slot.client->abort();
    }
    HttpClient last(service.port());
    const Place &place = goodPlaces.first();
    last.send(httpRequest(windowQuery(place.latitude, place.longitude, {100, 100})));
    QTRY_COMPARE_WITH_TIMEOUT(last.responses().size(), 1, 60 * 1000);
    QCOMPARE(last.responses().first().status, 200);
    QVERIFY2(service.stop(), qPrintable(service.failure()));
}

QTEST_GUILESS_MAIN(tst_MapdLoad)
#include "tst_mapd_load.moc"
