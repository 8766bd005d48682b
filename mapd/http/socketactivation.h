#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <variant>

class MapServer;

// Started by a systemd socket unit, the service does not open its sockets
// itself: systemd has opened them, listens on them while the service is not
// running, and hands them over as descriptors 3, 4, ... when the first client
// connects. The protocol is systemd's sd_listen_fds(3): LISTEN_FDS says how
// many descriptors there are, LISTEN_PID names the process they are meant
// for (so that a child that inherits the variables does not take them).
namespace SocketActivation {

// SD_LISTEN_FDS_START: where systemd puts the first socket.
constexpr int firstDescriptor = 3;

// The service listens on a handful of addresses; a count beyond this is not
// one that systemd would hand over, so the variables are garbage.
constexpr int maximumSockets = 64;

// The listening sockets handed to this process, or the message saying why
// they cannot be used. None (an empty list) when the process was not started
// by socket activation. Reads LISTEN_PID and LISTEN_FDS and then unsets them
// (and LISTEN_FDNAMES), as sd_listen_fds(1) does.
std::variant<QList<qintptr>, QString> takeListeningSockets();

// The same, from the variables' values as given: for the process ownPid,
// whose sockets begin at descriptor first. Every descriptor must be a
// listening TCP socket on IPv4 or IPv6; each is marked close-on-exec.
std::variant<QList<qintptr>, QString> listeningSockets(const QByteArray &listenPid,
                                                       const QByteArray &listenFds, qint64 ownPid,
                                                       int first = firstDescriptor);

} // namespace SocketActivation

// Emits idle() once the server has accepted no connection for the given
// time, none of the connections it accepted is still open, and no client
// waits in a listening socket's queue, so that a service started on demand
// can end and leave its sockets to systemd again. Accepting stops before
// idle() is emitted: a client that connects after that waits in the queue,
// which systemd keeps, and the next start of the service answers it, so
// nothing is accepted and then dropped.
class IdleExit : public QObject {
    Q_OBJECT

public:
    IdleExit(MapServer *server, std::chrono::milliseconds timeout, QObject *parent = nullptr);
    // Work that must not be cut short by the exit, such as the place
    // index being made: while busy() holds, the idle time starts again.
    void setBusy(std::function<bool()> busy) { working = std::move(busy); }

signals:
    void idle();

private:
    void expired();

    QPointer<MapServer> server;
    QTimer timer;
    std::function<bool()> working;
};
