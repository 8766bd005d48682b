/*
 * Plays a location service that tests drive by hand. A taken start queues the last position and
 * the standing service error, and the send and fail calls empty that queue before they emit, so a
 * receiver sees the replay first. The plugin's static members link one source to the next: a
 * source copies the saved position when it is built and writes its own back when it is destroyed,
 * so the old one must be gone before the new one is made for the position to carry over. Sending
 * does not depend on whether updates run.
 */
#include "testpositionplugin.h"

#include <QDateTime>
#include <QThread>

#include <atomic>
#include <utility>

bool TestPositionPlugin::available = true;
QGeoPositionInfo TestPositionPlugin::savedPosition;
QGeoPositionInfoSource::Error TestPositionPlugin::serviceError = QGeoPositionInfoSource::NoError;
int TestPositionPlugin::stopsWhileStopped = 0;
bool TestPositionPlugin::asGeoClue = false;

TestPositionSource::TestPositionSource(QObject *parent)
    : QGeoPositionInfoSource(parent)
    , last(TestPositionPlugin::savedPosition)
{
}

TestPositionSource::~TestPositionSource()
{
    // The GeoClue plugin saves only the coordinate and the time stamp.
    if (last.isValid())
        TestPositionPlugin::savedPosition = QGeoPositionInfo(last.coordinate(), last.timestamp());
}

QGeoPositionInfo TestPositionSource::fix(double latitude, double longitude)
{
    // The stamp is the clock or one more than the last stamp, whichever is later: with both at
    // 1000 it becomes 1001. A failed exchange loads the current value into previous, so the next
    // round counts on from there and two threads never share a stamp.
    static std::atomic<qint64> lastStamp{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 previous = lastStamp.load();
    qint64 stamp;
    do {
        stamp = qMax(now, previous + 1);
    } while (!lastStamp.compare_exchange_weak(previous, stamp));
    return QGeoPositionInfo(QGeoCoordinate(latitude, longitude),
                            QDateTime::fromMSecsSinceEpoch(stamp, Qt::UTC));
}

void TestPositionSource::sendFix(const QGeoPositionInfo &info)
{
    deliverQueued();
    // An invalid position is still emitted, but the last valid one stays for later replays.
    if (info.isValid())
        last = info;
    emit positionUpdated(info);
}

void TestPositionSource::sendFixFromThread(const QGeoPositionInfo &info)
{
    deliverQueued();
    if (info.isValid())
        last = info;
    // The wait below keeps this object and the thread object alive until the emission is over.
    QThread *worker = QThread::create([this, info] { emit positionUpdated(info); });
    worker->start();
    worker->wait();
    delete worker;
}

void TestPositionSource::failWith(Error error)
{
    deliverQueued();
    report(error);
}

// Reached both from the call that a start posts and from the send functions. Whichever comes first
// takes the whole list, and the later one finds it empty.
void TestPositionSource::deliverQueued()
{
    // Whatever the receiver does meanwhile, each queued item goes out once.
    const QList<Queued> pending = std::exchange(queued, {});
    for (const Queued &item : pending) {
        if (item.replay.isValid())
            emit positionUpdated(item.replay);
        if (item.error != NoError)
            report(item.error);
    }
}

void TestPositionSource::report(Error error)
{
    // Set before the signal, so that a slot asking error() already gets the new value.
    lastError = error;
    emit errorOccurred(error);
}

void TestPositionSource::setPreferredPositioningMethods(PositioningMethods methods)
{
    preferredCalls.append(methods);
    // The GeoClue plugin reads the service's accuracy here, and reports a
    // failure to read it before the call returns.
    if (TestPositionPlugin::serviceError != NoError)
        report(TestPositionPlugin::serviceError);
    QGeoPositionInfoSource::setPreferredPositioningMethods(methods);
}

QGeoPositionInfo TestPositionSource::lastKnownPosition(bool) const
{
    return last;
}

QGeoPositionInfoSource::PositioningMethods TestPositionSource::supportedPositioningMethods() const
{
    return TestPositionPlugin::serviceError == NoError ? AllPositioningMethods
                                                       : NoPositioningMethods;
}

int TestPositionSource::minimumUpdateInterval() const
{
    return 0;
}

QGeoPositionInfoSource::Error TestPositionSource::error() const
{
    return lastError;
}

void TestPositionSource::startUpdates()
{
    ++starts;
    if (running)
        return;
    ++taken;
    running = true;
    lastError = NoError;

    // The replay is posted before the service can answer, so it comes first.
    Queued item{last, TestPositionPlugin::serviceError};
    // The item holds copies taken at the start: changing serviceError afterwards does not alter
    // what is delivered. Stopping does not clear the queue either.
    if (item.replay.isValid() || item.error != NoError) {
        queued.append(item);
        QMetaObject::invokeMethod(this, &TestPositionSource::deliverQueued, Qt::QueuedConnection);
    }

    const QStringList fixText = qEnvironmentVariable("MERIDANE_TEST_FIX").split(u',');
    // An unset variable splits into one empty piece, so no fix is posted.
    if (fixText.size() == 2) {
        const QGeoPositionInfo info = fix(fixText[0].toDouble(), fixText[1].toDouble());
        QMetaObject::invokeMethod(
            this, [this, info] { sendFix(info); }, Qt::QueuedConnection);
    }
}

void TestPositionSource::stopUpdates()
{
    ++stops;
    if (!running) {
        // As the GeoClue plugin does: "Already stopped".
        ++TestPositionPlugin::stopsWhileStopped;
        return;
    }
    running = false;
}

void TestPositionSource::requestUpdate(int) { }

// Live sources are untouched, and one with a valid position saves it again when destroyed, so
// reset after they are gone.
void TestPositionPlugin::reset()
{
    available = true;
    savedPosition = QGeoPositionInfo();
    serviceError = QGeoPositionInfoSource::NoError;
    stopsWhileStopped = 0;
    asGeoClue = false;
}

QGeoPositionInfoSource *TestPositionPlugin::positionInfoSource(QObject *parent, const QVariantMap &)
{
    return available && !asGeoClue ? new TestPositionSource(parent) : nullptr;
}

QGeoSatelliteInfoSource *TestPositionPlugin::satelliteInfoSource(QObject *, const QVariantMap &)
{
    return nullptr;
}

QGeoAreaMonitorSource *TestPositionPlugin::areaMonitor(QObject *, const QVariantMap &)
{
    return nullptr;
}
