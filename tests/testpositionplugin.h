#ifndef TESTPOSITIONPLUGIN_H
#define TESTPOSITIONPLUGIN_H

#include <QGeoPositionInfoSource>
#include <QGeoPositionInfoSourceFactory>
#include <QObject>

// A position source that the tests drive by hand. Built into the test
// programs as a static plugin and, for the program itself, as a module that
// sends the fix named by MERIDANE_TEST_FIX ("latitude,longitude") on every
// startUpdates().
class TestPositionSource : public QGeoPositionInfoSource {
    Q_OBJECT

public:
    explicit TestPositionSource(QObject *parent);

    static QGeoPositionInfo fix(double latitude, double longitude);

    // Emits on the calling thread, as a source that reads its receiver
    // synchronously would.
    void sendFix(const QGeoPositionInfo &info);
    // Emits from a worker thread and returns once that thread has ended, so
    // the fix is still queued for the receiver's thread on return.
    void sendFixFromThread(const QGeoPositionInfo &info);

    int startCount() const { return starts; }
    int stopCount() const { return stops; }

    QGeoPositionInfo
    lastKnownPosition(bool fromSatellitePositioningMethodsOnly = false) const override;
    PositioningMethods supportedPositioningMethods() const override;
    int minimumUpdateInterval() const override;
    Error error() const override;

public slots:
    void startUpdates() override;
    void stopUpdates() override;
    void requestUpdate(int timeout = 0) override;

private:
    int starts = 0;
    int stops = 0;
    QGeoPositionInfo last;
};

class TestPositionPlugin : public QObject, public QGeoPositionInfoSourceFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.position.sourcefactory/6.0" FILE
                          "testpositionplugin.json")
    Q_INTERFACES(QGeoPositionInfoSourceFactory)

public:
    // While false the plugin offers no source, as on a machine without one.
    static bool available;

    QGeoPositionInfoSource *positionInfoSource(QObject *parent,
                                               const QVariantMap &parameters) override;
    QGeoSatelliteInfoSource *satelliteInfoSource(QObject *parent,
                                                 const QVariantMap &parameters) override;
    QGeoAreaMonitorSource *areaMonitor(QObject *parent, const QVariantMap &parameters) override;
};

#endif
