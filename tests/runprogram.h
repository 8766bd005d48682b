#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs a helper program (xdotool, the window closer, dpkg-deb) to its end:
// true when it exited 0 within the time, with its standard output, trimmed,
// in *output.
inline bool run(const QString &program, const QStringList &arguments, QString *output = nullptr,
                int timeoutMs = 20000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}
