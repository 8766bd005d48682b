/*
 * Covers both ends of a service started on demand: taking over the sockets it inherits, and
 * noticing when it may end. The environment is read once and cleared, and each descriptor is
 * checked before the list is returned; one bad descriptor turns the whole result into a message.
 * Later a single-shot timer, started again by the server's connection signals, leads to a last
 * check of the server before idle() is emitted.
 */
#include "http/socketactivation.h"

#include "http/mapserver.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QTcpServer>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SocketActivation {

namespace {

    // Why descriptor cannot serve as a listening TCP socket, or an empty string.
    QString unusable(int descriptor)
    {
        const QString which = QStringLiteral("descriptor %1 from systemd").arg(descriptor);
        struct stat status { };
        // From the general to the particular, so that the message names the first thing wrong: a
        // closed descriptor is not reported as a socket of the wrong type.
        if (fstat(descriptor, &status) != 0)
            return QStringLiteral("%1 is not open").arg(which);
        if (!S_ISSOCK(status.st_mode))
            return QStringLiteral("%1 is not a socket").arg(which);

        int type = 0;
        int listening = 0;
        socklen_t length = sizeof type;
        if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            return QStringLiteral("%1 is not a stream socket").arg(which);
        // getsockopt and getsockname overwrite length with the size they filled in, so it is set
        // again before each call.
        length = sizeof listening;
        if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
            !listening)
            return QStringLiteral("%1 is not listening").arg(which);

        sockaddr_storage address{};
        length = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            return QStringLiteral("%1 is not an IPv4 or IPv6 socket").arg(which);
        return {};
    }

} // namespace

std::variant<QList<qintptr>, QString>
listeningSockets(const QByteArray &listenPid, const QByteArray &listenFds, qint64 ownPid, int first)
{
    // As sd_listen_fds(3): no variables, or variables meant for another
    // process, mean that this process was not socket-activated.
    if (listenPid.isEmpty())
        return QList<qintptr>();
    bool numeric = false;
    const qint64 pid = listenPid.toLongLong(&numeric);
    if (!numeric || pid <= 0)
        return QStringLiteral("LISTEN_PID from systemd is not a process id: \"%1\"")
            .arg(QString::fromLatin1(listenPid.left(40)));
    if (pid != ownPid)
        return QList<qintptr>();

    // An unset or empty LISTEN_FDS fails to parse and is an error here, while "0" gives an empty
    // list.
    const int count = listenFds.toInt(&numeric);
    if (!numeric || count < 0 || count > maximumSockets)
        return QStringLiteral("LISTEN_FDS from systemd is not a number of sockets: \"%1\"")
            .arg(QString::fromLatin1(listenFds.left(40)));

    QList<qintptr> sockets;
    // With first 3 and a count of 2, this checks 3 and 4. If 4 fails, 3 stays open and already
    // marked close-on-exec.
    for (int descriptor = first; descriptor < first + count; ++descriptor) {
        if (const QString why = unusable(descriptor); !why.isEmpty())
            return why;
        // The sockets are for this process only, not for what it might start.
        const int flags = fcntl(descriptor, F_GETFD);
        if (flags < 0 || fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
            return QStringLiteral("descriptor %1 from systemd cannot be kept from child "
                                  "processes")
                .arg(descriptor);
        sockets.append(descriptor);
    }
    return sockets;
}

std::variant<QList<qintptr>, QString> takeListeningSockets()
{
    const QByteArray pid = qgetenv("LISTEN_PID");
    const QByteArray count = qgetenv("LISTEN_FDS");
    qunsetenv("LISTEN_PID");
    qunsetenv("LISTEN_FDS");
    qunsetenv("LISTEN_FDNAMES");
    return listeningSockets(pid, count, QCoreApplication::applicationPid());
}

} // namespace SocketActivation

IdleExit::IdleExit(MapServer *server, std::chrono::milliseconds timeout, QObject *parent)
    : QObject(parent)
    , server(server)
{
    timer.setSingleShot(true);
    timer.setInterval(timeout);
    connect(&timer, &QTimer::timeout, this, &IdleExit::expired);
    // Starting a running timer begins its interval anew. Nothing stops it while a connection is
    // open, so with a timeout of 60 s and one connection open from 0 to 150 s it fires at 60 and
    // 120, finds the connection and starts again; the close at 150 moves the next check to 210.
    connect(server, &MapServer::connectionAccepted, &timer, qOverload<>(&QTimer::start));
    connect(server, &MapServer::connectionClosed, &timer, qOverload<>(&QTimer::start));
    timer.start();
}

void IdleExit::expired()
{
    if (!server)
        return;
    // A client in a listening socket's queue is one that this process has
    // been started for, or that came in the same wakeup as the timer.
    if (server->openConnections() > 0 || server->clientsWaiting() || (working && working())) {
        // The timer is single-shot: without this start, work that ends without a connection signal
        // would never be followed by another check.
        timer.start();
        return;
    }
    server->stopAccepting();
    emit idle();
}
