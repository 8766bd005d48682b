// Two thousand fixes and replies through the program's real paths, mixed
// good, failed, undecodable and out of order. Counts and memory, never time.
#include "loopbackserver.h"
#include "mainwindow.h"
#include "testpositionplugin.h"
#include "testsupport.h"

#include <QNetworkReply>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace TestSupport;

class tst_Soak : public QObject {
    Q_OBJECT

private slots:
    void twoThousandReplies();
};

void tst_Soak::twoThousandReplies()
{
    LoopbackServer server;
    qputenv("MERIDANE_MAP_HOST", server.hostAndPort().toUtf8());
    ManagerProbe probe;
    MainWindow window(nullptr);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    TestPositionSource *source = clickForSource(window);
    QVERIFY(source);

    auto solid = [](QRgb colour) {
        return LoopbackServer::response(200, encode(solidImage(64, 64, colour), "PNG"));
    };
    const QRgb early = qRgb(200, 30, 30);
    const QRgb late = qRgb(30, 30, 200);
    const QByteArray earlyMap = solid(early);
    const QByteArray lateMap = solid(late);
    const QByteArray failed = LoopbackServer::response(503, lateMap);
    const QByteArray undecodable = LoopbackServer::response(200, "<html>busy</html>", "text/html");

    // Each round: a held good map, a failure, an undecodable body and a good
    // map; the held one is answered last, so it finishes out of order.
    const int rounds = 500;
    const int perRound = 4;
    qint64 afterFirstQuarter = 0;
    int finished = 0;
    for (int round = 0; round < rounds; ++round) {
        server.enqueue({LoopbackServer::Behaviour::Hold, earlyMap});
        server.enqueue(failed);
        server.enqueue(undecodable);
        server.enqueue(lateMap);
        const int requestsBefore = int(server.targets().size());
        for (int i = 0; i < perRound; ++i) {
            // A click, as the user's: the fix that the start replays is skipped.
            QTest::mouseClick(button(window), Qt::LeftButton);
            source->sendFix(TestPositionSource::fix(-27.5 + round * 0.001, 153.0 + i * 0.001));
        }
        QVERIFY(probe.manager());
        QSignalSpy finishedSpy(probe.manager(), &QNetworkAccessManager::finished);
        while (finishedSpy.size() < perRound - 1)
            QVERIFY(finishedSpy.wait());
        QCOMPARE(server.targets().size(), requestsBefore + perRound);
        server.release(requestsBefore);
        QVERIFY(finishedSpy.wait());
        QCOMPARE(finishedSpy.size(), perRound);
        finished += perRound;

        // The held map finished last, so it is the one shown.
        QCOMPARE(window.grab().toImage().pixel(5, 5), early);

        if (finished == rounds * perRound / 4) {
            QTRY_VERIFY(probe.manager()->findChildren<QNetworkReply *>().isEmpty());
            afterFirstQuarter = residentKiB();
        }
    }

    QTRY_VERIFY(probe.manager()->findChildren<QNetworkReply *>().isEmpty());
    const qint64 atEnd = residentKiB();
    qInfo("%d replies; resident %lld KiB after the first quarter, %lld KiB at the end", finished,
          afterFirstQuarter, atEnd);
    QCOMPARE(finished, 2000);
    QCOMPARE(server.targets().size(), 2000);
    QCOMPARE(source->stopCount(), 2000);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the resident size grows with its own shadow
    // memory and allocator; there LeakSanitizer checks for leaks instead.
    qInfo("resident growth not checked under AddressSanitizer");
#else
    QVERIFY2(atEnd - afterFirstQuarter <= 2048,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(atEnd - afterFirstQuarter)));
#endif
}

QTEST_MAIN(tst_Soak)
#include "tst_soak.moc"
