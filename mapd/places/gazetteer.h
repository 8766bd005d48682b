#pragma once

#include "places/placeresolver.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class PlaceIndex;

// The service's place names: the index of its vector tile file, opened
// where it fits the file and made again (on a thread of its own, in the
// background) where it is missing or the file has changed since.
class Gazetteer : public QObject {
    Q_OBJECT

public:
    // A service whose tiles hold no names (raster tiles).
    explicit Gazetteer(QObject *parent = nullptr);
    // The names of that vector MBTiles file, their index in folder.
    Gazetteer(const QString &tilesFile, const QString &folder, QObject *parent = nullptr);
    // Stops a making under way, at its next tile.
    ~Gazetteer() override;

    // The folder of the indexes beside the tile cache's: not inside it, so
    // that the cache's bound neither counts nor evicts them.
    static QString folderBeside(const QString &cacheDirectory);
    // The index of a tile file in the folder: one per file, by its path.
    static QString indexPath(const QString &folder, const QString &tilesFile);
    // Makes the index of the tile file at indexPath, here and now; each
    // line of progress to log. For --make-index, and for the thread.
    static bool make(const QString &tilesFile, const QString &indexPath,
                     const std::function<void(const QString &line)> &log, QString *error,
                     const std::atomic<bool> *stop = nullptr);

    // Opens the index, or begins making it. Emits ready() once it can be
    // searched (at once where it fitted the file).
    void start();

    struct Snapshot {
        std::shared_ptr<const PlaceIndex> index;
        PlaceNames state = PlaceNames::NoVectorSource;
    };
    // For the pool's lookups, from any thread: the index stays open while
    // they use it.
    Snapshot snapshot() const
    {
        QMutexLocker locked(&mutex);
        return {index, state};
    }
    bool making() const { return snapshot().state == PlaceNames::Making; }

signals:
    void ready();

private:
    void made(bool ok, const QString &error);
    void become(PlaceNames state, std::shared_ptr<const PlaceIndex> index);

    QString tilesFile;
    QString path;
    // Written on this object's thread, read from the pool's.
    mutable QMutex mutex;
    std::shared_ptr<const PlaceIndex> index;
    PlaceNames state = PlaceNames::NoVectorSource;
    QThread *maker = nullptr;
    std::atomic<bool> stopping{false};
};

// The gazetteers of the service's tile sources: one for each MBTiles file
// of vector tiles, its index in the folder (Gazetteer::indexPath), shared
// by the map types drawn from that file; and one without names for every
// other source.
class Gazetteers {
public:
    // No folder: no source has names.
    explicit Gazetteers(const QString &folder);

    // The gazetteer of the source (--tiles' value: a file or a URL
    // template); it lives as long as this.
    const Gazetteer *of(const QString &source);
    // Starts each: opens its index, or begins making it.
    void start();
    // Whether any index is being made, for the idle exit.
    bool making() const;

private:
    QString folder;
    Gazetteer none;
    // By the file's absolute path.
    std::map<QString, std::unique_ptr<Gazetteer>> byFile;
};
