#pragma once

#include "mapdrawing.h"

#include <QObject>
#include <QQueue>
#include <QThreadPool>

#include <functional>
#include <memory>

class TileCache;

// Fetches, draws and encodes maps: tiles through the cache, drawing and
// encoding on a pool of threads, the answer back on the caller's thread.
class MapRenderer : public QObject {
    Q_OBJECT

public:
    // Pixels of the maps being drawn or waiting for their tiles at once. It
    // bounds the memory of many large maps together: 32 million pixels are
    // 128 MiB of images, with about as much again in the tiles they hold;
    // one map of the largest size (4096 x 4096 at scale 2) fits.
    static constexpr qint64 defaultPixelBudget = qint64(32) * 1024 * 1024;

    struct Result {
        QByteArray image; // encoded; empty when no tile at all could be had
        int tilesDrawn = 0;
    };
    using Done = std::function<void(const Result &result)>;

    explicit MapRenderer(TileCache *tiles, const QString &attribution,
                         qint64 pixelBudget = defaultPixelBudget, QObject *parent = nullptr);
    ~MapRenderer() override;

    // Calls done once, later, unless context is destroyed first.
    void render(const MapQuery &query, QObject *context, Done done);

    qint64 pixelsInFlight() const { return inFlight; }
    qint64 mostPixelsInFlight() const { return peakInFlight; }
    QString attribution() const { return mapAttribution; }

private:
    struct Job;
    void start(const std::shared_ptr<Job> &job);
    void tilesArrived(const std::shared_ptr<Job> &job, const QList<TileId> &ids,
                      const QList<QImage> &images);
    void draw(const std::shared_ptr<Job> &job);
    void finish(const std::shared_ptr<Job> &job, const Result &result);

    TileCache *tiles;
    QString mapAttribution;
    qint64 pixelBudget;
    qint64 inFlight = 0;
    qint64 peakInFlight = 0;
    QQueue<std::shared_ptr<Job>> waiting;
    QThreadPool pool;
};
