#include "http/preparation.h"

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QPointer>

#include <utility>

namespace {

// A parsed query's place names searched, then its plan: the map fitted and
// costed around what they found.
PreparedRequest planned(MapQuery query, QByteArray key, const MapRenderer &renderer)
{
    PreparedRequest prepared;
    const PlaceResolution resolved = renderer.resolvePlaces(&query);
    if (!resolved.badQuery.isEmpty()) {
        // A name the index may yet find is a 503 to retry, not a wrong query.
        HttpAnswer answer = HttpAnswer::text(resolved.provisional ? 503 : 400, resolved.badQuery);
        if (resolved.provisional) {
            answer.addHeader("Retry-After", "10");
            answer.addHeader("Cache-Control", "no-store");
        }
        prepared.what = std::move(answer);
        return prepared;
    }
    MapRenderer::Plan plan = renderer.plan(query);
    plan.provisional = resolved.provisional;
    prepared.what = std::move(plan);
    prepared.key = std::move(key);
    return prepared;
}

} // namespace

PreparedRequest prepareRequest(const HttpRequest &request, const MapRenderer *renderer)
{
    PreparedRequest prepared;
    std::variant<HttpAnswer, MapRequest, MetricsRequest> routed = route(request);
    if (HttpAnswer *answer = std::get_if<HttpAnswer>(&routed)) {
        prepared.what = std::move(*answer);
        return prepared;
    }
    if (const MetricsRequest *metrics = std::get_if<MetricsRequest>(&routed)) {
        prepared.what = *metrics;
        return prepared;
    }
    if (!renderer) {
        prepared.what = HttpAnswer::text(503, QStringLiteral("this server draws no maps"));
        return prepared;
    }
    MapQuery query = std::get<MapRequest>(std::move(routed)).query;
    QByteArray key = QCryptographicHash::hash(request.target, QCryptographicHash::Sha256);
    if (!query.places.isEmpty()) {
        prepared.rest = [renderer, query = std::move(query), key = std::move(key)]() mutable {
            return planned(std::move(query), std::move(key), *renderer);
        };
        return prepared;
    }
    return planned(std::move(query), std::move(key), *renderer);
}

struct RequestPreparer::Task {
    HttpRequest request;
    QPointer<QObject> context; // read on the preparer's thread only
    Done done;
    bool isShort = true;
    std::function<PreparedRequest()> rest; // what a short step left to the long lane
};

RequestPreparer::RequestPreparer(Step step, QObject *parent)
    : QObject(parent)
    , step(std::move(step))
{
    // Two threads at least, so that a long request never has the only one.
    pool.setMaxThreadCount(qMax(2, pool.maxThreadCount()));
    maxLong = pool.maxThreadCount() / 2;
}

RequestPreparer::~RequestPreparer()
{
    {
        QMutexLocker lock(&mutex);
        waitingShort.clear();
        waitingLong.clear();
    }
    pool.waitForDone();
}

void RequestPreparer::prepare(const HttpRequest &request, QObject *context, Done done)
{
    auto task = std::make_shared<Task>();
    task->request = request;
    task->context = context;
    task->done = std::move(done);
    task->isShort = request.target.size() <= shortTargetBytes;
    QMutexLocker lock(&mutex);
    (task->isShort ? waitingShort : waitingLong).enqueue(std::move(task));
    startNext();
}

int RequestPreparer::waiting() const
{
    QMutexLocker lock(&mutex);
    return int(waitingShort.size() + waitingLong.size());
}

int RequestPreparer::running() const
{
    QMutexLocker lock(&mutex);
    return runningShort + runningLong;
}

// With the mutex held: the task a free thread takes next, counted as
// running, or none.
std::shared_ptr<RequestPreparer::Task> RequestPreparer::takeNext()
{
    std::shared_ptr<Task> task;
    if (!waitingShort.isEmpty()) {
        task = waitingShort.dequeue();
        ++runningShort;
    } else if (!waitingLong.isEmpty() && runningLong < maxLong) {
        task = waitingLong.dequeue();
        ++runningLong;
    }
    return task;
}

// With the mutex held. The pool's own queue is never used: a thread is
// started only while one is free, and each takes the next task in this
// order until none is left for it, so that a stream of requests costs the
// loop no wakeup of a thread while the threads are busy.
void RequestPreparer::startNext()
{
    while (workers < pool.maxThreadCount()) {
        std::shared_ptr<Task> task = takeNext();
        if (!task)
            return;
        ++workers;
        pool.start([this, task]() mutable { work(std::move(task)); });
    }
}

void RequestPreparer::work(std::shared_ptr<Task> task)
{
    while (task) {
        const bool wasShort = task->isShort;
        run(task);
        QMutexLocker lock(&mutex);
        // A short task found dear waits in the long lane now (counted
        // among the short ones running until here), and may be the one
        // this thread takes next.
        --(wasShort ? runningShort : runningLong);
        task = takeNext();
        if (!task)
            --workers;
    }
}

void RequestPreparer::run(const std::shared_ptr<Task> &task)
{
    PreparedRequest prepared = task->rest ? std::exchange(task->rest, {})() : step(task->request);
    if (prepared.rest && task->isShort) {
        // Dearer than its length said: the rest waits its turn in the long
        // lane (this thread may be the one to take it, if the long lane has
        // room and no short request waits).
        task->rest = std::exchange(prepared.rest, {});
        task->isShort = false;
        QMutexLocker lock(&mutex);
        waitingLong.enqueue(task);
        return;
    }
    if (prepared.rest)
        prepared = std::exchange(prepared.rest, {})();
    QMetaObject::invokeMethod(
        this,
        [task, prepared = std::move(prepared)]() mutable {
            if (task->context)
                task->done(std::move(prepared));
        },
        Qt::QueuedConnection);
}
