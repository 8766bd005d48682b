#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QRgb>
#include <QString>
#include <QStringList>

// A real meridane-mapd, started on a free loopback port the way a script
// starts it: the port is read from the line the service prints once it
// listens. The destructor stops a service that the test left running.
class MapdProcess {
public:
    MapdProcess();
    ~MapdProcess();
    MapdProcess(const MapdProcess &) = delete;
    MapdProcess &operator=(const MapdProcess &) = delete;

    // Starts the service on 127.0.0.1:0 with these tiles; false, with
    // failure() saying why, if it did not come up listening.
    bool start(const QString &tiles, const QStringList &extraArguments = {});
    quint16 port() const { return listeningPort; }
    qint64 pid() const { return process.processId(); }
    bool isRunning() const { return process.state() == QProcess::Running; }

    // The service's resident size now and at its peak, from /proc/PID/status.
    qint64 residentKiB() const;
    qint64 peakResidentKiB() const;

    // Stops the service with SIGTERM, as systemd does,
    // and waits for it. True if it then exited with status 0 or by SIGTERM,
    // without any sanitizer report; otherwise failure() says what happened.
    bool stop();

    QString failure() const { return failureText; }
    // What the service wrote on standard error so far.
    QByteArray errorOutput();

private:
    qint64 statusKiB(const char *field) const;

    QProcess process;
    quint16 listeningPort = 0;
    QByteArray errors;
    QString failureText;
};

// One tile of an MBTiles file, in the XYZ scheme (y counts from the north).
struct TestTile {
    int z = 0;
    int x = 0;
    int y = 0;
    QRgb colour = 0;
};

// Writes an MBTiles file with one solid PNG tile for each entry, through Qt
// SQL. MBTiles stores rows in the TMS scheme, counted from the south, so the
// row written is 2^z - 1 - y. False, with the reason in *error, on failure.
bool writeMbtiles(const QString &path, const QList<TestTile> &tiles, QString *error);

// Web Mercator in 256-pixel tiles: the world pixel of a longitude and a
// latitude at a zoom level.
double worldX(double longitude, int zoom);
double worldY(double latitude, int zoom);

// Resident size figures report in KiB; the bounds are in these units.
constexpr qint64 kibPerMib = 1024;
