#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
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
    // The open-file limit the service starts with, as `prlimit --nofile`
    // sets it; without this call it inherits the test's. Before start().
    void setDescriptorLimit(quint64 soft, quint64 hard);
    // Another build of the service to start, as a benchmark compares two;
    // before start().
    void setProgram(const QString &path) { process.setProgram(path); }
    // The soft open-file limit the service runs with, from /proc/PID/limits.
    qint64 openFilesLimit() const;
    quint16 port() const { return listeningPort; }
    qint64 pid() const { return process.processId(); }
    bool isRunning() const { return process.state() == QProcess::Running; }

    // The service's resident size now and at its peak, from /proc/PID/status.
    qint64 residentKiB() const;
    qint64 peakResidentKiB() const;

    // Stops the service with SIGTERM, as systemd does, and waits for it.
    // True if it then exited with status 0 and without any sanitizer
    // report; otherwise failure() says what happened.
    bool stop();
    // The same in two steps, so that a test can watch its clients between
    // the signal and the end.
    void requestStop();
    bool waitForStop();

    QString failure() const { return failureText; }
    // What the service wrote on standard error so far.
    QByteArray errorOutput();

private:
    qint64 statusKiB(const char *field) const;

    QProcess process;
    quint16 listeningPort = 0;
    QByteArray errors;
    QString failureText;
    bool limitDescriptors = false;
    quint64 softDescriptors = 0;
    quint64 hardDescriptors = 0;
};

// Resident size figures report in KiB; the bounds are in these units.
constexpr qint64 kibPerMib = 1024;
