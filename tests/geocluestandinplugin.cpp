// The tests' position source under the name of Qt's GeoClue plugin, which
// the window treats apart: it watches GeoClue's bus name for such a source.
// QtTest runs never load Qt's own plugin, so the name is free here.
#include "testpositionplugin.h"

#include <QGeoPositionInfoSourceFactory>
#include <QObject>

class GeoClueStandInPlugin : public QObject, public QGeoPositionInfoSourceFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.qt.position.sourcefactory/6.0" FILE
                          "geocluestandinplugin.json")
    Q_INTERFACES(QGeoPositionInfoSourceFactory)

public:
    QGeoPositionInfoSource *positionInfoSource(QObject *parent, const QVariantMap &) override
    {
        return TestPositionPlugin::available && TestPositionPlugin::asGeoClue
            ? new TestPositionSource(parent)
            : nullptr;
    }
    QGeoSatelliteInfoSource *satelliteInfoSource(QObject *, const QVariantMap &) override
    {
        return nullptr;
    }
    QGeoAreaMonitorSource *areaMonitor(QObject *, const QVariantMap &) override { return nullptr; }
};

#include "geocluestandinplugin.moc"
