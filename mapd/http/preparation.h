#pragma once

#include "http/httpfront.h"
#include "http/routes.h"
#include "render/maprenderer.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QThreadPool>

#include <functional>
#include <variant>

// A request made ready for the front: an answer at once (a 400 naming the
// parameter at fault, a 404, a 405), the metrics, or a map's plan with the
// key of its validator.
struct PreparedRequest {
    std::variant<HttpAnswer, MetricsRequest, MapRenderer::Plan> what;
    // A hash of the request's target, not the target: the validators the
    // front keeps hold no position.
    QByteArray key;
    // What is left to do where a request is dearer than its length says (a
    // short query of place names, each a search of the index): the preparer
    // runs it in the long lane, so that such queries cannot crowd the short
    // one. Empty once the request is prepared.
    std::function<PreparedRequest()> rest;
};

// Every step of a request whose work grows with what the client sent, from
// the request read whole to the plan the renderer admits: routing and the
// query's parsing, then the renderer's plan (the layer, the fitting, the
// geodesic courses, the cost). A pure function of the request and of what
// the renderer was set up with, so that it runs on any thread. A step that
// needs the parsed query before the plan (resolving place names) joins here,
// between the two; a query with place names leaves that and the plan as its
// rest. Without a renderer (a server that draws nothing, as in tests of its
// connections) a map is a 503.
PreparedRequest prepareRequest(const HttpRequest &request, const MapRenderer *renderer);

// Runs a preparation (prepareRequest, for the front) off the event loop, on
// a pool of its own beside the
// renderer's (whose threads may all be drawing). Short requests go ahead of
// long ones, and long ones never take more than half of the threads, so
// that a crowd of dear queries cannot keep a small map's few microseconds
// of parsing waiting. The front hands over one request per connection at a
// time, so that no connection holds more than one thread.
class RequestPreparer : public QObject {
    Q_OBJECT

public:
    // A target this long or shorter is short: the window program's maps and
    // most web pages' are well under it.
    static constexpr qsizetype shortTargetBytes = 1024;

    using Step = std::function<PreparedRequest(const HttpRequest &request)>;
    // step runs on the pool's threads, several at once.
    explicit RequestPreparer(Step step, QObject *parent = nullptr);
    ~RequestPreparer() override;

    // Long requests prepared at once at most: half of the threads.
    int longLane() const { return maxLong; }
    int threads() const { return pool.maxThreadCount(); }

    using Done = std::function<void(PreparedRequest prepared)>;
    // Calls done on this object's thread once the request is prepared,
    // unless context has been destroyed by then.
    void prepare(const HttpRequest &request, QObject *context, Done done);

    // Requests waiting for a thread, and being prepared.
    int waiting() const;
    int running() const;

private:
    struct Task;
    std::shared_ptr<Task> takeNext();
    void startNext();
    void work(std::shared_ptr<Task> task);
    void run(const std::shared_ptr<Task> &task);

    Step step;
    QThreadPool pool;
    int maxLong = 1;
    mutable QMutex mutex;
    QQueue<std::shared_ptr<Task>> waitingShort;
    QQueue<std::shared_ptr<Task>> waitingLong;
    int runningShort = 0;
    int runningLong = 0;
    // The pool's threads taking tasks.
    int workers = 0;
};
