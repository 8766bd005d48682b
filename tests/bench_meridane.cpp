// Prints each figure of the program beside a baseline measured in the same
// run, and their ratio. Not a test: nothing here passes or fails.
#include "loopbacklistener.h"
#include "loopbackserver.h"
#include "mainwindow.h"
#include "testpositionplugin.h"
#include "testsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace TestSupport;
using Clock = std::chrono::steady_clock;

namespace {

// The index is the fraction of the count rounded down, so the median of 200 times is index 100,
// the 101st smallest. The vector is taken by value, so sorting leaves the caller's order alone. It
// must hold at least one value.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // A fraction of 1 would give an index one past the end; the minimum holds it to the last
    // value.
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// The clock stops after work returns, so destroying the locals of a lambda, a whole window for
// one, is part of its time.
double microseconds(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1000.0;
}

// Runs the two alternately, each first in every other round, so that drift of
// the machine and warm caches favour neither; prints their medians.
void compare(const char *name, int runs, const std::function<void()> &program,
             const std::function<void()> &baseline, double aim,
             const std::function<void()> &between = {})
{
    // One round unmeasured, for what Qt does once per process (loading the
    // font database, for one).
    program();
    baseline();
    if (between)
        between();

    std::vector<double> programTimes, baselineTimes;
    // Round 0 times the program and then the baseline, round 1 the baseline and then the program.
    // Each side ends with exactly one time per round.
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((run + turn) % 2 == 0)
                programTimes.push_back(microseconds(program));
            else
                baselineTimes.push_back(microseconds(baseline));
            // Runs after the time is stored, so clearing up is charged to neither side and does
            // not spill into the next measurement.
            if (between)
                between();
        }
    }
    // The ratio printed is that of the two medians, not a median of ratios per round. The aim is
    // only printed, never compared.
    const double p = percentile(programTimes, 0.5);
    const double b = percentile(baselineTimes, 0.5);
    std::printf("%-34s %10.1f us   baseline %10.1f us   ratio %.3f   (aim <= %.2f, %d runs)\n",
                name, p, b, p / b, aim, runs);
    // A qFatal in a later group aborts the process, which need not write out buffered output;
    // flushing keeps the figures already measured.
    std::fflush(stdout);
}

// Deferred deletions are sent explicitly because processEvents, called outside a running event
// loop, does not carry them out. Without this, objects released with deleteLater would pile up
// over the rounds.
void drainEvents()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void benchConstruction()
{
    compare(
        "construct, show, first paint", 200,
        [] {
            MainWindow window(nullptr);
            window.show();
            // Renders the window into a pixmap at once, so the first paint falls inside the
            // measured time without waiting for the event loop.
            window.grab();
        },
        // The same widgets in the same order as the form builds them (the
        // button's text last), without object names and the connection by name.
        [] {
            QMainWindow window;
            window.resize(171, 165);
            auto *central = new QWidget(&window);
            auto *button = new QPushButton(central);
            button->setGeometry(20, 90, 141, 23);
            (new QLineEdit(central))->setGeometry(20, 50, 141, 20);
            (new QLineEdit(central))->setGeometry(20, 20, 141, 20);
            window.setCentralWidget(central);
            button->setText(QStringLiteral("Geocoder"));
            window.setWindowTitle(QStringLiteral("Meridane"));
            window.show();
            window.grab();
        },
        1.10, drainEvents);
}

QImage mapImage()
{
    return coordinateImage(640, 640);
}

// All replies are fetched before the measuring starts, so the network has no part in the times. A
// reply's body can be read only once, which is why each call gets a reply of its own.
void benchReply()
{
    const QByteArray png = encode(mapImage(), "PNG");
    LoopbackServer server;
    QNetworkAccessManager manager;
    const int runs = 100;
    std::vector<QNetworkReply *> replies;
    // One reply for each run, and one for the unmeasured round.
    for (int i = 0; i < runs + 1; ++i) {
        server.enqueue(LoopbackServer::response(200, png));
        QNetworkReply *reply = manager.get(
            QNetworkRequest(QUrl(QStringLiteral("http://") + server.hostAndPort() + "/map.png")));
        // The reply finishes only once the event loop runs, which is inside wait, so a spy made
        // after the get still sees the signal.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(10000))
            qFatal("no reply from the loopback server");
        replies.push_back(reply);
    }

    MainWindow window(nullptr);
    // The slot is looked up by its normalised signature. The text must follow any change to the
    // slot's name or parameter, or the lookup yields an invalid method and invoke calls nothing.
    const QMetaMethod slot = window.metaObject()->method(
        window.metaObject()->indexOfMethod("handleNetworkData(QNetworkReply*)"));
    // Index 0 goes to the unmeasured round and 1 to 100 to the measured ones, which uses up the
    // 101 replies exactly.
    size_t next = 0;
    compare(
        "handleNetworkData, 640x640 PNG", runs,
        [&] {
            // A direct connection runs the slot before invoke returns, so its whole work is timed.
            slot.invoke(&window, Qt::DirectConnection, Q_ARG(QNetworkReply *, replies[next++]));
        },
        [&] {
            QImage image;
            image.loadFromData(png);
            QPixmap pixmap = QPixmap::fromImage(image);
        },
        1.10, drainEvents);
}

// Brings a real window to the state of showing a map, by a click, a fix and a reply, then times
// its painting against drawing the same pixmap directly.
void benchPaint()
{
    LoopbackServer server;
    qputenv("MERIDANE_MAP_HOST", server.hostAndPort().toUtf8());
    ManagerProbe probe;
    MainWindow window(nullptr);
    window.resize(640, 640);
    window.show();
    server.enqueue(LoopbackServer::response(200, encode(mapImage(), "PNG")));
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("pushButton")),
                      Qt::LeftButton);
    window.findChild<TestPositionSource *>()->sendFix(TestPositionSource::fix(1, 2));
    QSignalSpy finished(probe.manager(), &QNetworkAccessManager::finished);
    if (!finished.wait(10000))
        qFatal("no map from the loopback server");

    const QPixmap map = QPixmap::fromImage(mapImage());
    QPixmap target(640, 640);
    // A new pixmap's content is undefined; the fill gives the pixel check below a known start.
    target.fill(Qt::black);
    window.render(&target, QPoint(), QRegion(), QWidget::RenderFlags());
    if (target.toImage().pixel(300, 300) != coordinateColour(300, 300))
        qFatal("the window did not paint its map");
    compare(
        "paintEvent, 640x640 map", 500,
        // Only the window's own paint handler: no background, no children.
        [&] { window.render(&target, QPoint(), QRegion(), QWidget::RenderFlags()); },
        [&] {
            QPainter painter(&target);
            painter.drawPixmap(QPointF(0, 0), map);
        },
        1.05);
}

// A server on its own thread, so that the moment the request line arrives is
// taken when it arrives, not when this thread's event loop gets to it.
class ThreadedServer {
public:
    ThreadedServer()
    {
        listener = listenOnLoopback(&port, "threaded server");
        worker = std::thread([this] { serve(); });
    }
    ~ThreadedServer()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    std::atomic<int> arrived{0};
    std::atomic<Clock::rep> lastArrival{0};

private:
    void serve()
    {
        // The reply has no body and closes the connection, so each request arrives over a new one.
        static const char answer[] =
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        while (!stopping) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            std::string received;
            char buffer[4096];
            // Reads on until the first line end, since a request line may arrive in pieces.
            while (received.find("\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                received.append(buffer, size_t(got));
            }
            // The time is stored before the count goes up, so whoever sees the new count also
            // finds the time that belongs to it.
            lastArrival = Clock::now().time_since_epoch().count();
            ++arrived;
            ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// Measures from handing over a fix to the request line reaching the server's thread, connecting
// included. Both moments come from the same steady clock, so they can be subtracted across
// threads.
void benchFixToRequest()
{
    ThreadedServer server;
    qputenv("MERIDANE_MAP_HOST", server.hostAndPort().toUtf8());
    ManagerProbe probe;
    MainWindow window(nullptr);
    window.show();
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("pushButton")),
                      Qt::LeftButton);
    auto *source = window.findChild<TestPositionSource *>();

    const int runs = 500;
    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        // Read before the fix is sent; otherwise a fast request could already be counted and the
        // loop below would miss it.
        const int before = server.arrived;
        const Clock::time_point sent = Clock::now();
        source->sendFix(TestPositionSource::fix(-27.47, 153.02));
        // The request goes out through this thread's event loop, so events must be processed while
        // waiting. The polling does not blur the figure, as the server notes the arrival itself.
        while (server.arrived == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const Clock::time_point arrival{Clock::duration(server.lastArrival.load())};
        latencies.push_back(std::chrono::duration<double, std::micro>(arrival - sent).count());
        // Let the reply finish and be released before the next fix.
        QSignalSpy finished(probe.manager(), &QNetworkAccessManager::finished);
        // Replies are children of their manager. If none is left, waiting for another finished
        // signal would only use up the five seconds.
        if (!probe.manager()->findChildren<QNetworkReply *>().isEmpty())
            finished.wait(5000);
        drainEvents();
        // Started as the user starts it, so that the replayed fix is skipped.
        QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("pushButton")),
                          Qt::LeftButton);
    }
    std::printf("%-34s median %8.1f us   99th percentile %8.1f us   (%d fixes)\n",
                "valid fix to request line", percentile(latencies, 0.5),
                percentile(latencies, 0.99), runs);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::printf("Meridane benchmarks, Qt %s, offscreen platform\n", qVersion());
    // With names on the command line, only those groups run.
    const QStringList only = QCoreApplication::arguments().mid(1);
    const QList<QPair<QString, void (*)()>> groups = {
        {QStringLiteral("construct"), benchConstruction},
        {QStringLiteral("reply"), benchReply},
        {QStringLiteral("paint"), benchPaint},
        {QStringLiteral("latency"), benchFixToRequest},
    };
    // Groups run in the table's order, whatever the order of the names given; a name not in the
    // table selects nothing.
    for (const auto &[name, run] : groups) {
        if (only.isEmpty() || only.contains(name))
            run();
    }
    return 0;
}
