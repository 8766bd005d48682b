// A tile server on loopback for the map benchmarks, which the service and the
// staticmaps anchor both draw from: street-map-like 256-pixel tiles, palette
// PNGs of about the size of real OpenStreetMap tiles at zoom 12 (those are
// 8-bit palette images of 10 to 40 KB), the same bytes to every client.
//
//   bench_tileserver [--listen 127.0.0.1:PORT] [--zoom Z] [--around LAT,LON]...
//                    [--map FILE]
//
// Serves GET /Z/X/Y.png; GET /count answers the number of tiles served so far,
// so that a benchmark can tell how many tiles a run fetched. With --map, every
// /maps/api/staticmap request gets the bytes of FILE, for the window's click
// measured against a map that costs nothing to make. Tiles are drawn from a
// seed per tile; those around each --around centre are drawn before the server
// listens, so that no measured request waits for a drawing.
#include "pngbytes.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtMath>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int tileSize = 256;
// Tiles drawn in advance around each centre: enough for a 1920 x 1080 map
// (7.5 by 4.2 tiles) wherever the centre falls in its tile.
constexpr int marginX = 5;
constexpr int marginY = 3;
// A request head larger than this is not a tile request.
constexpr int maximumHead = 16 * 1024;

const QRgb land = qRgb(242, 239, 233);

QRgb pick(QRandomGenerator &random, std::initializer_list<QRgb> colours)
{
    return *(colours.begin() + random.bounded(int(colours.size())));
}

QPointF anywhere(QRandomGenerator &random, double reach = 0)
{
    return QPointF(-reach + random.bounded(tileSize + 2 * reach),
                   -reach + random.bounded(tileSize + 2 * reach));
}

// Real tiles come out of a renderer that antialiases and then reduces the
// picture to 256 colours: keep the most frequent colours, map the others to
// the nearest of those.
QImage toPalette(const QImage &image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            ++counts[line[x] | 0xff000000];
    }
    QList<QPair<int, QRgb>> byCount;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        byCount.append({it.value(), it.key()});
    // Ties broken by colour, not by the hash's order, which changes from one
    // process to the next: the same tile is the same bytes in every run.
    std::sort(byCount.begin(), byCount.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    QList<QRgb> palette;
    for (int i = 0; i < std::min<qsizetype>(256, byCount.size()); ++i)
        palette.append(byCount[i].second);

    QHash<QRgb, uchar> nearest;
    QImage indexed(image.size(), QImage::Format_Indexed8);
    indexed.setColorTable(palette);
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *out = indexed.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const QRgb colour = line[x] | 0xff000000;
            auto found = nearest.constFind(colour);
            if (found == nearest.cend()) {
                int best = 0, bestDistance = INT_MAX;
                for (int i = 0; i < palette.size(); ++i) {
                    const int dr = qRed(colour) - qRed(palette[i]);
                    const int dg = qGreen(colour) - qGreen(palette[i]);
                    const int db = qBlue(colour) - qBlue(palette[i]);
                    const int distance = dr * dr + dg * dg + db * db;
                    if (distance < bestDistance) {
                        best = i;
                        bestDistance = distance;
                    }
                }
                found = nearest.insert(colour, uchar(best));
            }
            out[x] = found.value();
        }
    }
    return indexed;
}

QImage drawTile(int z, int x, int y)
{
    QRandomGenerator random(quint32(z) * 2654435761u ^ quint32(x) * 40503u ^
                            quint32(y) * 2246822519u);
    QImage tile(tileSize, tileSize, QImage::Format_RGB32);
    tile.fill(land);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);

    // Land use: parks, woods, water, residential areas.
    for (int i = 0, n = 2 + random.bounded(4); i < n; ++i) {
        const QRgb fill = pick(random,
                               {qRgb(200, 250, 204), qRgb(173, 209, 158), qRgb(170, 211, 223),
                                qRgb(224, 223, 223), qRgb(238, 240, 213)});
        QPolygonF area;
        const QPointF centre = anywhere(random, 40);
        const double radius = 20 + random.bounded(70.0);
        for (int corner = 0, corners = 5 + random.bounded(6); corner < corners; ++corner) {
            const double angle = 2 * M_PI * corner / corners;
            const double r = radius * (0.6 + random.bounded(0.6));
            area << centre + QPointF(r * std::cos(angle), r * std::sin(angle));
        }
        painter.setPen(QPen(QColor(fill).darker(112), 1));
        painter.setBrush(QColor(fill));
        painter.drawPolygon(area);
    }

    // Buildings in blocks, slightly turned as street grids are.
    painter.setPen(QPen(QColor(196, 182, 171), 1));
    painter.setBrush(QColor(217, 208, 201));
    for (int block = 0, blocks = 7 + random.bounded(7); block < blocks; ++block) {
        painter.save();
        painter.translate(anywhere(random));
        painter.rotate(random.bounded(90.0));
        for (int i = 0, n = 8 + random.bounded(14); i < n; ++i)
            painter.drawRect(QRectF(random.bounded(50.0), random.bounded(50.0),
                                    3 + random.bounded(9.0), 3 + random.bounded(9.0)));
        painter.restore();
    }

    // Streets: minor ones white, major ones orange, each on a darker casing.
    struct Street {
        QPainterPath path;
        double width;
        QRgb colour;
        QRgb casing;
    };
    QList<Street> streets;
    for (int i = 0, n = 8 + random.bounded(8); i < n; ++i) {
        const bool major = i < 2;
        QPainterPath path(anywhere(random, 60));
        path.quadTo(anywhere(random), anywhere(random, 60));
        streets.append({path, major ? 7.0 : 2.5 + random.bounded(2.5),
                        major ? qRgb(252, 214, 164) : qRgb(255, 255, 255),
                        major ? qRgb(220, 158, 94) : qRgb(200, 190, 180)});
    }
    painter.setBrush(Qt::NoBrush);
    for (const Street &street : streets) {
        painter.setPen(QPen(QColor(street.casing), street.width + 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(street.path);
    }
    for (const Street &street : streets) {
        painter.setPen(QPen(QColor(street.colour), street.width, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(street.path);
    }

    // Names, as the small grey labels of a street map.
    static const char *const names[] = {"Hauptstraße", "Rue Lepic",   "High Street", "Via Roma",
                                        "Park Road",   "Calle Mayor", "Kirchweg",    "Mill Lane"};
    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    painter.setPen(QColor(80, 80, 80));
    for (int i = 0, n = 3 + random.bounded(4); i < n; ++i) {
        painter.save();
        painter.translate(anywhere(random));
        painter.rotate(-30 + random.bounded(60.0));
        painter.drawText(QPointF(0, 0), QString::fromUtf8(names[random.bounded(8)]));
        painter.restore();
    }
    painter.end();
    return toPalette(tile);
}

class TileServer : public QObject {
public:
    explicit TileServer(int zoom, const QByteArray &map)
        : zoom(zoom)
        , map(map)
    {
        connect(&server, &QTcpServer::newConnection, this, &TileServer::accept);
    }

    bool listen(const QHostAddress &address, quint16 port) { return server.listen(address, port); }
    quint16 port() const { return server.serverPort(); }

    void drawAround(double latitude, double longitude)
    {
        const double n = std::pow(2.0, zoom);
        const int cx = int(std::floor((longitude + 180.0) / 360.0 * n));
        const double phi = qDegreesToRadians(latitude);
        const int cy = int(std::floor((1.0 - std::asinh(std::tan(phi)) / M_PI) / 2.0 * n));
        for (int x = cx - marginX; x <= cx + marginX; ++x)
            for (int y = cy - marginY; y <= cy + marginY; ++y)
                tile(zoom, x, y);
    }

    QPair<int, qint64> drawnTiles() const
    {
        qint64 bytes = 0;
        for (const QByteArray &tile : tiles)
            bytes += tile.size();
        return {int(tiles.size()), bytes};
    }

private:
    const QByteArray &tile(int z, int x, int y)
    {
        const int span = 1 << z;
        x = ((x % span) + span) % span;
        const QString key = QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y);
        auto found = tiles.find(key);
        if (found == tiles.end())
            found = tiles.insert(key, png(drawTile(z, x, y)));
        return found.value();
    }

    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void serve(QTcpSocket *socket)
    {
        QByteArray &received = pending[socket];
        received += socket->readAll();
        for (;;) {
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end < 0) {
                if (received.size() > maximumHead)
                    socket->abort();
                return;
            }
            const QByteArray head = received.left(end);
            received.remove(0, end + 4);
            answer(socket, head);
        }
    }

    void answer(QTcpSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        bool close = requestLine.value(2) != "HTTP/1.1";
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("connection:"))
                close = line.toLower().contains("close");
        }

        static const QRegularExpression tilePath(QStringLiteral("^/(\\d+)/(\\d+)/(\\d+)\\.png$"));
        const QRegularExpressionMatch match = tilePath.match(QString::fromLatin1(target));
        QByteArray status = "200 OK", type = "image/png", body, extra;
        if (method != "GET" && method != "HEAD") {
            status = "405 Method Not Allowed";
            type = "text/plain";
        } else if (match.hasMatch() && match.captured(1).toInt() <= 22) {
            const int z = match.captured(1).toInt();
            const int y = match.captured(3).toInt();
            if (y >= (1 << z)) {
                status = "404 Not Found";
                type = "text/plain";
            } else {
                body = tile(z, match.captured(2).toInt(), y);
                ++served;
                // As OpenStreetMap's tile servers answer: a lifetime of
                // days, and validators for revalidation.
                extra = "Cache-Control: max-age=86400\r\nETag: \"" +
                    QByteArray::number(qHash(body), 16) +
                    "\"\r\nLast-Modified: Mon, 21 Dec 2026 00:00:00 GMT\r\n";
            }
        } else if (target == "/count") {
            body = QByteArray::number(served) + "\n";
            type = "text/plain";
        } else if (target.startsWith("/maps/api/staticmap") && !map.isEmpty()) {
            body = map;
        } else {
            status = "404 Not Found";
            type = "text/plain";
        }
        QByteArray response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra +
            (close ? "Connection: close\r\n" : "") + "\r\n";
        if (method != "HEAD")
            response += body;
        socket->write(response);
        if (close) {
            pending.remove(socket);
            socket->disconnectFromHost();
        }
    }

    const int zoom;
    const QByteArray map;
    QTcpServer server;
    QHash<QString, QByteArray> tiles;
    QHash<QTcpSocket *, QByteArray> pending;
    qint64 served = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"listen", "Address and port to listen on.", "ADDRESS:PORT", "127.0.0.1:0"});
    parser.addOption({"zoom", "Zoom level of the maps.", "Z", "12"});
    parser.addOption({"around", "Centre of a map, tiles around it drawn first.", "LAT,LON"});
    parser.addOption({"map", "The answer to every static-map request.", "FILE"});
    parser.addHelpOption();
    parser.process(application);

    QByteArray map;
    if (parser.isSet("map")) {
        QFile file(parser.value("map"));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("bench_tileserver: cannot read %s", qPrintable(parser.value("map")));
        map = file.readAll();
    }
    TileServer server(parser.value("zoom").toInt(), map);
    for (const QString &centre : parser.values("around")) {
        const QStringList parts = centre.split(u',');
        server.drawAround(parts.value(0).toDouble(), parts.value(1).toDouble());
    }
    const auto [count, bytes] = server.drawnTiles();
    if (count > 0)
        std::fprintf(stderr, "bench_tileserver: %d tiles drawn, %.1f KB each on average\n", count,
                     double(bytes) / count / 1000.0);

    const QString listen = parser.value("listen");
    const qsizetype colon = listen.lastIndexOf(u':');
    const QHostAddress address(listen.left(colon));
    if (address.isNull() || !address.isLoopback() ||
        !server.listen(address, quint16(listen.mid(colon + 1).toUInt())))
        qFatal("bench_tileserver: cannot listen on %s (loopback only)", qPrintable(listen));
    std::printf("listening on %s:%u\n", qPrintable(address.toString()), server.port());
    std::fflush(stdout);
    return application.exec();
}
