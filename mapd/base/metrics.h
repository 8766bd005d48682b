#pragma once

#include <QByteArray>
#include <QMap>
#include <QMutex>

#include <array>
#include <functional>

// Where a tile that a map asked for came from.
enum class TileOutcome { Memory, Disk, Fetched, Failed };

// Why the service closed a client's connection before the client did, where
// the reason is the service's own rule rather than the client's doing.
enum class ClosedFor {
    Unsent, // its answers held the most unsent bytes when their bound was passed
    Stalled, // it read nothing of its answer for the idle time
    Evicted, // it made room at the connection cap: idle, or its request too slow
    Refused, // it came past the cap and got a 503 (or nothing, when many did)
};

// What the service has done since it started, for Prometheus to scrape at
// /metrics. Only counts and durations: no query, position or client address
// is kept, since a query holds its user's position.
class Metrics {
public:
    // One set for the process, as Prometheus' own client libraries keep:
    // the tile sources, the renderer and the front count into it from
    // wherever they run, drawing threads included.
    static Metrics &instance();

    void countRequest(int status);
    void observeRender(double seconds);
    void countTile(TileOutcome outcome);
    void countClosed(ClosedFor reason);
    void observeTileFetch(double seconds);
    // Gauges are read when scraped.
    void setGauges(std::function<qint64()> connections, std::function<qint64()> pixelsInFlight);

    // The text exposition format, version 0.0.4.
    QByteArray exposition() const;

    // Tests start each case from nothing.
    void reset();

private:
    struct Histogram {
        static constexpr std::array<double, 12> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1,    2.5,   5,    10,  30};
        std::array<quint64, bounds.size()> buckets = {};
        quint64 count = 0;
        double sum = 0;
        void observe(double seconds);
        void write(QByteArray &out, const char *name) const;
    };

    mutable QMutex mutex;
    QMap<int, quint64> requests;
    std::array<quint64, 4> tiles = {};
    std::array<quint64, 4> closed = {};
    Histogram render;
    Histogram tileFetch;
    std::function<qint64()> connections;
    std::function<qint64()> pixelsInFlight;
};
