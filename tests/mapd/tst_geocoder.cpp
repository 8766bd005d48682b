// The operator's geocoder against a stand-in upstream on loopback: the
// answers it takes, and the hostile ones it gives up on within its time and
// without holding what they send.
#include "../loopbacklistener.h"
#include "places/geocoder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A Nominatim stand-in in threads of its own, on blocking sockets, so that
// it sends as fast as the kernel takes the bytes whatever the thread that
// asks is doing, and so that a lookup may block the test's own thread.
class Upstream {
public:
    // What the upstream writes after it has read a request: each call gives
    // the next bytes and the pause before them; empty bytes end the answer
    // and close the connection. Called on the connection's own thread.
    using Script = std::function<QByteArray(qint64 step, std::chrono::milliseconds *pause)>;

    explicit Upstream(Script script)
        : script(std::move(script))
    {
        listener = listenOnLoopback(&port, "the stand-in upstream");
        acceptor = std::thread([this] { acceptLoop(); });
    }

    ~Upstream()
    {
        stopping = true;
        acceptor.join();
        for (std::thread &connection : connections)
            connection.join();
        ::close(listener);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/search").arg(port)); }
    qint64 bytesSent() const { return sent; }
    // Connections the client closed, or that failed as the upstream wrote.
    int connectionsEnded() const { return ended; }
    QByteArrayList requests() const
    {
        std::lock_guard locked(mutex);
        return received;
    }

private:
    void acceptLoop()
    {
        while (!stopping) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                continue;
            std::lock_guard locked(mutex);
            connections.emplace_back([this, socket] {
                serve(socket);
                if (!stopping)
                    ++ended;
                ::close(socket);
            });
        }
    }

    // Waits a few milliseconds for the client to close its end.
    static bool hungUp(int socket)
    {
        pollfd closed{socket, POLLRDHUP, 0};
        return ::poll(&closed, 1, 5) > 0;
    }

    // Waits until the socket may take bytes or the test ends; false if the
    // client went away.
    bool writable(int socket)
    {
        while (!stopping) {
            pollfd ready{socket, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, 20);
            if (polled > 0)
                return !(ready.revents & (POLLERR | POLLHUP));
            if (polled < 0)
                return false;
        }
        return false;
    }

    void serve(int socket)
    {
        QByteArray head;
        while (!stopping && !head.contains("\r\n\r\n") && head.size() < 64 * 1024) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            head.append(buffer, got);
        }
        {
            std::lock_guard locked(mutex);
            received.append(head);
        }
        for (qint64 step = 0; !stopping; ++step) {
            std::chrono::milliseconds pause{0};
            const QByteArray bytes = script(step, &pause);
            if (bytes.isEmpty())
                return;
            for (auto until = std::chrono::steady_clock::now() + pause;
                 !stopping && std::chrono::steady_clock::now() < until;) {
                if (hungUp(socket))
                    return;
            }
            for (qsizetype done = 0; done < bytes.size();) {
                if (!writable(socket))
                    return;
                const ssize_t wrote =
                    ::send(socket, bytes.constData() + done, size_t(bytes.size() - done),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    return;
                if (wrote > 0) {
                    done += wrote;
                    sent += wrote;
                }
            }
        }
    }

    Script script;
    int listener = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<qint64> sent{0};
    std::atomic<int> ended{0};
    mutable std::mutex mutex;
    QByteArrayList received;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

// The bytes given once, then the connection closed.
Upstream::Script once(const QByteArray &bytes)
{
    return [bytes](qint64 step, std::chrono::milliseconds *) {
        return step == 0 ? bytes : QByteArray();
    };
}

// The first bytes, then more without end, each after the pause.
Upstream::Script endless(const QByteArray &first, const QByteArray &more,
                         std::chrono::milliseconds pause = 0ms)
{
    return [first, more, pause](qint64 step, std::chrono::milliseconds *wait) {
        if (step == 0)
            return first;
        *wait = pause;
        return more;
    };
}

QByteArray answer(const QByteArray &status, const QByteArray &body,
                  const QByteArray &fields = "Content-Type: application/json\r\n")
{
    return "HTTP/1.1 " + status + "\r\n" + fields +
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A line of this process's /proc status, in KiB.
qint64 statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The most this process holds from now on is measured from what it holds
// now: the kernel sets its peak back to its present size (proc(5),
// clear_refs "5"), so that an earlier row's peak is not this one's. Where
// that cannot be done, from the peak so far, which is a weaker check.
qint64 startPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly) && clear.write("5") == 1) {
        clear.close();
        return statusKib("VmRSS:");
    }
    return statusKib("VmHWM:");
}

} // namespace

class tst_Geocoder : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void hostileUpstream_data();
    void hostileUpstream();
    void stopsWhileAsking();
};

void tst_Geocoder::answers_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<Geocoder::Outcome>("outcome");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");

    QTest::newRow("a place found") << answer("200 OK", R"([{"lat":"10.5","lon":"-20.25"}])")
                                   << Geocoder::Outcome::Found << 10.5 << -20.25;
    QTest::newRow("no place: an empty list")
        << answer("200 OK", "[]") << Geocoder::Outcome::NotFound << 0.0 << 0.0;
    QTest::newRow("a body that is not JSON")
        << answer("200 OK", R"([{"lat":"10.5","lon")") << Geocoder::Outcome::Failed << 0.0 << 0.0;
    QTest::newRow("a latitude past the pole") << answer("200 OK", R"([{"lat":"91","lon":"20"}])")
                                              << Geocoder::Outcome::Failed << 0.0 << 0.0;
    QTest::newRow("a longitude past the antimeridian")
        << answer("200 OK", R"([{"lat":"10","lon":"-180.5"}])") << Geocoder::Outcome::Failed << 0.0
        << 0.0;
    QTest::newRow("a server error")
        << answer("500 Internal Server Error", R"([{"lat":"10.5","lon":"20.25"}])")
        << Geocoder::Outcome::Failed << 0.0 << 0.0;
    // Not followed, even to the same host: the upstream is asked once.
    QTest::newRow("a redirect on the same host")
        << answer("302 Found", {},
                  "Location: /search?q=elsewhere&format=jsonv2&limit=1\r\n"
                  "Content-Type: application/json\r\n")
        << Geocoder::Outcome::Failed << 0.0 << 0.0;
}

// The answers taken and refused; the request as Nominatim's policy asks for
// it, the name encoded whole and written to no log.
void tst_Geocoder::answers()
{
    QFETCH(QByteArray, response);
    QFETCH(Geocoder::Outcome, outcome);
    QFETCH(double, latitude);
    QFETCH(double, longitude);

    Upstream upstream(once(response));
    Geocoder geocoder(upstream.url(), "meridane-mapd/test");

    // What the service writes to its journal meanwhile: its own lines go
    // to the standard error, Qt's through the message handler.
    static QStringList logged;
    logged.clear();
    QTemporaryFile journal;
    QVERIFY(journal.open());
    std::fflush(stderr);
    const int standardError = ::dup(STDERR_FILENO);
    QVERIFY(standardError >= 0);
    QVERIFY(::dup2(journal.handle(), STDERR_FILENO) >= 0);
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            logged.append(message);
        });
    const Geocoder::Answer answer = geocoder.lookup(QStringLiteral("12 Acacia Ave & Sons=1"));
    qInstallMessageHandler(previous);
    std::fflush(stderr);
    ::dup2(standardError, STDERR_FILENO);
    ::close(standardError);
    journal.seek(0);
    logged.append(QString::fromUtf8(journal.readAll()));

    QCOMPARE(answer.outcome, outcome);
    QCOMPARE(answer.position.latitude, latitude);
    QCOMPARE(answer.position.longitude, longitude);
    QCOMPARE(geocoder.requestsMade(), 1);
    const QByteArrayList asked = upstream.requests();
    QCOMPARE(asked.size(), 1);
    QVERIFY2(
        asked.first().startsWith(
            "GET /search?q=12%20Acacia%20Ave%20%26%20Sons%3D1&format=jsonv2&limit=1 HTTP/1.1\r\n"),
        asked.first().constData());
    QVERIFY2(asked.first().contains("\r\nUser-Agent: meridane-mapd/test\r\n"),
             asked.first().constData());
    for (const QString &line : std::as_const(logged))
        QVERIFY2(!line.contains(QLatin1String("Acacia")), qPrintable(line));
    // A failure says why, for the operator.
    if (outcome == Geocoder::Outcome::Failed)
        QVERIFY2(logged.join(u'\n').contains(QLatin1String("the geocoder failed: ")),
                 qPrintable(logged.join(u'\n')));
}

void tst_Geocoder::hostileUpstream_data()
{
    QTest::addColumn<std::shared_ptr<Upstream::Script>>("script");

    const auto row = [](const char *name, Upstream::Script script) {
        QTest::newRow(name) << std::make_shared<Upstream::Script>(std::move(script));
    };
    row("no answer ever", [](qint64, std::chrono::milliseconds *pause) {
        *pause = 60s;
        return QByteArray("HTTP/1.1 200 OK\r\n");
    });
    // A field every 20 ms: the header far under its size limit for the
    // request's whole time, and never done.
    row("header fields trickled without end",
        endless("HTTP/1.1 200 OK\r\n", "X-Padding: 1\r\n", 20ms));
    row("one header field without end",
        endless("HTTP/1.1 200 OK\r\nX-Padding: ", QByteArray(64 * 1024, 'a')));
    row("chunk-size lines without end",
        endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                QByteArray(64 * 1024, '0')));
    row("chunks of one byte without end",
        endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                QByteArray("1\r\n[\r\n").repeated(8 * 1024)));
    row("one chunk of a gigabyte",
        endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n",
                QByteArray(64 * 1024, ' ')));
    row("a body without end at full speed",
        endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[",
                QByteArray(64 * 1024, ' ')));
    row("a body of a gigabyte at full speed",
        endless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n[",
                QByteArray(64 * 1024, ' ')));
    row("a body trickled a byte every 100 ms",
        endless("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[", " ", 100ms));
}

// Each way a hostile upstream may hold a lookup: it fails within the
// request's time (a map waits for it), and what the upstream sends is not
// held. The bounds are generous, so as not to depend on the machine's load.
void tst_Geocoder::hostileUpstream()
{
    QFETCH(std::shared_ptr<Upstream::Script>, script);

    Upstream upstream(*script);
    Geocoder geocoder(upstream.url(), "meridane-mapd/test");
    const qint64 before = startPeak();
    QElapsedTimer elapsed;
    elapsed.start();
    const Geocoder::Answer answer = geocoder.lookup(QStringLiteral("Testham"));
    const qint64 took = elapsed.elapsed();
    const qint64 grewKib = statusKib("VmHWM:") - before;
    qInfo("failed after %lld ms; peak memory %lld KiB above the lookup's start; the upstream "
          "sent %lld KiB",
          took, grewKib, upstream.bytesSent() / 1024);

    QCOMPARE(answer.outcome, Geocoder::Outcome::Failed);
    const qint64 limit = Geocoder::requestTimeout.count() + 1500;
    QVERIFY2(took < limit, qPrintable(QStringLiteral("%1 ms").arg(took)));
    QVERIFY2(grewKib < 20 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grewKib)));
    // What the kernel's buffers on loopback take, and no more.
    QVERIFY2(upstream.bytesSent() < 32 * 1024 * 1024,
             qPrintable(QStringLiteral("%1 bytes").arg(upstream.bytesSent())));
    // A failure is asked again, at its turn: it is not kept.
    QCOMPARE(geocoder.requestsMade(), 1);
    // Nor is its connection.
    QTRY_COMPARE_WITH_TIMEOUT(upstream.connectionsEnded(), 1, 1000);
}

// The service stops with a lookup in flight: the geocoder goes at once, and
// the lookup that waited returns a failure rather than the upstream's
// answer or its time out.
void tst_Geocoder::stopsWhileAsking()
{
    Upstream upstream([](qint64, std::chrono::milliseconds *pause) {
        *pause = 60s;
        return QByteArray("HTTP/1.1 200 OK\r\n");
    });
    auto geocoder = std::make_unique<Geocoder>(upstream.url(), "meridane-mapd/test");
    QElapsedTimer elapsed;
    elapsed.start();
    std::future<Geocoder::Answer> asked = std::async(
        std::launch::async, [&geocoder] { return geocoder->lookup(QStringLiteral("Testham")); });
    QTRY_COMPARE(upstream.requests().size(), 1);
    QElapsedTimer stopping;
    stopping.start();
    geocoder.reset();
    const qint64 stopTook = stopping.elapsed();
    QCOMPARE(asked.wait_for(0s), std::future_status::ready);
    QCOMPARE(asked.get().outcome, Geocoder::Outcome::Failed);
    qInfo("stopped in %lld ms, %lld ms after the lookup began", stopTook, elapsed.elapsed());
    QVERIFY2(stopTook < 1000, qPrintable(QStringLiteral("%1 ms").arg(stopTook)));
    // Its connection went with it.
    QTRY_COMPARE_WITH_TIMEOUT(upstream.connectionsEnded(), 1, 1000);
}

QTEST_GUILESS_MAIN(tst_Geocoder)
#include "tst_geocoder.moc"
