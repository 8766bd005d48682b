#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QByteArray>
#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

class MainWindow;
class TestPositionSource;
class QLineEdit;
class QPushButton;

// The window's network manager is private. It shows itself when it takes its
// first child (a reply, or Qt's own helpers), and an application-wide event
// filter sees that.
class ManagerProbe : public QObject {
public:
    ManagerProbe();
    ~ManagerProbe() override;
    QNetworkAccessManager *manager() const { return found; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QNetworkAccessManager> found;
};

namespace TestSupport {

QPushButton *button(MainWindow &window);
QLineEdit *latitudeField(MainWindow &window);
QLineEdit *longitudeField(MainWindow &window);

// Clicks the button and returns the source that the click created or started.
TestPositionSource *clickForSource(MainWindow &window);

QByteArray encode(const QImage &image, const char *format);
QImage solidImage(int width, int height, QRgb colour);
// An image whose every pixel tells where in it that pixel stands.
QImage coordinateImage(int width, int height);
QRgb coordinateColour(int x, int y);

// A GIF of one colour. Qt reads GIF but cannot write it.
QByteArray solidGif(int width, int height, QRgb colour);

// A D-Bus bus configuration listening at that address, on which anyone who
// can reach the socket may own any name and call anything: for a bus of a
// test's own, in a folder only this user can open.
QByteArray privateBusConfiguration(const QString &address);

// Resident memory of this process in kibibytes, now and at its peak since
// the last resetPeakResident().
qint64 residentKiB();
qint64 peakResidentKiB();
void resetPeakResident();

} // namespace TestSupport

#endif
