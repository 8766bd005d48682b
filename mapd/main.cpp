// meridane-mapd: answers the Google Static Maps query of the window program
// with maps drawn from raster tiles.
#include "base/metrics.h"
#include "http/mapserver.h"
#include "http/socketactivation.h"
#include "places/gazetteer.h"
#include "places/geocoder.h"
#include "places/placeextract.h"
#include "render/icons.h"
#include "render/mapdrawing.h"
#include "render/maprenderer.h"
#include "tiles/httptiles.h"
#include "tiles/mbtiles.h"
#include "tiles/tilecache.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMap>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#    include <csignal>
#    include <sys/resource.h>
#    include <sys/socket.h>
#    include <unistd.h>
#    include <QSocketNotifier>
#endif

namespace {

#ifdef Q_OS_UNIX
// SIGTERM (how systemd and kill stop a service) and SIGINT stop the service
// gracefully instead of ending the process: the requests it has accepted are
// answered, then the event loop ends, its destructors run, and in the
// sanitizer build LeakSanitizer checks it. The handler only writes a byte,
// which is all a handler may safely do.
int signalSockets[2] = {-1, -1};

void stopOnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[1], &byte, 1);
}

void stopOnStopSignals(MapServer *server)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, server);
    QObject::connect(notifier, &QSocketNotifier::activated, server, &MapServer::stop);
    struct sigaction action = {};
    action.sa_handler = stopOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
#endif

// The service's port when --listen does not name one: unassigned by IANA,
// and on a keypad it spells "MAPD" without the M.
constexpr quint16 defaultPort = 7273;

// --max-zoom: the deepest zoom any tile server has.
constexpr int maxTileServerZoom = 22;

// --idle-exit: a day; anything longer is a service that should not end.
constexpr int maxIdleExitSeconds = 24 * 60 * 60;

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
};

// "127.0.0.1:7273", "[::1]:7273", "0.0.0.0:0".
std::optional<ListenAddress> parseListenAddress(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):(\\d{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QString host = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    QHostAddress address;
    const uint port = match.captured(3).toUInt();
    if (!address.setAddress(host) || port > 65535)
        return std::nullopt;
    if ((address.protocol() == QAbstractSocket::IPv6Protocol) == match.captured(1).isEmpty())
        return std::nullopt; // IPv6 goes in brackets, IPv4 without
    return ListenAddress{address, quint16(port)};
}

// The tiles without --tiles: OpenStreetMap's standard tile server, whose
// usage policy the HTTP tile source follows.
const QString defaultTiles = QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
// The credit of OpenStreetMap's own tile server, whose data's licence asks
// for it. Another server's tiles may draw other data, or OpenStreetMap's in
// a style whose authors want credit too: only its operator knows, and
// --attribution or MERIDANE_ATTRIBUTION says.
const QString openStreetMapAttribution = QStringLiteral("© OpenStreetMap contributors");

bool isOpenStreetMapTileServer(const QString &urlTemplate)
{
    const QString host = QUrl(QString(urlTemplate)
                                  .replace(QLatin1String("{z}"), QLatin1String("0"))
                                  .replace(QLatin1String("{x}"), QLatin1String("0"))
                                  .replace(QLatin1String("{y}"), QLatin1String("0")))
                             .host()
                             .toLower();
    return host == QLatin1String("tile.openstreetmap.org") ||
        host.endsWith(QLatin1String(".tile.openstreetmap.org"));
}

// The map types that may have tiles of their own (`--tiles NAME=SOURCE`).
const QStringList mapTypes = {QStringLiteral("roadmap"), QStringLiteral("terrain"),
                              QStringLiteral("satellite"), QStringLiteral("hybrid"),
                              QStringLiteral("mobile")};

// "satellite=SOURCE" as the map type and the rest; the type is empty for a
// plain value. Only a known type before the "=" counts: URL templates may
// hold "=" themselves.
std::pair<QString, QString> splitTyped(const QString &value)
{
    const qsizetype equals = value.indexOf(u'=');
    if (equals > 0 && mapTypes.contains(value.left(equals)))
        return {value.left(equals), value.mid(equals + 1)};
    return {QString(), value};
}

// "ftp://...", say: a URL, but of no scheme that tiles come by.
bool hasScheme(const QString &value)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(value).hasMatch();
}

// The word before "=" of a value that looks like NAME=SOURCE with a NAME that
// is no map type ("satelite=..."), unless the whole value names a file; empty
// otherwise.
QString misspeltType(const QString &value)
{
    static const QRegularExpression typed(QStringLiteral("^([A-Za-z]+)="));
    const QRegularExpressionMatch match = typed.match(value);
    if (!match.hasMatch() || QFileInfo::exists(value))
        return {};
    return match.captured(1);
}

// The tiles of the service: the default source and those of map types, the
// tile servers' among them sharing one fetcher, and so one disk cache and
// one limit of requests per host.
class TileSources {
public:
    TileSources(const QString &cacheDirectory, int maxHttpZoom)
        : cacheDirectory(cacheDirectory)
        , maxHttpZoom(maxHttpZoom)
    {
    }

    // A tile server by its URL template, or an MBTiles file; null and the
    // reason in *error otherwise.
    TileCache *open(const QString &option, const QString &source, QString *error)
    {
        std::unique_ptr<TileSource> tiles;
        bool overHttp = false;
        if (source.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            source.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
            if (!HttpTileSource::isUrlTemplate(source)) {
                *error = QStringLiteral("%1 %2: not a tile URL template with {z}, {x} and {y}, "
                                        "such as %3")
                             .arg(option, source, defaultTiles);
                return nullptr;
            }
            if (!fetcher) {
                // The disk cache is what spares the tile server: without one
                // that can be written, every map would fetch its tiles again.
                if (cacheDirectory.isEmpty()) {
                    *error = QStringLiteral("no cache folder for the tiles: give --cache DIR");
                    return nullptr;
                }
                if (!QDir().mkpath(cacheDirectory) || !QFileInfo(cacheDirectory).isWritable()) {
                    *error = QStringLiteral("--cache %1: cannot create or write that folder")
                                 .arg(cacheDirectory);
                    return nullptr;
                }
                fetcher = std::make_unique<TileFetcher>(cacheDirectory);
            }
            tiles = std::make_unique<HttpTileSource>(
                source, isOpenStreetMapTileServer(source) ? openStreetMapAttribution : QString(),
                fetcher.get(), maxHttpZoom);
            overHttp = true;
        } else if (hasScheme(source)) {
            *error = QStringLiteral("%1 %2: a tile server's URL template starts with http:// or "
                                    "https://, such as %3")
                         .arg(option, source, defaultTiles);
            return nullptr;
        } else if (const QString type = misspeltType(source); !type.isEmpty()) {
            *error = QStringLiteral("%1 %2: %3 is not a map type; NAME= is one of %4")
                         .arg(option, source, type, mapTypes.join(QLatin1String(", ")));
            return nullptr;
        } else {
            tiles = MBTilesSource::open(source, error);
            if (!tiles) {
                *error = option + u' ' + *error;
                return nullptr;
            }
        }
        // Tiles from a server keep their decoded copies in the fetcher, where
        // they age with the disk cache; a second copy here would never expire.
        auto cache =
            std::make_unique<TileCache>(tiles.get(), overHttp ? 0 : TileCache::defaultCapacity);
        TileCache *opened = cache.get();
        sources.push_back(std::move(tiles));
        caches.push_back(std::move(cache));
        return opened;
    }

private:
    QString cacheDirectory;
    int maxHttpZoom;
    // Declared first, so that it goes after the sources that use it.
    std::unique_ptr<TileFetcher> fetcher;
    std::vector<std::unique_ptr<TileSource>> sources;
    std::vector<std::unique_ptr<TileCache>> caches;
};

// Every address the service listens on, each announced on standard output
// as soon as it listens, for the scripts and tests that start it. Sockets
// that systemd handed over take the place of the addresses.
bool startListening(MapServer &server, const QStringList &addresses,
                    const QList<qintptr> &inherited, QString *error)
{
    for (const qintptr descriptor : inherited) {
        if (!server.listenOnDescriptor(descriptor, error))
            return false;
    }
    QList<ListenAddress> parsed;
    for (const QString &text : addresses) {
        const std::optional<ListenAddress> address = parseListenAddress(text);
        if (!address) {
            *error = QStringLiteral("--listen %1: not ADDRESS:PORT, a numeric address and a "
                                    "port, such as 127.0.0.1:%2 or [::1]:%2 (IPv6 in brackets); "
                                    "host names are not taken")
                         .arg(text, QString::number(defaultPort));
            return false;
        }
        parsed.append(*address);
    }
    const bool defaults = parsed.isEmpty() && inherited.isEmpty();
    if (!inherited.isEmpty())
        parsed.clear();
    else if (defaults)
        parsed = {{QHostAddress(QHostAddress::LocalHost), defaultPort},
                  {QHostAddress(QHostAddress::LocalHostIPv6), defaultPort}};

    for (const ListenAddress &address : parsed) {
        QString reason;
        if (!server.listen(address.address, address.port, &reason)) {
            // A system without IPv6 still gets the service on 127.0.0.1.
            if (defaults && address.address.protocol() == QAbstractSocket::IPv6Protocol &&
                !server.addresses().isEmpty()) {
                std::fprintf(stderr, "meridane-mapd: not listening on [::1]:%u: %s\n",
                             unsigned(address.port), qPrintable(reason));
                continue;
            }
            const QString host = address.address.protocol() == QAbstractSocket::IPv6Protocol
                ? u'[' + address.address.toString() + u']'
                : address.address.toString();
            *error = QStringLiteral("cannot listen on %1:%2: %3")
                         .arg(host, QString::number(address.port), reason);
            return false;
        }
    }
    for (const QString &address : server.addresses())
        std::printf("listening on %s\n", qPrintable(address));
    std::fflush(stdout);
    return true;
}

// Descriptors kept for the listeners, the tile file, the tile servers'
// connections and Qt's own, beside the clients' connections.
constexpr int reservedDescriptors = 128;

// Raises the soft limit on descriptors to the hard one, as a server that
// expects many clients does (systemd's default soft limit is 1024, its hard
// one far higher), and returns the connection cap that fits under it.
int connectionsThatFit(int wanted)
{
#ifdef Q_OS_UNIX
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur != RLIM_INFINITY)
            return int(qBound<rlim_t>(
                1, limit.rlim_cur > reservedDescriptors ? limit.rlim_cur - reservedDescriptors : 1,
                rlim_t(wanted)));
    }
#endif
    return wanted;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "meridane-mapd: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Text is drawn through Qt GUI's font database, which needs a platform:
    // the offscreen one needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own event dispatcher rather than GLib's: each socket that starts
    // or stops being watched costs GLib's a write to wake its loop, and a
    // service accepting thousands of connections a second spends a tenth of
    // its loop's time on those.
    qputenv("QT_NO_GLIB", "1");
    // Before anything opens a descriptor of its own, so that one systemd did
    // not hand over cannot pass for a socket.
    const auto inherited = SocketActivation::takeListeningSockets();
    if (const QString *why = std::get_if<QString>(&inherited))
        return fail(*why);
    // Qt GUI looks for a Wayland socket in the session's runtime folder even
    // on the offscreen platform, and warns when there is no session, as
    // under systemd, cron or a container. The service needs none: that one
    // warning is dropped while the application starts, and nothing else.
    QtMessageHandler previousHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (type == QtWarningMsg &&
                message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
                return;
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        });
    QGuiApplication application(argc, argv);
    qInstallMessageHandler(previousHandler);
    QCoreApplication::setApplicationName(QStringLiteral("meridane-mapd"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MERIDANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Answers the Google Static Maps query with maps drawn from raster tiles."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Listen on ADDRESS:PORT (repeatable; IPv6 in brackets; port 0 picks a "
                       "free one). Default: 127.0.0.1:%1 and [::1]:%1.")
            .arg(defaultPort),
        QStringLiteral("ADDRESS:PORT"));
    const QCommandLineOption tiles(
        QStringLiteral("tiles"),
        QStringLiteral("The tiles: an http(s) URL template with {z}, {x} and {y}, or an MBTiles "
                       "file. Default: $MERIDANE_TILES, else %1. As NAME=SOURCE (repeatable; "
                       "NAME one of %2), the tiles of that map type.")
            .arg(defaultTiles, mapTypes.join(QLatin1String(", "))),
        QStringLiteral("SOURCE"));
    const QCommandLineOption attribution(
        QStringLiteral("attribution"),
        QStringLiteral("The text at the map's bottom right, instead of the tile source's; as "
                       "NAME=TEXT, for that map type's tiles."),
        QStringLiteral("TEXT"));
    const QCommandLineOption maxZoomOption(
        QStringLiteral("max-zoom"),
        QStringLiteral("The deepest zoom the tile servers have (default %1); maps deeper than "
                       "that are drawn from its tiles enlarged.")
            .arg(HttpTileSource::defaultMaxZoom),
        QStringLiteral("N"));
    const QCommandLineOption iconsOption(
        QStringLiteral("icons"),
        QStringLiteral("The folder of the marker icons that markers=icon:URL may name, by the "
                       "URL's last path segment. The service never fetches an icon's URL."),
        QStringLiteral("DIR"));
    parser.addOptions({maxZoomOption, iconsOption});
    const QCommandLineOption cache(
        QStringLiteral("cache"),
        QStringLiteral("The folder for tiles fetched over HTTP. Default: %1.")
            .arg(HttpTileSource::defaultCacheDirectory()),
        QStringLiteral("DIR"));
    parser.addOptions({listen, tiles, attribution, cache});
    const QCommandLineOption idleExit(
        QStringLiteral("idle-exit"),
        QStringLiteral("End once no client has come for SECONDS and no connection is open."),
        QStringLiteral("SECONDS"));
    parser.addOption(idleExit);
    const QCommandLineOption accessLogOption(
        QStringLiteral("access-log"),
        QStringLiteral("Write a line per request, in the Common Log Format without the client's "
                       "address, to FILE (- for standard error). The query holds the user's "
                       "position."),
        QStringLiteral("FILE"));
    parser.addOption(accessLogOption);
    const QCommandLineOption placesOption(
        QStringLiteral("places"),
        QStringLiteral("The folder of the index of place names that a vector tile file is "
                       "searched by. Default: the cache folder's path and \"-places\"."),
        QStringLiteral("DIR"));
    const QCommandLineOption makeIndexOption(
        QStringLiteral("make-index"),
        QStringLiteral("Make the place index of the vector MBTiles FILE in the places folder, "
                       "then end, rather than serve."),
        QStringLiteral("FILE"));
    const QCommandLineOption geocoderOption(
        QStringLiteral("geocoder"),
        QStringLiteral("Ask the Nominatim-compatible search API at URL (such as "
                       "https://nominatim.example/search) for the place names that the place "
                       "index lacks, once a second at most. Sends those names to that host; "
                       "off by default."),
        QStringLiteral("URL"));
    parser.addOptions({placesOption, makeIndexOption, geocoderOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1; see --help")
                        .arg(parser.positionalArguments().first()));

    int idleSeconds = 0;
    if (parser.isSet(idleExit)) {
        bool numeric = false;
        idleSeconds = parser.value(idleExit).toInt(&numeric);
        if (!numeric || idleSeconds < 1 || idleSeconds > maxIdleExitSeconds)
            return fail(QStringLiteral("--idle-exit %1: not a number of seconds from 1 to %2")
                            .arg(parser.value(idleExit).left(40))
                            .arg(maxIdleExitSeconds));
    }

    QString tilesSource = qEnvironmentVariable("MERIDANE_TILES");
    // Where the setting came from, for the message that says it is wrong.
    QString tilesSetting = QStringLiteral("MERIDANE_TILES");
    QMap<QString, QString> typedTiles;
    for (const QString &value : parser.values(tiles)) {
        const auto [type, source] = splitTyped(value);
        if (type.isEmpty()) {
            tilesSource = source;
            tilesSetting = QStringLiteral("--tiles");
        } else {
            typedTiles.insert(type, source);
        }
    }
    if (tilesSource.isEmpty())
        tilesSource = defaultTiles;
    QString defaultAttribution;
    QMap<QString, QString> typedAttribution;
    // MERIDANE_ATTRIBUTION as the first --attribution, so that the options
    // win, as --tiles wins over MERIDANE_TILES.
    QStringList attributions = parser.values(attribution);
    if (const QString variable = qEnvironmentVariable("MERIDANE_ATTRIBUTION"); !variable.isEmpty())
        attributions.prepend(variable);
    for (const QString &value : std::as_const(attributions)) {
        const auto [type, text] = splitTyped(value);
        if (type.isEmpty())
            defaultAttribution = text;
        else
            typedAttribution.insert(type, text);
    }
    int maxHttpZoom = HttpTileSource::defaultMaxZoom;
    if (parser.isSet(maxZoomOption)) {
        bool numeric = false;
        maxHttpZoom = parser.value(maxZoomOption).toInt(&numeric);
        if (!numeric || maxHttpZoom < 0 || maxHttpZoom > maxTileServerZoom)
            return fail(QStringLiteral("--max-zoom %1: not a zoom from 0 to %2")
                            .arg(parser.value(maxZoomOption).left(40))
                            .arg(maxTileServerZoom));
    }
    const QString cacheDirectory =
        parser.isSet(cache) ? parser.value(cache) : HttpTileSource::defaultCacheDirectory();
    const QString placesDirectory = parser.isSet(placesOption)
        ? parser.value(placesOption)
        : Gazetteer::folderBeside(cacheDirectory);
    if (parser.isSet(makeIndexOption)) {
        const QString file = parser.value(makeIndexOption);
        if (!isVectorTiles(file))
            return fail(
                QStringLiteral("--make-index %1: not an MBTiles file of vector tiles").arg(file));
        if (placesDirectory.isEmpty())
            return fail(QStringLiteral("no folder for the place index: give --places DIR"));
        QString why;
        if (!Gazetteer::make(
                file, Gazetteer::indexPath(placesDirectory, file),
                [](const QString &line) {
                    std::fprintf(stderr, "meridane-mapd: %s\n", qPrintable(line));
                },
                &why))
            return fail(QStringLiteral("--make-index %1: %2").arg(file, why));
        return 0;
    }

    std::function<void(const QByteArray &)> accessLog;
    std::unique_ptr<QFile> accessLogFile;
    if (parser.isSet(accessLogOption)) {
        const QString target = parser.value(accessLogOption);
        accessLogFile = std::make_unique<QFile>();
        const bool opened = target == QLatin1String("-")
            ? accessLogFile->open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered)
            : (accessLogFile->setFileName(target),
               accessLogFile->open(QIODevice::WriteOnly | QIODevice::Append));
        if (!opened)
            return fail(QStringLiteral("--access-log %1: cannot write that file").arg(target));
        accessLog = [file = accessLogFile.get()](const QByteArray &line) {
            file->write(line + '\n');
            file->flush();
        };
    }

    QString error;
    TileSources sources(cacheDirectory, maxHttpZoom);
    TileCache *defaultTiles = sources.open(tilesSetting, tilesSource, &error);
    QMap<QString, TileCache *> typeTiles;
    for (auto it = typedTiles.cbegin(); defaultTiles && it != typedTiles.cend(); ++it) {
        TileCache *opened = sources.open(QStringLiteral("--tiles %1=").arg(it.key()).chopped(1),
                                         it.value(), &error);
        if (!opened) {
            defaultTiles = nullptr;
            break;
        }
        typeTiles.insert(it.key(), opened);
    }
    std::unique_ptr<IconSet> icons;
    if (defaultTiles && parser.isSet(iconsOption)) {
        const QString folder = parser.value(iconsOption);
        if (!QFileInfo(folder).isDir()) {
            error = QStringLiteral("--icons %1: not a folder").arg(folder);
            defaultTiles = nullptr;
        } else {
            icons = std::make_unique<IconSet>(folder);
            for (const QString &skipped : icons->skipped())
                std::fprintf(stderr, "meridane-mapd: --icons: %s\n", qPrintable(skipped));
        }
    }
    const bool activated = !std::get<QList<qintptr>>(inherited).isEmpty();
    if (!defaultTiles) {
        // Run by hand, a wrong setting ends the service at once. Started on
        // demand, it would end at every request, and systemd would soon stop
        // starting it for everyone: it says why once, in the journal, and
        // stays up to answer each request with a 503 until it idles out.
        if (!activated)
            return fail(error);
        std::fprintf(stderr,
                     "meridane-mapd: %s; every request gets a 503 until this is mended "
                     "and the service restarted\n",
                     qPrintable(error));
    }

    // Names are searched in the tiles a map is drawn from, where they are
    // vector tiles: each such file has an index of its own.
    Gazetteers gazetteers(placesDirectory);
    // Before the renderer, so that it outlives the renderer's pool, whose
    // preparations may be in a lookup while the service stops.
    std::unique_ptr<Geocoder> geocoder;
    std::unique_ptr<MapRenderer> renderer;
    if (defaultTiles) {
        renderer = std::make_unique<MapRenderer>(defaultTiles,
                                                 defaultAttribution.isEmpty()
                                                     ? defaultTiles->source()->attribution()
                                                     : defaultAttribution);
        renderer->setPlaces(gazetteers.of(tilesSource));
        for (auto it = typeTiles.cbegin(); it != typeTiles.cend(); ++it) {
            renderer->setMapType(
                it.key(), it.value(),
                typedAttribution.value(it.key(), it.value()->source()->attribution()),
                gazetteers.of(typedTiles.value(it.key())));
        }
        renderer->setIcons(icons.get());
    }
    if (parser.isSet(geocoderOption)) {
        const QUrl url(parser.value(geocoderOption), QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
            url.host().isEmpty())
            return fail(QStringLiteral("--geocoder %1: not an http(s) URL")
                            .arg(parser.value(geocoderOption).left(80)));
        geocoder = std::make_unique<Geocoder>(url, HttpTileSource::userAgent());
        if (renderer)
            renderer->setGeocoder(geocoder.get());
    }
    ServerLimits limits;
    limits.maxConnections = connectionsThatFit(limits.maxConnections);
    MapServer server(renderer.get(), limits);
    server.setMisconfigured(!renderer);
    server.setAccessLog(accessLog);
    Metrics::instance().setGauges(
        [&server] { return server.openConnections(); },
        [&renderer] { return renderer ? renderer->pixelsInFlight() : 0; });
    if (!startListening(server, parser.values(listen), std::get<QList<qintptr>>(inherited), &error))
        return fail(error);
    QStringList described;
    QStringList uncredited;
    if (renderer) {
        described.append(tilesSource);
        if (renderer->attribution().isEmpty())
            uncredited.append(tilesSource);
        for (auto it = typedTiles.cbegin(); it != typedTiles.cend(); ++it) {
            described.append(it.key() + u'=' + it.value());
            if (typedAttribution.value(it.key(), typeTiles.value(it.key())->source()->attribution())
                    .isEmpty())
                uncredited.append(it.key() + u'=' + it.value());
        }
    }
    const QString credit = uncredited.isEmpty()
        ? QString()
        : QStringLiteral("; no attribution for %1, and most tile servers require one: give "
                         "--attribution or MERIDANE_ATTRIBUTION")
              .arg(uncredited.join(QLatin1String(", ")));
    std::fprintf(stderr, "meridane-mapd %s started: tiles from %s%s\n", MERIDANE_VERSION,
                 renderer ? qPrintable(described.join(QLatin1String(", ")))
                          : "nowhere (misconfigured)",
                 qPrintable(credit));
    std::unique_ptr<IdleExit> idle;
    if (idleSeconds > 0) {
        idle = std::make_unique<IdleExit>(&server, std::chrono::seconds(idleSeconds));
        QObject::connect(idle.get(), &IdleExit::idle, &server, &MapServer::stop);
        idle->setBusy([&gazetteers] { return gazetteers.making(); });
    }
    QObject::connect(&server, &MapServer::stopped, &application, &QCoreApplication::quit);
    gazetteers.start();
#ifdef Q_OS_UNIX
    stopOnStopSignals(&server);
#endif
    const int status = application.exec();
    // The encoders' threads of Qt's global pool end here, with the rest of
    // the service, rather than during the static teardown after main.
    QThreadPool::globalInstance()->waitForDone();
    std::fprintf(stderr, "meridane-mapd stopped; requests answered: %llu\n",
                 static_cast<unsigned long long>(server.requestsAnswered()));
    return status;
}
