// The figures at /metrics as Prometheus reads them: histograms whose buckets
// count every observation at or below their bound, so that its quantiles
// come out right.
#include "base/metrics.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <functional>

namespace {

// A series' value by its full name and labels, such as
// `meridane_mapd_render_seconds_bucket{le="0.5"}`; NaN if it is absent.
double series(const QByteArray &text, const QByteArray &name)
{
    // The space is part of the match, so a name that is only the beginning of a longer one does
    // not match that line. The value is what follows the space.
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    // Zero would not do for an absent series, since counters() expects some series to be present
    // and 0. NaN equals none of the expected figures and fails the tolerance check on the sum too.
    return std::nan("");
}

// Every bucket of a histogram, in the order written, with its bound.
QList<std::pair<QByteArray, double>> buckets(const QByteArray &text, const QByteArray &histogram)
{
    QList<std::pair<QByteArray, double>> found;
    // For a line ending in _bucket{le="0.5"} 3 the captures are 0.5 and 3. The bound stays text,
    // so the tests also check how it is written, and +Inf needs no special case. The _sum and
    // _count lines do not match.
    const QRegularExpression bucket(QRegularExpression::escape(QString::fromLatin1(histogram)) +
                                    QStringLiteral("_bucket\\{le=\"([^\"]+)\"\\} (\\S+)$"));
    for (const QByteArray &line : text.split('\n')) {
        const QRegularExpressionMatch match = bucket.match(QString::fromLatin1(line));
        if (match.hasMatch())
            found.append({match.captured(1).toLatin1(), match.captured(2).toDouble()});
    }
    return found;
}

} // namespace

using Observe = std::function<void(double)>;
// Lets a function be a column of the test data, so that one test body serves both histograms.
Q_DECLARE_METATYPE(Observe)

class tst_Metrics : public QObject {
    Q_OBJECT

private slots:
    // Metrics is one instance for the whole process. Without a reset before each data row, the
    // observations of earlier rows would still be in the buckets.
    void init() { Metrics::instance().reset(); }
    void histograms_data();
    void histograms();
    void counters();
};

void tst_Metrics::histograms_data()
{
    // The name without its suffix: histograms() adds _count and _sum, and buckets() adds _bucket.
    QTest::addColumn<QByteArray>("histogram");
    QTest::addColumn<Observe>("observe");
    QTest::addColumn<QList<double>>("seconds");
    // The buckets expected: bound (as written) and count.
    QTest::addColumn<QList<std::pair<QByteArray, double>>>("expected");

    // A row must pair each of these with the name of the histogram it feeds; nothing else ties the
    // two columns together.
    const Observe render = [](double s) { Metrics::instance().observeRender(s); };
    const Observe tileFetch = [](double s) { Metrics::instance().observeTileFetch(s); };
    using Buckets = QList<std::pair<QByteArray, double>>;
    QTest::newRow("nothing observed: every bucket empty")
        << QByteArray("meridane_mapd_render_seconds") << render << QList<double>{}
        << Buckets{{"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0}, {"0.1", 0},
                   {"0.25", 0},  {"0.5", 0},  {"1", 0},     {"2.5", 0},  {"5", 0},
                   {"10", 0},    {"30", 0},   {"+Inf", 0}};
    QTest::newRow("one fast map: in every bucket")
        << QByteArray("meridane_mapd_render_seconds") << render << QList<double>{0.001}
        << Buckets{{"0.005", 1}, {"0.01", 1}, {"0.025", 1}, {"0.05", 1}, {"0.1", 1},
                   {"0.25", 1},  {"0.5", 1},  {"1", 1},     {"2.5", 1},  {"5", 1},
                   {"10", 1},    {"30", 1},   {"+Inf", 1}};
    // 0.003 counts from 0.005 on, 0.02 from 0.025 (2), both 0.2 from 0.25 (4), 0.9 from 1 (5), 3
    // from 5 (6), and 40 only in +Inf (7).
    QTest::newRow("maps of many times: counts grow with the bound")
        << QByteArray("meridane_mapd_render_seconds") << render
        << QList<double>{0.003, 0.02, 0.2, 0.2, 0.9, 3, 40}
        << Buckets{{"0.005", 1}, {"0.01", 1}, {"0.025", 2}, {"0.05", 2}, {"0.1", 2},
                   {"0.25", 4},  {"0.5", 4},  {"1", 5},     {"2.5", 5},  {"5", 6},
                   {"10", 6},    {"30", 6},   {"+Inf", 7}};
    // 0.5 and 1 are exact in binary, so rounding plays no part. If a bucket took only times below
    // its bound, these two would show 0 and 1 instead of 1 and 2.
    QTest::newRow("on a bound: counted in that bucket")
        << QByteArray("meridane_mapd_tile_fetch_seconds") << tileFetch << QList<double>{0.5, 1}
        << Buckets{{"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0}, {"0.1", 0},
                   {"0.25", 0},  {"0.5", 1},  {"1", 2},     {"2.5", 2},  {"5", 2},
                   {"10", 2},    {"30", 2},   {"+Inf", 2}};
    // 0.01 sits on its bound and holds the count at 1 from there on; 31 is above the last bound of
    // 30, so only +Inf reaches 2.
    QTest::newRow("beyond the last bound: only in +Inf")
        << QByteArray("meridane_mapd_tile_fetch_seconds") << tileFetch << QList<double>{31, 0.01}
        << Buckets{{"0.005", 0}, {"0.01", 1}, {"0.025", 1}, {"0.05", 1}, {"0.1", 1},
                   {"0.25", 1},  {"0.5", 1},  {"1", 1},     {"2.5", 1},  {"5", 1},
                   {"10", 1},    {"30", 1},   {"+Inf", 2}};
}

void tst_Metrics::histograms()
{
    using Buckets = QList<std::pair<QByteArray, double>>;
    QFETCH(QByteArray, histogram);
    QFETCH(Observe, observe);
    QFETCH(QList<double>, seconds);
    // The alias is needed here: the comma inside the pair's type would split the macro's argument.
    QFETCH(Buckets, expected);

    double total = 0;
    for (double s : seconds) {
        observe(s);
        total += s;
    }
    const QByteArray text = Metrics::instance().exposition();
    const Buckets found = buckets(text, histogram);
    // The whole list is compared, so a bucket that is missing, extra or out of order fails as
    // well. A mismatch ends the test, so last() below always has an element.
    QCOMPARE(found, expected);
    // Never decreasing, and +Inf the count, as Prometheus requires.
    for (qsizetype i = 1; i < found.size(); ++i)
        QVERIFY2(found.at(i).second >= found.at(i - 1).second, found.at(i).first.constData());
    QCOMPARE(found.last().first, QByteArray("+Inf"));
    QCOMPARE(found.last().second, series(text, histogram + "_count"));
    QCOMPARE(series(text, histogram + "_count"), double(seconds.size()));
    // The sum has been printed and read back, so it is compared with a tolerance. For the row of
    // many times it is 44.323.
    QVERIFY(std::abs(series(text, histogram + "_sum") - total) < 1e-9);
}

void tst_Metrics::counters()
{
    Metrics &metrics = Metrics::instance();
    metrics.countRequest(200);
    metrics.countRequest(200);
    metrics.countRequest(404);
    metrics.countTile(TileOutcome::Disk);
    metrics.countTile(TileOutcome::Failed);
    metrics.countTile(TileOutcome::Failed);
    // The two figures differ so that gauges written under each other's names would be noticed.
    metrics.setGauges([] { return qint64(7); }, [] { return qint64(640000); });
    const QByteArray text = metrics.exposition();
    QCOMPARE(series(text, "meridane_mapd_http_requests_total{status=\"200\"}"), 2.0);
    QCOMPARE(series(text, "meridane_mapd_http_requests_total{status=\"404\"}"), 1.0);
    // Nothing was counted as memory or fetched, yet both series must be there with 0; an absent
    // one would read as NaN.
    QCOMPARE(series(text, "meridane_mapd_tiles_total{result=\"memory\"}"), 0.0);
    QCOMPARE(series(text, "meridane_mapd_tiles_total{result=\"disk\"}"), 1.0);
    QCOMPARE(series(text, "meridane_mapd_tiles_total{result=\"fetched\"}"), 0.0);
    QCOMPARE(series(text, "meridane_mapd_tiles_total{result=\"failed\"}"), 2.0);
    QCOMPARE(series(text, "meridane_mapd_connections"), 7.0);
    QCOMPARE(series(text, "meridane_mapd_pixels_in_flight"), 640000.0);
    // The instance outlives this test, so empty functions take the place of the two lambdas.
    metrics.setGauges({}, {});
}

// No application object is made: nothing here waits for an event loop.
QTEST_APPLESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
