#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>

// Into how many bands work of the given size is split, each of at least
// leastPerBand (waking a thread for less costs more than it saves), and no
// more than the shared pool has threads.
inline int bandsFor(qint64 work, qint64 leastPerBand)
{
    const qint64 threads = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    return int(std::clamp<qint64>(work / leastPerBand, 1, threads));
}

// Runs work(band, firstRow, lastRow) for each of bands bands of height rows
// (lastRow one past the band's last), on the shared pool where a thread is
// free and on the calling thread otherwise, and returns once all are done.
// A caller that is itself a job of the pool never waits for a band that no
// thread has taken: what the pool does not start at once, it does itself.
template<typename Work> void forEachBand(int height, int bands, const Work &work)
{
    const auto rows = [height, bands](int band) { return int(qint64(height) * band / bands); };
    QSemaphore finished;
    int started = 0;
    QThreadPool *pool = QThreadPool::globalInstance();
    for (int band = 1; band < bands; ++band) {
        const auto job = [&work, &finished, &rows, band] {
            work(band, rows(band), rows(band + 1));
            finished.release();
        };
        if (pool->tryStart(job))
            ++started;
        else
            work(band, rows(band), rows(band + 1));
    }
    work(0, 0, rows(1));
    finished.acquire(started);
}
