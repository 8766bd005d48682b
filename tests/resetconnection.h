#pragma once

#include <QTcpSocket>

#include <sys/socket.h>

// Ends the connection with a reset, as a server that crashes or drops a
// client does, after what was written so far.
inline void resetConnection(QTcpSocket *socket)
{
    socket->flush();
    // A zero linger time makes the close send RST instead of FIN.
    const linger option{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket->abort();
}
