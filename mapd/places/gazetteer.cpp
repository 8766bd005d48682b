/*
 * Keeps an index of place names for each vector tile file and makes it in the background when the
 * one on disk does not fit. start() compares the signature stored in the index with the tile
 * file's: a match is opened at once, anything else sends make() to a low-priority thread. That
 * thread hands its outcome to made() through the object's event loop. Both paths publish through
 * become(), which the mutex guards. Gazetteers holds one Gazetteer per tile file, and of() has to
 * name a file before start() can reach it.
 */
#include "places/gazetteer.h"

#include "places/placeextract.h"
#include "places/placeindex.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace {

// Called from the maker thread as well as from the object's own, so each line goes out in a single
// call.
void logLine(const QString &line)
{
    std::fprintf(stderr, "meridane-mapd: %s\n", qPrintable(line));
}

} // namespace

Gazetteer::Gazetteer(QObject *parent)
    : QObject(parent)
{
}

Gazetteer::Gazetteer(const QString &tilesFile, const QString &folder, QObject *parent)
    : QObject(parent)
    , tilesFile(tilesFile)
    , path(indexPath(folder, tilesFile))
    , state(PlaceNames::Making)
{
}

Gazetteer::~Gazetteer()
{
    // The maker thread uses this object's paths and stop flag, so it must end before they go. It
    // sees the flag at its next progress call, which bounds the wait.
    if (maker) {
        stopping = true;
        maker->wait();
        delete maker;
    }
}

QString Gazetteer::folderBeside(const QString &cacheDirectory)
{
    if (cacheDirectory.isEmpty())
        return {};
    // The cleaned path has no trailing slash, so /var/cache/maps/ gives /var/cache/maps-places, a
    // sibling and not a folder inside the cache.
    return QDir::cleanPath(QDir(cacheDirectory).absolutePath()) + QLatin1String("-places");
}

QString Gazetteer::indexPath(const QString &folder, const QString &tilesFile)
{
    // One index per tile file, by its absolute path: the file's name alone
    // would mix up two region.mbtiles of two folders.
    const QByteArray key = QCryptographicHash::hash(
        QFileInfo(tilesFile).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
    return QDir(folder).filePath(QFileInfo(tilesFile).completeBaseName() + u'-' +
                                 QString::fromLatin1(key.toHex().left(16)) +
                                 QLatin1String(".places.sqlite"));
}

bool Gazetteer::make(const QString &tilesFile, const QString &indexPath,
                     const std::function<void(const QString &line)> &log, QString *error,
                     const std::atomic<bool> *stop)
{
    // Taken before the tiles are read: if the file changes meanwhile, the index carries the old
    // signature and a later start() makes it again.
    const std::optional<TilesSignature> signature = tilesSignature(tilesFile, error);
    if (!signature)
        return false;
    if (!QDir().mkpath(QFileInfo(indexPath).absolutePath())) {
        *error = QStringLiteral("%1: cannot create that folder")
                     .arg(QFileInfo(indexPath).absolutePath());
        return false;
    }
    std::unique_ptr<PlaceIndexWriter> writer = PlaceIndexWriter::create(indexPath, error);
    if (!writer)
        return false;
    QElapsedTimer clock;
    clock.start();
    log(QStringLiteral("place index of %1: making it in %2").arg(tilesFile, indexPath));
    // One line per tenth of the tiles where there are many: a country's
    // index takes minutes.
    int tenthsLogged = 0;
    const auto progress = [&](qint64 done, qint64 total) {
        // With 250 tiles, 50 done gives 2 and logs 20 %. A total of 0 counts as finished, which
        // avoids dividing by it, and the last tenth is left to the closing line.
        const int tenths = total > 0 ? int(done * 10 / total) : 10;
        if (total >= 100 && tenths > tenthsLogged && tenths < 10) {
            tenthsLogged = tenths;
            log(QStringLiteral("place index of %1: %2 % of %3 tiles read")
                    .arg(tilesFile)
                    .arg(tenths * 10)
                    .arg(total));
        }
        return !(stop && *stop);
    };
    if (!indexVectorTiles(tilesFile, writer.get(), progress, error))
        return false;
    if (writer->full())
        log(QStringLiteral("place index of %1: full at %2 names; the rest are not found")
                .arg(tilesFile)
                .arg(writer->names()));
    const qint64 names = writer->names();
    if (!writer->finish(*signature, error))
        return false;
    log(QStringLiteral("place index of %1: %2 names in %3 s, %4 MiB")
            .arg(tilesFile)
            .arg(names)
            .arg(double(clock.elapsed()) / 1000, 0, 'f', 1)
            .arg(double(QFileInfo(indexPath).size()) / (1024 * 1024), 0, 'f', 1));
    return true;
}

void Gazetteer::start()
{
    // Without a tile file there is nothing to index, and a second call while the maker runs must
    // not start another on the same path.
    if (tilesFile.isEmpty() || maker)
        return;
    QString error;
    const std::optional<TilesSignature> signature = tilesSignature(tilesFile, &error);
    if (signature && QFileInfo::exists(path)) {
        std::unique_ptr<PlaceIndex> opened = PlaceIndex::open(path, &error);
        if (opened && opened->signature() == *signature) {
            logLine(
                QStringLiteral("place index of %1: %2 names").arg(tilesFile).arg(opened->names()));
            become(PlaceNames::Ready, std::move(opened));
            emit ready();
            return;
        }
        logLine(QStringLiteral("place index of %1: made from another version of the file; making "
                               "it again")
                    .arg(tilesFile));
    }
    become(PlaceNames::Making, nullptr);
    maker = QThread::create([this] {
        QString why;
        const bool ok = make(tilesFile, path, logLine, &why, &stopping);
        // Queued with this as context, so made() runs on the object's thread, and a call still
        // pending when the object is destroyed is dropped.
        QMetaObject::invokeMethod(
            this, [this, ok, why] { made(ok, why); }, Qt::QueuedConnection);
    });
    // Below the renderer's threads: maps come first.
    maker->start(QThread::LowPriority);
}

void Gazetteer::made(bool ok, const QString &error)
{
    // The call was posted from inside the thread's function, which may still be returning;
    // deleting a running QThread aborts the program.
    maker->wait();
    delete maker;
    maker = nullptr;
    QString why = error;
    if (ok) {
        // An index that was made but does not open ends as Unavailable too, with the reason from
        // open().
        std::unique_ptr<PlaceIndex> opened = PlaceIndex::open(path, &why);
        if (opened) {
            become(PlaceNames::Ready, std::move(opened));
            emit ready();
            return;
        }
    }
    become(PlaceNames::Unavailable, nullptr);
    logLine(QStringLiteral("place index of %1 could not be made: %2; names are not found")
                .arg(tilesFile, why));
}

void Gazetteer::become(PlaceNames now, std::shared_ptr<const PlaceIndex> opened)
{
    // State and index change under one lock, so a reader holding it cannot find Ready paired with
    // the index of an earlier state.
    QMutexLocker locked(&mutex);
    state = now;
    index = std::move(opened);
}

Gazetteers::Gazetteers(const QString &folder)
    : folder(folder)
{
}

const Gazetteer *Gazetteers::of(const QString &source)
{
    // Web addresses are ruled out before isVectorTiles() is asked. Such sources share one empty
    // Gazetteer, so the caller never gets null.
    if (folder.isEmpty() || source.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        source.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) || !isVectorTiles(source))
        return &none;
    const QString file = QFileInfo(source).absoluteFilePath();
    // The reference is to the map's own slot, so filling it below stores the object, and later
    // calls for the same absolute path return it.
    std::unique_ptr<Gazetteer> &names = byFile[file];
    if (!names)
        names = std::make_unique<Gazetteer>(file, folder);
    return names.get();
}

void Gazetteers::start()
{
    for (const auto &[file, names] : byFile)
        names->start();
}

bool Gazetteers::making() const
{
    return std::any_of(byFile.cbegin(), byFile.cend(),
                       [](const auto &entry) { return entry.second->making(); });
}
