#ifndef TESTPOSITIONPLUGIN_H
#define TESTPOSITIONPLUGIN_H

#include <QGeoPositionInfoSource>
#include <QGeoPositionInfoSourceFactory>
#include <QList>
#include <QObject>

// A position source that the tests drive by hand. Built into the test
// programs as a static plugin and, for the program itself, as a module that
// sends the fix named by MERIDANE_TEST_FIX ("latitude,longitude") on every
// start it takes.
//
// Where the window depends on it, it behaves as Qt's GeoClue plugin (the
// default source on Linux) does:
// - a new source knows the last position that the previous one had (the
//   GeoClue plugin keeps it in a file), and every start it takes replays the
//   last position, queued, before anything the location service sends;
// - while updates run, startUpdates() is ignored until stopUpdates(), and
//   stopUpdates() on a source that is not running only warns (counted in
//   TestPositionPlugin::stopsWhileStopped);
// - an error leaves the updates running;
// - a location service that fails (TestPositionPlugin::serviceError) reports
//   it at once from setPreferredPositioningMethods(), which reads the
//   service's accuracy, and queued after every start it takes.
class TestPositionSource : public QGeoPositionInfoSource {
    Q_OBJECT

public:
    explicit TestPositionSource(QObject *parent);
    ~TestPositionSource() override;

    // A valid fix, time-stamped later than every fix made before it: two
    // fixes at one place would otherwise compare equal when made within the
    // same millisecond, and the window skips a fix equal to the replayed one.
    static QGeoPositionInfo fix(double latitude, double longitude);

    // Emits on the calling thread, as a source that reads its receiver
    // synchronously would. What a start queued comes first.
    void sendFix(const QGeoPositionInfo &info);
    // Emits from a worker thread and returns once that thread has ended, so
    // the fix is still queued for the receiver's thread on return.
    void sendFixFromThread(const QGeoPositionInfo &info);
    // Reports an error while the updates run on, as the GeoClue plugin does
    // when no agent answers for the user.
    void failWith(Error error);

    // Every call of startUpdates(), and those of them that were not ignored.
    int startCount() const { return starts; }
    int startsTaken() const { return taken; }
    int stopCount() const { return stops; }
    bool isRunning() const { return running; }
    // Whether a start has queued a replay or an error not yet delivered.
    bool hasQueued() const { return !queued.isEmpty(); }
    QList<PositioningMethods> preferredMethodCalls() const { return preferredCalls; }

    void setPreferredPositioningMethods(PositioningMethods methods) override;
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
    struct Queued {
        QGeoPositionInfo replay;
        Error error = NoError;
    };

    void deliverQueued();
    void report(Error error);

    int starts = 0;
    int taken = 0;
    int stops = 0;
    bool running = false;
    Error lastError = NoError;
    QGeoPositionInfo last;
    QList<Queued> queued;
    QList<PositioningMethods> preferredCalls;
};

class TestPositionPlugin : public QObject, public QGeoPositionInfoSourceFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.position.sourcefactory/6.0" FILE
                          "testpositionplugin.json")
    Q_INTERFACES(QGeoPositionInfoSourceFactory)

public:
    // While false the plugin offers no source, as on a machine without one.
    static bool available;
    // The last position that the next source starts with; a source that goes
    // away leaves its own here, as the GeoClue plugin saves it for the next run.
    static QGeoPositionInfo savedPosition;
    // How the location service answers: NoError while it works.
    static QGeoPositionInfoSource::Error serviceError;
    // Calls of stopUpdates() on a source that was not running, by any source.
    static int stopsWhileStopped;
    // While true the sources come from the stand-in for Qt's GeoClue plugin
    // (sourceName "geoclue2"), and this plugin offers none.
    static bool asGeoClue;
    // A working service, no saved position, sources available, not as GeoClue.
    static void reset();

    QGeoPositionInfoSource *positionInfoSource(QObject *parent,
                                               const QVariantMap &parameters) override;
    QGeoSatelliteInfoSource *satelliteInfoSource(QObject *parent,
                                                 const QVariantMap &parameters) override;
    QGeoAreaMonitorSource *areaMonitor(QObject *parent, const QVariantMap &parameters) override;
};

#endif
