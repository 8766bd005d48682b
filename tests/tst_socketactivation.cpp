// Taking listening sockets from systemd, serving HTTP on them, and going
// away when idle. The sockets are made here as systemd makes them and placed
// at free descriptors of this process, so that nothing of the test's own
// (Qt's event dispatcher holds low descriptors) is overwritten.
#include "socketactivation.h"

#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Far above what the test process holds, so that the descriptors the test
// places there are free and consecutive.
constexpr int placedDescriptors = 900;

// An idle time that the tests wait a few times over.
constexpr auto idleTimeout = 300ms;

int listeningTcp(int family)
{
    const int descriptor = socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(descriptor, 16) != 0)
        qFatal("cannot listen on loopback");
    return descriptor;
}

// One descriptor of the kind a row names.
int makeDescriptor(const QString &kind, QList<int> *extra)
{
    if (kind == u"tcp4")
        return listeningTcp(AF_INET);
    if (kind == u"tcp6")
        return listeningTcp(AF_INET6);
    if (kind == u"udp")
        return socket(AF_INET, SOCK_DGRAM, 0);
    if (kind == u"pipe") {
        int ends[2];
        if (pipe(ends) != 0)
            qFatal("pipe");
        extra->append(ends[1]);
        return ends[0];
    }
    if (kind == u"connected tcp") {
        const int server = listeningTcp(AF_INET);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&address), length) != 0)
            qFatal("connect");
        extra->append(server);
        return client;
    }
    if (kind == u"unix") {
        // An abstract address: nothing on the file system.
        const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = "meridane-test-" + QByteArray::number(getpid());
        memcpy(address.sun_path + 1, name.constData(), name.size());
        if (bind(descriptor, reinterpret_cast<sockaddr *>(&address),
                 offsetof(sockaddr_un, sun_path) + 1 + name.size()) != 0 ||
            listen(descriptor, 1) != 0)
            qFatal("unix socket");
        return descriptor;
    }
    qFatal("unknown kind");
}

} // namespace

class tst_SocketActivation : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void listeningSockets_data();
    void listeningSockets();
    void takeUnsetsTheVariables();
    void servesHttpOnHandedOverSockets();
    void adoptRefusesAClosedDescriptor();
    void idleExit_data();
    void idleExit();

private:
    // Places descriptors of the given kinds at placedDescriptors and on.
    void place(const QStringList &kinds);

    QList<int> placed;
    QList<int> extra;
};

void tst_SocketActivation::place(const QStringList &kinds)
{
    for (int index = 0; index < kinds.size(); ++index) {
        const int descriptor = makeDescriptor(kinds.at(index), &extra);
        const int target = placedDescriptors + index;
        QVERIFY2(fcntl(target, F_GETFD) < 0, "the placed descriptors are in use");
        QVERIFY(dup2(descriptor, target) == target);
        close(descriptor);
        placed.append(target);
    }
}

void tst_SocketActivation::cleanup()
{
    for (const int descriptor : std::as_const(placed) + std::as_const(extra))
        close(descriptor);
    placed.clear();
    extra.clear();
}

void tst_SocketActivation::listeningSockets_data()
{
    QTest::addColumn<QByteArray>("listenPid");
    QTest::addColumn<QByteArray>("listenFds");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<int>("taken");
    QTest::addColumn<QString>("error");

    const QByteArray own = QByteArray::number(QCoreApplication::applicationPid());
    const QByteArray other = QByteArray::number(QCoreApplication::applicationPid() + 1);

    QTest::newRow("not started by systemd")
        << QByteArray() << QByteArray() << QStringList() << 0 << QString();
    QTest::newRow("one IPv4 socket") << own << "1"_qba << QStringList{"tcp4"} << 1 << QString();
    QTest::newRow("IPv4 and IPv6 sockets")
        << own << "2"_qba << QStringList{"tcp4", "tcp6"} << 2 << QString();
    QTest::newRow("sockets meant for another process")
        << other << "1"_qba << QStringList{"tcp4"} << 0 << QString();
    QTest::newRow("no sockets") << own << "0"_qba << QStringList() << 0 << QString();
    QTest::newRow("process id not a number") << "12ab"_qba
                                             << "1"_qba << QStringList{"tcp4"} << 0 << "LISTEN_PID";
    QTest::newRow("count not a number")
        << own << "two"_qba << QStringList{"tcp4"} << 0 << "LISTEN_FDS";
    QTest::newRow("count missing") << own << QByteArray() << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("negative count") << own << "-1"_qba << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("count beyond all reason")
        << own << "100000"_qba << QStringList() << 0 << "LISTEN_FDS";
    QTest::newRow("count beyond the descriptors handed over")
        << own << "2"_qba << QStringList{"tcp4"} << 0 << "is not open";
    QTest::newRow("a pipe") << own << "1"_qba << QStringList{"pipe"} << 0 << "is not a socket";
    QTest::newRow("a UDP socket") << own << "1"_qba << QStringList{"udp"} << 0
                                  << "is not a stream socket";
    QTest::newRow("a connected TCP socket after a listening one")
        << own << "2"_qba << QStringList{"tcp4", "connected tcp"} << 0 << "is not listening";
    QTest::newRow("a listening Unix socket")
        << own << "1"_qba << QStringList{"unix"} << 0 << "is not an IPv4 or IPv6 socket";
}

void tst_SocketActivation::listeningSockets()
{
    QFETCH(QByteArray, listenPid);
    QFETCH(QByteArray, listenFds);
    QFETCH(QStringList, kinds);
    QFETCH(int, taken);
    QFETCH(QString, error);

    place(kinds);
    const auto result = SocketActivation::listeningSockets(
        listenPid, listenFds, QCoreApplication::applicationPid(), placedDescriptors);
    if (!error.isEmpty()) {
        QVERIFY(std::holds_alternative<QString>(result));
        const QString message = std::get<QString>(result);
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QVERIFY(std::holds_alternative<QList<qintptr>>(result));
    const QList<qintptr> sockets = std::get<QList<qintptr>>(result);
    QCOMPARE(sockets.size(), taken);
    for (int index = 0; index < taken; ++index) {
        QCOMPARE(sockets.at(index), qintptr(placedDescriptors + index));
        QVERIFY(fcntl(placedDescriptors + index, F_GETFD) & FD_CLOEXEC);
    }
}

void tst_SocketActivation::takeUnsetsTheVariables()
{
    // Meant for another process: nothing taken, and still nothing left for
    // a child to take.
    qputenv("LISTEN_PID", QByteArray::number(QCoreApplication::applicationPid() + 1));
    qputenv("LISTEN_FDS", "1");
    qputenv("LISTEN_FDNAMES", "web");
    const auto result = SocketActivation::takeListeningSockets();
    QVERIFY(std::holds_alternative<QList<qintptr>>(result));
    QVERIFY(std::get<QList<qintptr>>(result).isEmpty());
    for (const char *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        QVERIFY2(!qEnvironmentVariableIsSet(name), name);
}

void tst_SocketActivation::servesHttpOnHandedOverSockets()
{
    place({"tcp4", "tcp6"});
    const auto result = SocketActivation::listeningSockets(
        QByteArray::number(QCoreApplication::applicationPid()), "2",
        QCoreApplication::applicationPid(), placedDescriptors);
    QVERIFY(std::holds_alternative<QList<qintptr>>(result));

    QHttpServer http;
    http.route("/", [] { return QStringLiteral("served"); });
    QList<QUrl> urls;
    for (const qintptr descriptor : std::get<QList<qintptr>>(result)) {
        auto *server = new QTcpServer(&http);
        QString error;
        QVERIFY2(SocketActivation::adopt(server, descriptor, &error), qPrintable(error));
        http.bind(server);
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(server->serverAddress().toString());
        url.setPort(server->serverPort());
        url.setPath(QStringLiteral("/"));
        urls.append(url);
    }
    // The server is the one systemd opened: the same port, on both families.
    QCOMPARE(urls.size(), 2);
    QCOMPARE(urls.at(0).host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(urls.at(1).host(), QStringLiteral("::1"));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    QVERIFY(getsockname(placedDescriptors, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    QCOMPARE(urls.at(0).port(), int(ntohs(address.sin_port)));

    QNetworkAccessManager manager;
    for (const QUrl &url : std::as_const(urls)) {
        QNetworkReply *reply = manager.get(QNetworkRequest(url));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("served"));
        reply->deleteLater();
    }
}

void tst_SocketActivation::adoptRefusesAClosedDescriptor()
{
    QTcpServer server;
    QString error;
    QVERIFY(!SocketActivation::adopt(&server, placedDescriptors, &error));
    QVERIFY2(error.contains(QString::number(placedDescriptors)), qPrintable(error));
    QVERIFY(!server.isListening());
}

void tst_SocketActivation::idleExit_data()
{
    QTest::addColumn<bool>("holdConnection");
    QTest::addColumn<int>("connectionsMeanwhile");

    QTest::newRow("no client at all") << false << 0;
    QTest::newRow("clients coming and going, each one postponing") << false << 6;
    QTest::newRow("a client that keeps its connection open") << true << 0;
}

void tst_SocketActivation::idleExit()
{
    QFETCH(bool, holdConnection);
    QFETCH(int, connectionsMeanwhile);

    QHttpServer http;
    http.route("/", [] { return QStringLiteral("served"); });
    auto *server = new QTcpServer(&http);
    QVERIFY(server->listen(QHostAddress::LocalHost));
    http.bind(server);
    IdleExit idle({server}, idleTimeout);
    QSignalSpy spy(&idle, &IdleExit::idle);

    QTcpSocket held;
    if (holdConnection) {
        // A request answered and the connection kept alive, as HTTP/1.1 does.
        held.connectToHost(QHostAddress::LocalHost, server->serverPort());
        QVERIFY(held.waitForConnected(5000));
        held.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        QTRY_VERIFY((answer += held.readAll()).contains("served"));
        QVERIFY(!spy.wait(3 * idleTimeout.count()));
        held.disconnectFromHost();
    }
    // Each connection comes before the idle time is up, half of it apart.
    for (int index = 0; index < connectionsMeanwhile; ++index) {
        QTest::qWait(idleTimeout.count() / 2);
        QCOMPARE(spy.count(), 0);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server->serverPort());
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(server->findChildren<QTcpSocket *>().size(), 1);
        client.abort();
        QTRY_VERIFY(server->findChildren<QTcpSocket *>().isEmpty());
    }
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(10 * idleTimeout.count()));
    QCOMPARE(spy.count(), 1);

    // Clients that come now wait in the queue for the service's next start.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, server->serverPort());
    QVERIFY(late.waitForConnected(5000));
    QVERIFY(!spy.wait(idleTimeout.count()));
    QVERIFY(server->findChildren<QTcpSocket *>().isEmpty());
}

QTEST_MAIN(tst_SocketActivation)
#include "tst_socketactivation.moc"
