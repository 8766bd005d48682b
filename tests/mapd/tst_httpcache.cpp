/*
 * Checks the header rules of HttpCache through its static functions, with no network and no
 * application object. Most tests come as a pair: a table function lists header fields beside the
 * result expected, and its partner passes each row to one function, or to four in the case of
 * storage, and compares. Times are built from one constant moment, which is also handed to the
 * freshness calculation, so expected lifetimes are exact numbers of seconds. Tests share no state
 * that changes, so they can run in any order or singly. Where a function returns fields, the whole
 * list is compared, so order and spelling count as well as content.
 */
#include "tiles/httpcache.h"

#include <QLocale>
#include <QTest>

#include <algorithm>
#include <limits>

using Fields = HttpCache::Fields;

// Lets the field list travel in a QVariant, which is how the test tables store it for addColumn
// and QFETCH. The macro specialises a Qt template, so it has to stand outside the unnamed
// namespace below.
Q_DECLARE_METATYPE(HttpCache::Fields)

namespace {

// Marks a row whose result must be an invalid time. Neither 0 nor a negative number could serve,
// since both are real expectations below: stale at once, and stale since a minute ago.
constexpr qint64 noLifetime = std::numeric_limits<qint64>::min();

// A fixed now, so that each row's times are exact.
const QDateTime now(QDate(2026, 3, 14), QTime(12, 0, 0), Qt::UTC);

// Writes a time as an HTTP header does; the fixed now becomes "Sat, 14 Mar 2026 12:00:00 GMT". The
// C locale keeps day and month names English whatever the machine's settings. The conversion to
// UTC must come first, because GMT is only quoted text in the format and converts nothing.
QByteArray httpDateOf(const QDateTime &time)
{
    return QLocale::c()
        .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

// The number of fields of a name, case-insensitive.
int countOf(const Fields &fields, const QByteArray &name)
{
    return int(std::count_if(fields.begin(), fields.end(), [&name](const auto &field) {
        return field.first.compare(name, Qt::CaseInsensitive) == 0;
    }));
}

} // namespace

// The cache's rules without a tile server: each from an answer's fields and
// a time, as the fetcher applies them.
class tst_HttpCache : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its namesake runs
    // once for each row. Rename both together, or the test loses its rows. The two without a table
    // run once.
    void httpDate_data();
    void httpDate();
    void freshUntil_data();
    void freshUntil();
    void kept_data();
    void kept();
    void keptFields();
    void conditionalFields_data();
    void conditionalFields();
    void mergedAfter304_data();
    void mergedAfter304();
    void repeatedRevalidationsStayBounded();
    void withoutMustRevalidate_data();
    void withoutMustRevalidate();
};

// An invalid QDateTime as the expected value means the text must be refused. Only one of the three
// historic date forms is accepted, with blanks around it tolerated.
void tst_HttpCache::httpDate_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QDateTime>("expected");

    QTest::newRow("IMF-fixdate") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT")
                                 << QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    QTest::newRow("IMF-fixdate with spaces around")
        << QByteArray("  Sun, 06 Nov 1994 08:49:37 GMT ")
        << QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    QTest::newRow("obsolete RFC 850 form: not read")
        << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << QDateTime();
    QTest::newRow("asctime form: not read")
        << QByteArray("Sun Nov  6 08:49:37 1994") << QDateTime();
    QTest::newRow("a number: not read") << QByteArray("0") << QDateTime();
    QTest::newRow("empty: not read") << QByteArray() << QDateTime();
}

void tst_HttpCache::httpDate()
{
    QFETCH(QByteArray, value);
    QFETCH(QDateTime, expected);
    const QDateTime date = HttpCache::httpDate(value);
    // Validity is compared first, so a date wrongly read or wrongly refused fails here; the times
    // are compared only where the row has one.
    QCOMPARE(date.isValid(), expected.isValid());
    if (expected.isValid())
        QCOMPARE(date, expected);
}

void tst_HttpCache::freshUntil_data()
{
    QTest::addColumn<Fields>("fields");
    // Seconds after now; noLifetime: invalid, none given.
    QTest::addColumn<qint64>("freshFor");

    const QByteArray inThirtyDays = httpDateOf(now.addDays(30));
    QTest::newRow("nothing said: no lifetime")
        << Fields{{"Content-Type", "image/png"}} << noLifetime;
    QTest::newRow("max-age=60") << Fields{{"Cache-Control", "max-age=60"}} << 60LL;
    QTest::newRow("max-age among other directives, upper case")
        << Fields{{"Cache-Control", "public, MAX-AGE=600, must-revalidate"}} << 600LL;
    QTest::newRow("max-age=0: stale at once") << Fields{{"Cache-Control", "max-age=0"}} << 0LL;
    // An unusable max-age counts as absent, unlike an unusable Expires further down, which makes
    // the answer stale at once.
    QTest::newRow("max-age that is not a number: no lifetime")
        << Fields{{"Cache-Control", "max-age=soon"}} << noLifetime;
    QTest::newRow("negative max-age: no lifetime")
        << Fields{{"Cache-Control", "max-age=-5"}} << noLifetime;
    // The time already spent in other caches is subtracted: 3600 - 600 leaves 3000 seconds.
    QTest::newRow("Age takes its part of max-age")
        << Fields{{"Cache-Control", "max-age=3600"}, {"Age", "600"}} << 3000LL;
    // The result is not cut off at now: 60 - 120 gives a moment 60 seconds in the past.
    QTest::newRow("Age beyond max-age: stale already")
        << Fields{{"Cache-Control", "max-age=60"}, {"Age", "120"}} << -60LL;
    // Subtracting -100 as it stands would stretch the lifetime to 160 seconds; it has to stay 60.
    QTest::newRow("a negative Age counts for nothing")
        << Fields{{"Cache-Control", "max-age=60"}, {"Age", "-100"}} << 60LL;
    // This row and the next hold the same two fields in opposite order, so that neither the
    // position of a field nor the later of the two times can decide.
    QTest::newRow("max-age=3600 wins over an Expires thirty days out")
        << Fields{{"Cache-Control", "max-age=3600"}, {"Expires", inThirtyDays}} << 3600LL;
    QTest::newRow("max-age=3600 wins over an Expires before it")
        << Fields{{"Expires", inThirtyDays}, {"Cache-Control", "max-age=3600"}} << 3600LL;
    // With no Date to measure from, the lifetime runs from the time passed in: 30 * 24 * 3600 =
    // 2592000 seconds.
    QTest::newRow("Expires alone, no Date")
        << Fields{{"Expires", inThirtyDays}} << qint64(30 * 24 * 3600);
    // A server whose clock is two hours behind: its Expires is read from
    // its own Date, not from this machine's clock.
    QTest::newRow("Expires read from the server's Date")
        << Fields{{"Date", httpDateOf(now.addSecs(-7200))}, {"Expires", httpDateOf(now)}} << 7200LL;
    // The server did speak of expiry, so the result is a valid time equal to now and not the
    // invalid one that means nothing was said.
    QTest::newRow("Expires that cannot be read: stale at once") << Fields{{"Expires", "0"}} << 0LL;
    QTest::newRow("Expires that cannot be read with a Date: stale at once")
        << Fields{{"Date", httpDateOf(now)}, {"Expires", "-1"}} << 0LL;
    QTest::newRow("field names in any case")
        << Fields{{"cache-control", "max-age=90"}, {"AGE", "30"}} << 60LL;
}

void tst_HttpCache::freshUntil()
{
    QFETCH(Fields, fields);
    QFETCH(qint64, freshFor);
    const QDateTime until = HttpCache::freshUntil(fields, now);
    if (freshFor == noLifetime) {
        QVERIFY2(!until.isValid(), qPrintable(until.toString(Qt::ISODate)));
        return;
    }
    // Needed before the next line: secsTo gives 0 when either time is invalid, so a missing
    // lifetime would otherwise pass in the rows that expect 0.
    QVERIFY(until.isValid());
    QCOMPARE(now.secsTo(until), freshFor);
}

// In each row the last column is true exactly when the three before it are false: one objection is
// enough to keep an answer out of memory.
void tst_HttpCache::kept_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<bool>("noStore");
    QTest::addColumn<bool>("noCache");
    QTest::addColumn<bool>("variesOnEverything");
    QTest::addColumn<bool>("inMemory");

    QTest::newRow("max-age") << Fields{{"Cache-Control", "max-age=60"}} << false << false << false
                             << true;
    QTest::newRow("no-store") << Fields{{"Cache-Control", "no-store"}} << true << false << false
                              << false;
    QTest::newRow("no-cache") << Fields{{"Cache-Control", "max-age=60, no-cache"}} << false << true
                              << false << false;
    // The form that names fields is treated like the plain directive, so the whole answer is
    // affected and not just the field named.
    QTest::newRow("no-cache naming fields")
        << Fields{{"Cache-Control", "no-cache=\"Set-Cookie\""}} << false << true << false << false;
    // The directive sits in the second field and in another case, so a lookup that stopped at the
    // first Cache-Control would miss it.
    QTest::newRow("directives across two fields")
        << Fields{{"Cache-Control", "public"}, {"cache-control", "No-Store"}} << true << false
        << false << false;
    // Directives must match as whole names; a test of the prefix would refuse this answer.
    QTest::newRow("a directive that only begins like no-store")
        << Fields{{"Cache-Control", "no-storage"}} << false << false << false << true;
    QTest::newRow("Vary: *") << Fields{{"Vary", "*"}} << false << false << true << false;
    QTest::newRow("Vary listing * among fields")
        << Fields{{"Vary", "Accept-Encoding, *"}} << false << false << true << false;
    QTest::newRow("Vary: Accept-Encoding")
        << Fields{{"Vary", "Accept-Encoding"}} << false << false << false << true;
}

void tst_HttpCache::kept()
{
    QFETCH(Fields, fields);
    QFETCH(bool, noStore);
    QFETCH(bool, noCache);
    QFETCH(bool, variesOnEverything);
    QFETCH(bool, inMemory);
    QCOMPARE(HttpCache::noStore(fields), noStore);
    QCOMPARE(HttpCache::noCache(fields), noCache);
    QCOMPARE(HttpCache::variesOnEverything(fields), variesOnEverything);
    QCOMPARE(HttpCache::keptInMemory(fields), inMemory);
}

// What describes the connection is not kept with the tile.
void tst_HttpCache::keptFields()
{
    // Set-Cookie is dropped along with the connection's fields, though it is not one of them. Of
    // the eleven fields three remain, in their original order.
    const Fields answer{{"Content-Type", "image/png"},
                        {"Connection", "keep-alive"},
                        {"Keep-Alive", "timeout=5"},
                        {"Transfer-Encoding", "chunked"},
                        {"ETag", "\"v1\""},
                        {"Set-Cookie", "id=1"},
                        {"TE", "trailers"},
                        {"Trailer", "Expires"},
                        {"Upgrade", "h2c"},
                        {"Proxy-Connection", "close"},
                        {"Cache-Control", "max-age=60"}};
    const Fields expected{
        {"Content-Type", "image/png"}, {"ETag", "\"v1\""}, {"Cache-Control", "max-age=60"}};
    QCOMPARE(HttpCache::keptFields(answer), expected);
}

// Validators are copied byte for byte, with the quotes and the weak mark W/ intact, and
// If-None-Match is expected ahead of If-Modified-Since.
void tst_HttpCache::conditionalFields_data()
{
    QTest::addColumn<Fields>("kept");
    QTest::addColumn<Fields>("expected");

    QTest::newRow("ETag and Last-Modified")
        << Fields{{"ETag", "\"v1\""}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}
        << Fields{{"If-None-Match", "\"v1\""},
                  {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    QTest::newRow("ETag alone, lower case")
        << Fields{{"etag", "W/\"v2\""}} << Fields{{"If-None-Match", "W/\"v2\""}};
    QTest::newRow("Last-Modified alone")
        << Fields{{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}
        << Fields{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    // An empty list leaves the server nothing to compare with, so it cannot reply that the tile is
    // unchanged.
    QTest::newRow("no validator: an unconditional request")
        << Fields{{"Cache-Control", "max-age=60"}} << Fields{};
}

void tst_HttpCache::conditionalFields()
{
    QFETCH(Fields, kept);
    QFETCH(Fields, expected);
    QCOMPARE(HttpCache::conditionalFields(kept), expected);
}

// The expected lists fix the order too: kept fields that the answer does not name come first, in
// their old order, then the answer's own, in the answer's spelling.
void tst_HttpCache::mergedAfter304_data()
{
    QTest::addColumn<Fields>("kept");
    QTest::addColumn<Fields>("answer");
    QTest::addColumn<Fields>("expected");

    const Fields kept{{"Content-Type", "image/png"},
                      {"Content-Length", "1234"},
                      {"ETag", "\"v1\""},
                      {"Cache-Control", "max-age=60"}};
    QTest::newRow("a new lifetime replaces the old")
        << kept << Fields{{"Cache-Control", "max-age=600"}}
        << Fields{{"Content-Type", "image/png"},
                  {"Content-Length", "1234"},
                  {"ETag", "\"v1\""},
                  {"Cache-Control", "max-age=600"}};
    QTest::newRow("names in another case replace the kept")
        << kept << Fields{{"cache-control", "max-age=5"}, {"etag", "\"v1\""}}
        << Fields{{"Content-Type", "image/png"},
                  {"Content-Length", "1234"},
                  {"cache-control", "max-age=5"},
                  {"etag", "\"v1\""}};
    // A 304 carries no body, so its length of 0 says nothing about the stored tile, which still
    // has 1234 bytes.
    QTest::newRow("the 304's Content-Length leaves the tile's")
        << kept << Fields{{"Content-Length", "0"}} << kept;
    QTest::newRow("the 304's connection fields are not taken")
        << kept << Fields{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}} << kept;
    QTest::newRow("a field the tile had not is added")
        << kept << Fields{{"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}}
        << kept + Fields{{"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    // All kept fields of a name have to go before the new ones are added. Replacing them one at a
    // time could let the second Link overwrite the first, or leave an old one behind.
    QTest::newRow("a field repeated in the answer replaces all kept of its name")
        << Fields{{"Link", "<a>"}, {"Link", "<b>"}, {"ETag", "\"v1\""}}
        << Fields{{"Link", "<c>"}, {"Link", "<d>"}}
        << Fields{{"ETag", "\"v1\""}, {"Link", "<c>"}, {"Link", "<d>"}};
}

void tst_HttpCache::mergedAfter304()
{
    QFETCH(Fields, kept);
    QFETCH(Fields, answer);
    QFETCH(Fields, expected);
    QCOMPARE(HttpCache::mergedAfter304(kept, answer), expected);
}

// Revalidated again and again with the same fields, the entry keeps its
// size: the answer's fields replace the kept ones, not join them.
void tst_HttpCache::repeatedRevalidationsStayBounded()
{
    Fields kept = HttpCache::keptFields({{"Content-Type", "image/png"},
                                         {"ETag", "\"v1\""},
                                         {"Cache-Control", "no-cache"},
                                         {"Date", httpDateOf(now)}});
    const Fields answer{{"ETag", "\"v1\""},
                        {"Cache-Control", "no-cache"},
                        {"Date", httpDateOf(now.addSecs(60))},
                        {"Server", "tiles"},
                        {"Content-Length", "0"}};
    // The first merge may rightly grow the list, here by Server, which the kept fields lack. The
    // size is therefore taken after it, and the twenty merges that follow must not change it.
    kept = HttpCache::mergedAfter304(kept, answer);
    const qsizetype size = kept.size();
    for (int revalidation = 0; revalidation < 20; ++revalidation) {
        kept = HttpCache::mergedAfter304(kept, answer);
        QCOMPARE(kept.size(), size);
    }
    // A duplicate made by the first merge would already be part of the measured size and pass the
    // loop, so single names are counted as well.
    QCOMPARE(countOf(kept, "ETag"), 1);
    QCOMPARE(countOf(kept, "Date"), 1);
    QCOMPARE(countOf(kept, "Server"), 1);
}

// Only the one directive is taken out, matched in any case; those left are joined again with a
// comma and a space, and other fields stay as they were.
void tst_HttpCache::withoutMustRevalidate_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<Fields>("expected");

    QTest::newRow("dropped among others")
        << Fields{{"Cache-Control", "max-age=60, must-revalidate, public"}, {"ETag", "\"v\""}}
        << Fields{{"Cache-Control", "max-age=60, public"}, {"ETag", "\"v\""}};
    // Once its last directive is gone the field is removed whole, not left with an empty value.
    QTest::newRow("alone: the field goes")
        << Fields{{"ETag", "\"v\""}, {"Cache-Control", "Must-Revalidate"}}
        << Fields{{"ETag", "\"v\""}};
    // The directives are split at the comma even when no space follows it.
    QTest::newRow("no-cache is kept") << Fields{{"Cache-Control", "no-cache,must-revalidate"}}
                                      << Fields{{"Cache-Control", "no-cache"}};
    QTest::newRow("nothing to drop")
        << Fields{{"Content-Type", "image/png"}} << Fields{{"Content-Type", "image/png"}};
}

void tst_HttpCache::withoutMustRevalidate()
{
    QFETCH(Fields, fields);
    QFETCH(Fields, expected);
    QCOMPARE(HttpCache::withoutMustRevalidate(fields), expected);
}

// No application object is created, as these tests need no event loop. The include after it brings
// in the meta-object code that a Q_OBJECT class defined in a source file requires.
QTEST_APPLESS_MAIN(tst_HttpCache)
#include "tst_httpcache.moc"
