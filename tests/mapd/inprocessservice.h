#pragma once

#include "http/mapserver.h"
#include "mapdtestsupport.h"
#include "render/maprenderer.h"
#include "tiles/tilecache.h"

#include <QByteArray>
#include <QNetworkAccessManager>

class Gazetteer;

// The service in the test's own process: colour-coded tiles (FakeTileSource,
// whose fetches a test may hold, count or leave without tiles), the memory
// cache, the renderer and the server on an ephemeral port of 127.0.0.1. Each
// part is public, so that a test drives and watches the one it is about.
struct InProcessService {
    // The server's limits, the renderer's budget of pixels in flight and
    // the memory cache's bytes (0: no tile kept, each map drawn from the
    // source's tiles).
    explicit InProcessService(const ServerLimits &limits = {},
                              qint64 pixelBudget = MapRenderer::defaultPixelBudget,
                              qint64 cacheBytes = TileCache::defaultCapacity);
    // The same with the defaults, its place names from the gazetteer given
    // (null: none), as the service is wired with a vector source.
    explicit InProcessService(const Gazetteer *places);

    // The answer to GET /maps/api/staticmap?query through Qt's own client;
    // no answer within 20 s ends the test.
    struct Answer {
        int status = 0;
        QByteArray body;
        QByteArray warnings; // Qt joins repeated fields with ", "
        QByteArray cacheControl;
    };
    Answer get(const QByteArray &query) { return get(&network, port, query); }
    // The same of any service on that loopback port, the program's own too.
    static Answer get(QNetworkAccessManager *network, quint16 port, const QByteArray &query);

    FakeTileSource source;
    TileCache cache;
    MapRenderer renderer;
    MapServer server;
    QNetworkAccessManager network;
    quint16 port = 0;
};
