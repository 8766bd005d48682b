#include "mapdprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

// Under ASan a cold start of the service (Qt's plugins, fonts, the tile
// file) takes a few seconds on a busy machine; a healthy one stays far below.
constexpr int startTimeoutMs = 60 * 1000;
// The service stops at once on SIGTERM; beyond this it is hung.
constexpr int stopTimeoutMs = 30 * 1000;

// What the sanitizers print when they find a fault; any of them fails a run.
const QByteArray sanitizerMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "runtime error:", "WARNING: AddressSanitizer"};

} // namespace

MapdProcess::MapdProcess()
{
    process.setProgram(QStringLiteral(MERIDANE_MAPD_BINARY));
}

MapdProcess::~MapdProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(stopTimeoutMs);
    }
}

bool MapdProcess::start(const QString &tiles, const QStringList &extraArguments)
{
    process.setArguments(QStringList{"--listen", "127.0.0.1:0", "--tiles", tiles} + extraArguments);
    // In the child between fork and exec, where only async-signal-safe
    // calls belong: prctl and setrlimit are. The service goes with the test
    // that started it, however the test ends.
    process.setChildProcessModifier(
        [limit = limitDescriptors, soft = softDescriptors, hard = hardDescriptors] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (limit) {
                const rlimit descriptors{rlim_t(soft), rlim_t(hard)};
                ::setrlimit(RLIMIT_NOFILE, &descriptors);
            }
        });
    process.start();
    if (!process.waitForStarted(startTimeoutMs)) {
        failureText = "meridane-mapd did not start: " + process.errorString();
        return false;
    }

    static const QRegularExpression listening(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    QByteArray output;
    QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            const QRegularExpressionMatch match = listening.match(line);
            if (match.hasMatch()) {
                listeningPort = match.captured(1).toUShort();
                return listeningPort != 0;
            }
            output += line.toUtf8() + '\n';
        }
        if (process.state() != QProcess::Running)
            break;
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    failureText = QStringLiteral("meridane-mapd printed no listening line; stdout: %1 stderr: %2")
                      .arg(QString::fromUtf8(output), QString::fromUtf8(errorOutput()));
    return false;
}

qint64 MapdProcess::statusKiB(const char *field) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void MapdProcess::setDescriptorLimit(quint64 soft, quint64 hard)
{
    limitDescriptors = true;
    softDescriptors = soft;
    hardDescriptors = hard;
}

qint64 MapdProcess::openFilesLimit() const
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(process.processId()));
    if (!limits.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return line.mid(int(qstrlen("Max open files")))
                .simplified()
                .split(' ')
                .value(0)
                .toLongLong();
    }
    return -1;
}

qint64 MapdProcess::residentKiB() const
{
    return statusKiB("VmRSS");
}

qint64 MapdProcess::peakResidentKiB() const
{
    return statusKiB("VmHWM");
}

QByteArray MapdProcess::errorOutput()
{
    errors += process.readAllStandardError();
    return errors;
}

bool MapdProcess::stop()
{
    if (process.state() == QProcess::NotRunning) {
        failureText =
            QStringLiteral("meridane-mapd had already ended, %1 %2: %3")
                .arg(process.exitStatus() == QProcess::NormalExit ? "exit status" : "signal")
                .arg(process.exitCode())
                .arg(QString::fromUtf8(errorOutput()));
        return false;
    }
    requestStop();
    return waitForStop();
}

void MapdProcess::requestStop()
{
    process.terminate();
}

bool MapdProcess::waitForStop()
{
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(stopTimeoutMs)) {
        process.kill();
        process.waitForFinished(stopTimeoutMs);
        failureText = QStringLiteral("meridane-mapd did not stop on SIGTERM");
        return false;
    }
    const QByteArray stderrText = errorOutput();
    for (const QByteArray &marker : sanitizerMarkers) {
        if (stderrText.contains(marker)) {
            failureText = "meridane-mapd reported a fault: " + QString::fromUtf8(stderrText);
            return false;
        }
    }
    // The service quits its event loop on SIGTERM and exits 0; under the
    // sanitizers LeakSanitizer has checked it by then. A crash, a
    // sanitizer's abort or a leak report is anything else.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        failureText = QStringLiteral("meridane-mapd ended with %1 %2: %3")
                          .arg(process.exitStatus() == QProcess::NormalExit ? "status" : "signal")
                          .arg(process.exitCode())
                          .arg(QString::fromUtf8(stderrText));
        return false;
    }
    return true;
}
