#ifndef LOOPBACKSERVER_H
#define LOOPBACKSERVER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QTcpServer>
#include <QTcpSocket>

// An HTTP server on 127.0.0.1 that records each request target as it arrives
// on the wire and answers with canned bytes, one queued answer per request.
class LoopbackServer : public QObject {
    Q_OBJECT

public:
    enum class Behaviour {
        Send, // send the bytes, then close the connection
        Hold, // keep the bytes until release() is called for the request
        Stall, // read the request and never answer
        ResetAfter, // send the bytes, then reset the connection
        Endless, // send the bytes as headers, then body bytes until the client goes
    };
    struct Answer {
        Behaviour behaviour = Behaviour::Send;
        QByteArray bytes;
    };

    explicit LoopbackServer(QObject *parent = nullptr);
    ~LoopbackServer() override;

    QString hostAndPort() const;

    void enqueue(const Answer &answer);
    void enqueue(const QByteArray &bytes) { enqueue({Behaviour::Send, bytes}); }
    void release(int request);
    // Drops the answers queued for requests that never came.
    void discardAnswers() { answers.clear(); }

    QList<QByteArray> targets() const { return receivedTargets; }
    int openConnections() const;
    // Of those, the ones on which a request has arrived.
    int openConnectionsWithRequest() const;
    qint64 endlessBytesSent() const { return endlessSent; }

    static QByteArray response(int status, const QByteArray &body,
                               const QByteArray &contentType = "image/png",
                               const QByteArray &extraHeaders = {});

signals:
    void requestReceived(const QByteArray &target);

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray received;
        int request = -1; // index into receivedTargets once the request has arrived
        Answer held;
    };

    void readRequest(Connection &connection);
    void send(QTcpSocket *socket, const Answer &answer);
    void feedEndless(QTcpSocket *socket);

    QTcpServer server;
    QList<Connection *> connections;
    QQueue<Answer> answers;
    QList<QByteArray> receivedTargets;
    qint64 endlessSent = 0;
};

#endif
