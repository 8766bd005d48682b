#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QPointer>

QT_BEGIN_NAMESPACE
class QDBusServiceWatcher;
class QNetworkReply;
class QPaintEvent;
class QSize;
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent);
    ~MainWindow() override;

    // The slot table's order is part of the class's interface: the two
    // private slots come first, so they are declared first.
private slots:
    void on_pushButton_clicked();
    void positionUpdated(QGeoPositionInfo geoPositionInfo);

public slots:
    void handleNetworkData(QNetworkReply *reply);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void requestMap(const QSize &size, double latitude, double longitude);
    void stopPositionUpdates();
    void watchLocationService();
    void dropPositionSource();

    Ui::MainWindow *ui;
    QPixmap mapPixmap;
    QPointer<QGeoPositionInfoSource> positionSource;
    // The fix last taken, or what the source already knew when the last
    // click started it. Qt's GeoClue back end replays the latter at once on
    // every start, before the location service has answered, and delivers a
    // fix twice where GeoClue holds a current one when asked: a fix equal to
    // this is not taken for a new one.
    QGeoPositionInfo lastFix;
    // Whether the window has started the source and not stopped it since.
    // Qt 6.4's sources cannot say so, and Qt's GeoClue back end warns on
    // every stop of a source that is not running.
    bool updatesRunning = false;
    // Tells when GeoClue leaves the system bus; made with the first GeoClue
    // source, where the platform has D-Bus.
    QDBusServiceWatcher *locationServiceWatcher = nullptr;
    QNetworkAccessManager networkManager;
    // Only the answer to the latest request may say why no map came: an
    // earlier one has been overtaken.
    QPointer<QNetworkReply> latestMapReply;
};

#endif
