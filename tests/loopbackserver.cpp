/*
 * Accepts loopback TCP connections and plays back prepared answers, one request per connection. A
 * new connection gets a heap record that lives until its socket disconnects or the server is
 * destroyed. Once the request's header block is complete, its target is logged, the next queued
 * answer is taken and its behaviour decides what goes out and how the connection ends. A held
 * answer waits in the record for a later release by request number. Answers must be queued before
 * the request arrives, or it gets a 404.
 */
#include "loopbackserver.h"
#include "resetconnection.h"

#include <QHostAddress>

namespace {

// However long a client keeps reading, an endless answer stops here.
constexpr qint64 endlessLimit = qint64(2) * 1024 * 1024 * 1024;
constexpr qint64 endlessChunk = 64 * 1024;
// With 64 KiB chunks, four fill an empty queue to this mark.
constexpr qint64 endlessQueued = 256 * 1024;

} // namespace

LoopbackServer::LoopbackServer(QObject *parent)
    : QObject(parent)
{
    if (!server.listen(QHostAddress::LocalHost))
        qFatal("loopback server: cannot listen: %s", qPrintable(server.errorString()));
    connect(&server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto *connection = new Connection;
            connection->socket = socket;
            connections.append(connection);
            connect(socket, &QTcpSocket::readyRead, this,
                    [this, connection] { readRequest(*connection); });
            connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
                connections.removeOne(connection);
                // The socket is still emitting this signal, so its deletion waits for the event
                // loop.
                connection->socket->deleteLater();
                delete connection;
            });
        }
    });
}

LoopbackServer::~LoopbackServer()
{
    for (Connection *connection : std::as_const(connections)) {
        if (connection->socket) {
            // Deleting a connected socket emits disconnected, whose handler would change the list
            // during this loop and delete the record a second time.
            connection->socket->disconnect(this);
            delete connection->socket;
        }
        delete connection;
    }
}

QString LoopbackServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
}

void LoopbackServer::enqueue(const Answer &answer)
{
    answers.enqueue(answer);
}

void LoopbackServer::release(int request)
{
    for (Connection *connection : std::as_const(connections)) {
        if (connection->request == request && connection->held.behaviour == Behaviour::Hold) {
            // send() writes nothing for Hold, so the behaviour changes first. It also makes a
            // second release of the same request fatal.
            connection->held.behaviour = Behaviour::Send;
            if (connection->socket)
                send(connection->socket, connection->held);
            return;
        }
    }
    qFatal("loopback server: request %d is not held", request);
}

int LoopbackServer::openConnections() const
{
    int open = 0;
    for (const Connection *connection : connections) {
        // A socket still flushing its answer after disconnectFromHost() is in the closing state
        // and is not counted.
        if (connection->socket && connection->socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

int LoopbackServer::openConnectionsWithRequest() const
{
    int open = 0;
    for (const Connection *connection : connections) {
        if (connection->request >= 0 && connection->socket &&
            connection->socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

QByteArray LoopbackServer::response(int status, const QByteArray &body,
                                    const QByteArray &contentType, const QByteArray &extraHeaders)
{
    // extraHeaders must end each header with CRLF, as the blank line follows directly.
    return "HTTP/1.1 " + QByteArray::number(status) + " Canned\r\nContent-Type: " + contentType +
        "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
        extraHeaders + "\r\n" + body;
}

void LoopbackServer::readRequest(Connection &connection)
{
    connection.received += connection.socket->readAll();
    // Headers may come in several reads. After the first request, further input gets no answer.
    if (connection.request >= 0 || !connection.received.contains("\r\n\r\n"))
        return;

    // "GET <target> HTTP/1.1"
    const QList<QByteArray> requestLine =
        connection.received.left(connection.received.indexOf("\r\n")).split(' ');
    const QByteArray target = requestLine.value(1);
    // Taken before the append, so the first request is number 0.
    connection.request = int(receivedTargets.size());
    connection.received = {};
    receivedTargets.append(target);

    const Answer answer = answers.isEmpty()
        ? Answer{Behaviour::Send, response(404, "no answer queued", "text/plain")}
        : answers.dequeue();
    if (answer.behaviour == Behaviour::Hold)
        connection.held = answer;
    else
        send(connection.socket, answer);
    // Sending can close the socket and delete the connection, so only local copies are used from
    // here.
    emit requestReceived(target);
}

void LoopbackServer::send(QTcpSocket *socket, const Answer &answer)
{
    switch (answer.behaviour) {
    case Behaviour::Send:
        socket->write(answer.bytes);
        socket->disconnectFromHost();
        break;
    case Behaviour::ResetAfter:
        socket->write(answer.bytes);
        resetConnection(socket);
        break;
    case Behaviour::Endless:
        socket->write(answer.bytes);
        // Each write that drains refills the queue, and the direct call below starts the cycle.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feedEndless(socket); });
        feedEndless(socket);
        break;
    case Behaviour::Hold:
    case Behaviour::Stall:
        break;
    }
}

void LoopbackServer::feedEndless(QTcpSocket *socket)
{
    static const QByteArray chunk(endlessChunk, '\x5a');
    while (socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() < endlessQueued) {
        // The total covers all endless answers of this server, not one connection, and leaves out
        // their header bytes.
        if (endlessSent >= endlessLimit) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(chunk);
        endlessSent += chunk.size();
    }
}
