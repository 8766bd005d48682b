#include "testpositionplugin.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

bool TestPositionPlugin::available = true;

TestPositionSource::TestPositionSource(QObject *parent)
    : QGeoPositionInfoSource(parent)
{
}

QGeoPositionInfo TestPositionSource::fix(double latitude, double longitude)
{
    return QGeoPositionInfo(QGeoCoordinate(latitude, longitude), QDateTime::currentDateTimeUtc());
}

void TestPositionSource::sendFix(const QGeoPositionInfo &info)
{
    last = info;
    emit positionUpdated(info);
}

void TestPositionSource::sendFixFromThread(const QGeoPositionInfo &info)
{
    QThread *worker = QThread::create([this, info] { emit positionUpdated(info); });
    worker->start();
    worker->wait();
    delete worker;
}

QGeoPositionInfo TestPositionSource::lastKnownPosition(bool) const
{
    return last;
}

QGeoPositionInfoSource::PositioningMethods TestPositionSource::supportedPositioningMethods() const
{
    return AllPositioningMethods;
}

int TestPositionSource::minimumUpdateInterval() const
{
    return 0;
}

QGeoPositionInfoSource::Error TestPositionSource::error() const
{
    return NoError;
}

void TestPositionSource::startUpdates()
{
    ++starts;
    const QStringList fixText = qEnvironmentVariable("MERIDANE_TEST_FIX").split(u',');
    if (fixText.size() == 2) {
        const QGeoPositionInfo info = fix(fixText[0].toDouble(), fixText[1].toDouble());
        QTimer::singleShot(0, this, [this, info] { sendFix(info); });
    }
}

void TestPositionSource::stopUpdates()
{
    ++stops;
}

void TestPositionSource::requestUpdate(int) { }

QGeoPositionInfoSource *TestPositionPlugin::positionInfoSource(QObject *parent, const QVariantMap &)
{
    return available ? new TestPositionSource(parent) : nullptr;
}

QGeoSatelliteInfoSource *TestPositionPlugin::satelliteInfoSource(QObject *, const QVariantMap &)
{
    return nullptr;
}

QGeoAreaMonitorSource *TestPositionPlugin::areaMonitor(QObject *, const QVariantMap &)
{
    return nullptr;
}
