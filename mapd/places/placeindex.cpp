#include "places/placeindex.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryFile>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace {

// SQLite counts every allocation of the process under one global mutex
// (SQLITE_CONFIG_MEMSTATUS, on by default), on which the pool's threads of
// lookups, each on a connection of its own, then queue: 15 threads did the
// work of two. Nothing in the service reads those counts. The setting must
// come before SQLite is first used, so it is made as the program starts.
[[maybe_unused]] const int sqliteWithoutMemoryCounts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// Bumped whenever the tables change: an index of another version is made
// again, like one of another tile file.
constexpr int schemaVersion = 3;

// Each reading connection's page cache: a lookup reads a few pages of the
// full-text index and of the places, so a small cache per thread is enough.
constexpr int readerCacheKiB = 2048;

const char *const schema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB);
CREATE TABLE place(id INTEGER PRIMARY KEY, name TEXT NOT NULL, layer TEXT NOT NULL,
                   kind TEXT NOT NULL, importance INTEGER NOT NULL, rank INTEGER,
                   latitude REAL NOT NULL, longitude REAL NOT NULL);
-- The names are folded before they are written, so that the tokenizer's own
-- folding and ours agree; its diacritics removal is kept for what NFKD
-- leaves.
-- Filled at the end in the order of importance, so that the first matches
-- in its own order (its rowids) are the most important ones: a word that
-- tens of thousands of names share ("cafe", "street") is searched by
-- reading its first few hundred, never all of them and a sort.
CREATE VIRTUAL TABLE names USING fts5(folded, place UNINDEXED,
                                      tokenize = 'unicode61 remove_diacritics 2');
-- The same names for the whole-name matches that most lookups are: a b-tree
-- finds one in microseconds, where the full-text search must intersect the
-- lists of every word. The place's order beside each name (its importance,
-- then its rank, absent ranks last), so that the b-tree gives a common
-- name's places most important first and a lookup reads only those it
-- weighs.
CREATE TABLE spelling(folded TEXT NOT NULL, importance INTEGER NOT NULL,
                      ranked INTEGER NOT NULL, place INTEGER NOT NULL);
)sql";

// A rank that sorts after every rank the tiles write, for places without.
constexpr int unranked = std::numeric_limits<int>::max();

QString sqliteError(sqlite3 *db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

bool exec(sqlite3 *db, const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(message ? message : "unknown SQLite error");
    sqlite3_free(message);
    return false;
}

void bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    sqlite3_bind_text(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt *statement, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                             sqlite3_column_bytes(statement, column));
}

// A prepared statement released with its scope.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            statement = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return statement; }
    explicit operator bool() const { return statement != nullptr; }

private:
    sqlite3_stmt *statement = nullptr;
};

// A position as a point on the unit sphere: the nearest of many positions
// is the one of the largest dot product, three multiplications each, and
// only that one's great-circle distance is worked out. A lookup compares
// up to maxCandidates candidates with maxCandidates positions for each
// later part of its name.
struct OnSphere {
    double x = 0, y = 0, z = 0;
    OnSphere(double latitude, double longitude)
    {
        constexpr double radians = M_PI / 180;
        x = std::cos(latitude * radians) * std::cos(longitude * radians);
        y = std::cos(latitude * radians) * std::sin(longitude * radians);
        z = std::sin(latitude * radians);
    }
    double dot(const OnSphere &other) const { return x * other.x + y * other.y + z * other.z; }
};

// The great-circle distance in metres between two points of that dot
// product, which compares candidates the same way anywhere on earth, near
// the poles too; from the chord, to a tenth of a metre.
double distanceOf(double dot)
{
    const double chord = std::sqrt(std::max(0.0, 2 - 2 * dot));
    return 2 * 6371008.8 * std::asin(std::min(1.0, chord / 2));
}

int stopWhenLate(void *deadline)
{
    return static_cast<QDeadlineTimer *>(deadline)->hasExpired() ? 1 : 0;
}

// The index's meta table; empty where it cannot be read.
QHash<QString, QByteArray> metaOf(sqlite3 *db)
{
    Statement rows(db, "SELECT key, value FROM meta");
    QHash<QString, QByteArray> meta;
    int step = SQLITE_ROW;
    while (rows && (step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        meta.insert(columnText(rows.get(), 0),
                    QByteArray(reinterpret_cast<const char *>(sqlite3_column_blob(rows.get(), 1)),
                               sqlite3_column_bytes(rows.get(), 1)));
    }
    if (!rows || step != SQLITE_DONE)
        meta.clear();
    return meta;
}

} // namespace

QString foldPlaceName(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    bool gap = false;
    for (const char32_t c : decomposed.toUcs4()) {
        if (QChar::isMark(c))
            continue;
        if (!QChar::isLetterOrNumber(c)) {
            gap = !folded.isEmpty();
            continue;
        }
        if (gap)
            folded += u' ';
        gap = false;
        // Simple case folding keeps ß, which German writes as "ss" too.
        if (c == U'ß' || c == U'ẞ') {
            folded += QLatin1String("ss");
            continue;
        }
        const char32_t lower = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(lower)) {
            folded += QChar(QChar::highSurrogate(lower));
            folded += QChar(QChar::lowSurrogate(lower));
        } else {
            folded += QChar(char16_t(lower));
        }
    }
    return folded;
}

QString placeSearchTerms(const QString &folded)
{
    QStringList terms;
    for (const QString &word : folded.split(u' ', Qt::SkipEmptyParts)) {
        QString quotedWord = word;
        quotedWord.replace(u'"', QLatin1String("\"\""));
        terms.append(u'"' + quotedWord + u'"');
    }
    return terms.join(u' ');
}

int placeImportance(const QString &layer, const QString &kind)
{
    // By layer first (a town of a name before a street of it), then by the
    // layer's class as the OpenMapTiles schema names them.
    static const QHash<QString, int> places{
        {QStringLiteral("continent"), 99},     {QStringLiteral("country"), 98},
        {QStringLiteral("state"), 97},         {QStringLiteral("province"), 97},
        {QStringLiteral("city"), 96},          {QStringLiteral("town"), 95},
        {QStringLiteral("village"), 94},       {QStringLiteral("suburb"), 93},
        {QStringLiteral("quarter"), 92},       {QStringLiteral("hamlet"), 91},
        {QStringLiteral("neighbourhood"), 90}, {QStringLiteral("island"), 90},
    };
    static const QHash<QString, int> roads{
        {QStringLiteral("motorway"), 59}, {QStringLiteral("trunk"), 58},
        {QStringLiteral("primary"), 57},  {QStringLiteral("secondary"), 56},
        {QStringLiteral("tertiary"), 55}, {QStringLiteral("minor"), 54},
        {QStringLiteral("service"), 53},  {QStringLiteral("track"), 52},
        {QStringLiteral("path"), 51},
    };
    if (layer == QLatin1String("place"))
        return places.value(kind, 89);
    if (layer == QLatin1String("aerodrome_label"))
        return 80;
    if (layer == QLatin1String("water_name"))
        return kind == QLatin1String("ocean") || kind == QLatin1String("sea") ? 88 : 75;
    if (layer == QLatin1String("park"))
        return 72;
    if (layer == QLatin1String("mountain_peak"))
        return 70;
    if (layer == QLatin1String("transportation_name"))
        return roads.value(kind, 50);
    if (layer == QLatin1String("poi"))
        return 40;
    return 30;
}

int placeZoom(const Place &place)
{
    static const QHash<QString, int> places{
        {QStringLiteral("continent"), 3}, {QStringLiteral("country"), 5},
        {QStringLiteral("state"), 7},     {QStringLiteral("province"), 7},
        {QStringLiteral("city"), 11},     {QStringLiteral("town"), 13},
        {QStringLiteral("village"), 14},  {QStringLiteral("suburb"), 14},
    };
    if (place.layer == QLatin1String("place"))
        return places.value(place.kind, 15);
    if (place.layer == QLatin1String("water_name"))
        return place.kind == QLatin1String("ocean") || place.kind == QLatin1String("sea") ? 5 : 13;
    if (place.layer == QLatin1String("park") || place.layer == QLatin1String("aerodrome_label"))
        return 13;
    if (place.layer == QLatin1String("transportation_name"))
        return 16;
    return 17;
}

std::optional<TilesSignature> tilesSignature(const QString &tilesFile, QString *error)
{
    const QFileInfo info(tilesFile);
    if (!info.isFile()) {
        *error = QStringLiteral("%1: no such file").arg(tilesFile);
        return std::nullopt;
    }
    TilesSignature signature;
    signature.size = info.size();
    signature.modified = info.lastModified().toMSecsSinceEpoch();
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(info.absoluteFilePath());
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("%1: %2").arg(tilesFile, sqliteError(db));
        sqlite3_close(db);
        return std::nullopt;
    }
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        Statement rows(db, "SELECT name, value FROM metadata ORDER BY name, value");
        if (!rows) {
            *error = QStringLiteral("%1: %2").arg(tilesFile, sqliteError(db));
            sqlite3_close(db);
            return std::nullopt;
        }
        while (sqlite3_step(rows.get()) == SQLITE_ROW) {
            for (int column = 0; column < 2; ++column) {
                const QByteArray value(
                    reinterpret_cast<const char *>(sqlite3_column_blob(rows.get(), column)),
                    sqlite3_column_bytes(rows.get(), column));
                // The length first, so that no two tables digest alike.
                digest.addData(QByteArray::number(value.size()) + ':' + value);
            }
        }
    }
    sqlite3_close(db);
    signature.metadata = digest.result().toHex();
    return signature;
}

std::unique_ptr<PlaceIndexWriter> PlaceIndexWriter::create(const QString &path, QString *error,
                                                           qint64 maxNames)
{
    std::unique_ptr<PlaceIndexWriter> writer(new PlaceIndexWriter);
    writer->path = path;
    writer->limit = maxNames;
    // A name of its own beside the index, so that two makers at once (the
    // service's and an operator's --make-index) never write one file: each
    // puts a whole index in place, the last one staying.
    {
        QTemporaryFile partial(path + QLatin1String(".XXXXXX.partial"));
        partial.setAutoRemove(false);
        if (!partial.open()) {
            *error = QStringLiteral("%1: %2").arg(partial.fileTemplate(), partial.errorString());
            return nullptr;
        }
        writer->partial = partial.fileName();
    }
    const QByteArray name = QFile::encodeName(writer->partial);
    if (sqlite3_open_v2(name.constData(), &writer->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error = QStringLiteral("%1: %2").arg(writer->partial, sqliteError(writer->db));
        return nullptr;
    }
    // The file is whole or thrown away: no journal is worth its writes.
    if (!exec(writer->db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", error) ||
        !exec(writer->db, schema, error) || !exec(writer->db, "BEGIN", error))
        return nullptr;
    if (sqlite3_prepare_v2(writer->db,
                           "INSERT INTO place(name, layer, kind, importance, rank, latitude, "
                           "longitude) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &writer->insertPlace, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(writer->db,
                           "INSERT INTO spelling(folded, importance, ranked, place) VALUES (?1, "
                           "?2, ?3, ?4)",
                           -1, &writer->insertSpelling, nullptr) != SQLITE_OK) {
        *error = sqliteError(writer->db);
        return nullptr;
    }
    return writer;
}

PlaceIndexWriter::~PlaceIndexWriter()
{
    sqlite3_finalize(insertPlace);
    sqlite3_finalize(insertSpelling);
    sqlite3_close(db);
    if (!partial.isEmpty())
        QFile::remove(partial);
}

bool PlaceIndexWriter::add(const Place &place)
{
    if (failed || full())
        return false;
    sqlite3_reset(insertPlace);
    bindText(insertPlace, 1, place.name);
    bindText(insertPlace, 2, place.layer);
    bindText(insertPlace, 3, place.kind);
    const int importance = placeImportance(place.layer, place.kind);
    sqlite3_bind_int(insertPlace, 4, importance);
    if (place.rank > 0)
        sqlite3_bind_int(insertPlace, 5, place.rank);
    else
        sqlite3_bind_null(insertPlace, 5);
    sqlite3_bind_double(insertPlace, 6, place.latitude);
    sqlite3_bind_double(insertPlace, 7, place.longitude);
    if (sqlite3_step(insertPlace) != SQLITE_DONE) {
        failed = true;
        return false;
    }
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    QStringList written;
    for (const QString &name : QStringList{place.name} + place.otherNames) {
        const QString folded = foldPlaceName(name);
        if (folded.isEmpty() || written.contains(folded))
            continue;
        written.append(folded);
        sqlite3_reset(insertSpelling);
        bindText(insertSpelling, 1, folded);
        sqlite3_bind_int(insertSpelling, 2, importance);
        sqlite3_bind_int(insertSpelling, 3, place.rank > 0 ? place.rank : unranked);
        sqlite3_bind_int64(insertSpelling, 4, id);
        if (sqlite3_step(insertSpelling) != SQLITE_DONE) {
            failed = true;
            return false;
        }
    }
    ++added;
    return true;
}

bool PlaceIndexWriter::finish(const TilesSignature &signature, QString *error)
{
    if (failed) {
        *error = sqliteError(db);
        return false;
    }
    {
        Statement meta(db, "INSERT INTO meta(key, value) VALUES (?1, ?2)");
        const QList<std::pair<const char *, QByteArray>> values{
            {"version", QByteArray::number(schemaVersion)},
            {"size", QByteArray::number(signature.size)},
            {"modified", QByteArray::number(signature.modified)},
            {"metadata", signature.metadata},
            {"names", QByteArray::number(added)},
            // Two makings of one tile file give two indexes, told apart by
            // this (their places' order may differ).
            {"made",
             QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
                 QByteArray::number(QRandomGenerator::system()->generate64(), 16)},
        };
        for (const auto &[key, value] : values) {
            sqlite3_reset(meta.get());
            sqlite3_bind_text(meta.get(), 1, key, -1, SQLITE_STATIC);
            sqlite3_bind_text(meta.get(), 2, value.constData(), int(value.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(meta.get()) != SQLITE_DONE) {
                *error = sqliteError(db);
                return false;
            }
        }
    }
    // The b-tree made once, over the sorted names, rather than row by row;
    // the full-text index in the order of importance (see the schema).
    // Merged into one b-tree: the fastest lookups, and the smallest file.
    if (!exec(db,
              "CREATE INDEX spelled ON spelling(folded, importance DESC, ranked, place); "
              "INSERT INTO names(folded, place) SELECT folded, place FROM spelling "
              "ORDER BY importance DESC, ranked, place",
              error) ||
        !exec(db, "COMMIT", error) ||
        !exec(db, "INSERT INTO names(names) VALUES ('optimize')", error))
        return false;
    sqlite3_finalize(insertPlace);
    sqlite3_finalize(insertSpelling);
    insertPlace = insertSpelling = nullptr;
    if (sqlite3_close(db) != SQLITE_OK) {
        *error = sqliteError(db);
        return false;
    }
    db = nullptr;
    // rename(2) replaces the old index at once; a reader that has it open
    // keeps its own copy until it closes.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("%1: cannot be put in place").arg(path);
        return false;
    }
    partial.clear();
    return true;
}

std::unique_ptr<PlaceIndex> PlaceIndex::open(const QString &path, QString *error)
{
    std::unique_ptr<PlaceIndex> index(new PlaceIndex);
    index->path = path;
    sqlite3 *db = index->connect();
    if (!db) {
        *error = QStringLiteral("%1: cannot be opened").arg(path);
        return nullptr;
    }
    index->meta = metaOf(db);
    index->connections = 1;
    index->give(db);
    const QHash<QString, QByteArray> &meta = index->meta;
    if (meta.value(QStringLiteral("version")).toInt() != schemaVersion) {
        *error = QStringLiteral("%1: not a place index of this version").arg(path);
        return nullptr;
    }
    index->madeFrom.size = meta.value(QStringLiteral("size")).toLongLong();
    index->madeFrom.modified = meta.value(QStringLiteral("modified")).toLongLong();
    index->madeFrom.metadata = meta.value(QStringLiteral("metadata"));
    index->nameCount = meta.value(QStringLiteral("names")).toLongLong();
    return index;
}

PlaceIndex::~PlaceIndex()
{
    for (sqlite3 *db : std::as_const(idle))
        sqlite3_close(db);
}

sqlite3 *PlaceIndex::connect() const
{
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(path);
    // Each connection is used by one thread at a time: SQLite's own mutexes
    // would only cost time.
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    exec(db, QByteArray("PRAGMA cache_size = -" + QByteArray::number(readerCacheKiB)).constData(),
         nullptr);
    return db;
}

sqlite3 *PlaceIndex::take(const QDeadlineTimer &deadline, Outcome *without) const
{
    QMutexLocker locked(&mutex);
    if (!idle.isEmpty())
        return idle.takeLast();
    if (!replaced) {
        locked.unlock();
        // Opened outside the lock: the others' lookups go on meanwhile.
        // SQLite holds the file it opened, whatever is put at the path
        // after: the meta table read now is that of the index it reads.
        sqlite3 *db = connect();
        const QHash<QString, QByteArray> opened = db ? metaOf(db) : QHash<QString, QByteArray>();
        locked.relock();
        if (!opened.isEmpty() && opened == meta) {
            ++connections;
            return db;
        }
        sqlite3_close(db);
        if (!opened.isEmpty() && !replaced) {
            replaced = true;
            // The path, not a name of a query: nothing personal.
            std::fprintf(stderr,
                         "meridane-mapd: place index %s: another index was put in its place; "
                         "the one opened is read until the service starts again\n",
                         qPrintable(path));
        }
    }
    // A file gone, another index, or no descriptor left: the connections
    // open serve, one after another.
    *without = connections > 0 ? Outcome::TooSlow : Outcome::Failed;
    while (idle.isEmpty() && connections > 0) {
        if (!given.wait(&mutex, deadline))
            break;
    }
    return idle.isEmpty() ? nullptr : idle.takeLast();
}

void PlaceIndex::give(sqlite3 *db) const
{
    QMutexLocker locked(&mutex);
    idle.append(db);
    given.wakeOne();
}

PlaceIndex::Reader::Reader(const PlaceIndex *index, sqlite3 *db, Outcome without)
    : index(index)
    , db(db)
    , without(without)
{
}

PlaceIndex::Reader::Reader(Reader &&other) noexcept
    : index(other.index)
    , db(std::exchange(other.db, nullptr))
    , without(other.without)
{
}

PlaceIndex::Reader::~Reader()
{
    if (db)
        index->give(db);
}

PlaceIndex::Lookup PlaceIndex::Reader::lookup(const QString &address) const
{
    return index->lookupOn(db, without, address);
}

PlaceIndex::Reader PlaceIndex::reader() const
{
    Outcome without = Outcome::Failed;
    sqlite3 *db = take(QDeadlineTimer(lookupLimit), &without);
    return Reader(this, db, without);
}

PlaceIndex::Lookup PlaceIndex::lookupOn(sqlite3 *db, Outcome without, const QString &address) const
{
    Lookup result;
    QStringList parts;
    for (const QString &part : address.split(u',')) {
        const QString folded = foldPlaceName(part);
        if (!folded.isEmpty())
            parts.append(folded);
    }
    if (parts.isEmpty())
        return result;
    if (!db) {
        result.outcome = without;
        return result;
    }
    QDeadlineTimer deadline(lookupLimit);
    sqlite3_progress_handler(db, 1000, stopWhenLate, &deadline);

    struct Candidate {
        Place place;
        int importance = 0;
        double away = 0; // metres from the later parts' places, summed
        OnSphere at{0, 0};
    };
    QList<Candidate> candidates;
    bool failed = false;
    {
        // The whole name first; only where no place has it, the places
        // whose names hold all its words. Both read their matches in the
        // order of importance and stop at the candidates weighed, however
        // many places share the name or its words. Several names of one
        // place may match its words: it is one candidate.
        Statement exact(db, R"sql(
            SELECT p.name, p.layer, p.kind, ifnull(p.rank, 0), p.latitude, p.longitude,
                   p.importance, p.id
            FROM spelling s JOIN place p ON p.id = s.place
            WHERE s.folded = ?1
            ORDER BY s.importance DESC, s.ranked, s.place
            LIMIT ?2)sql");
        Statement words(db, R"sql(
            SELECT p.name, p.layer, p.kind, ifnull(p.rank, 0), p.latitude, p.longitude,
                   p.importance, p.id
            FROM (SELECT rowid AS at, place FROM names WHERE names MATCH ?1
                  ORDER BY rowid LIMIT ?3) n
            JOIN place p ON p.id = n.place
            ORDER BY n.at)sql");
        failed = !exact || !words;
        for (sqlite3_stmt *search : {exact.get(), words.get()}) {
            if (failed || !candidates.isEmpty())
                break;
            bindText(search, 1,
                     search == exact.get() ? parts.first() : placeSearchTerms(parts.first()));
            sqlite3_bind_int(search, 2, maxCandidates);
            // Rarely has a place two names that hold the same words; where
            // many do, fewer candidates are weighed, the most important.
            sqlite3_bind_int(search, 3, 2 * maxCandidates);
            QSet<qint64> seen;
            int step = SQLITE_ROW;
            while (candidates.size() < maxCandidates &&
                   (step = sqlite3_step(search)) == SQLITE_ROW) {
                const qint64 id = sqlite3_column_int64(search, 7);
                if (seen.contains(id))
                    continue;
                seen.insert(id);
                Candidate candidate;
                candidate.place.name = columnText(search, 0);
                candidate.place.layer = columnText(search, 1);
                candidate.place.kind = columnText(search, 2);
                candidate.place.rank = sqlite3_column_int(search, 3);
                candidate.place.latitude = sqlite3_column_double(search, 4);
                candidate.place.longitude = sqlite3_column_double(search, 5);
                candidate.importance = sqlite3_column_int(search, 6);
                candidate.at = OnSphere(candidate.place.latitude, candidate.place.longitude);
                candidates.append(candidate);
            }
            failed = step != SQLITE_DONE && step != SQLITE_ROW;
        }
    }
    // Each later part: the candidate nearest a place of that name goes
    // first. A part that names nothing in the tiles ("NY", a postcode) is
    // passed over, and so is a part said twice: it narrows nothing more.
    if (!failed && candidates.size() > 1) {
        Statement around(db, R"sql(
            SELECT p.latitude, p.longitude
            FROM spelling s JOIN place p ON p.id = s.place
            WHERE s.folded = ?1
            LIMIT ?2)sql");
        failed = !around;
        QSet<QString> weighed;
        for (qsizetype part = 1; !failed && part < parts.size(); ++part) {
            if (weighed.contains(parts.at(part)))
                continue;
            weighed.insert(parts.at(part));
            sqlite3_reset(around.get());
            bindText(around.get(), 1, parts.at(part));
            sqlite3_bind_int(around.get(), 2, maxCandidates);
            QList<OnSphere> positions;
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(around.get())) == SQLITE_ROW)
                positions.append(OnSphere(sqlite3_column_double(around.get(), 0),
                                          sqlite3_column_double(around.get(), 1)));
            failed = step != SQLITE_DONE;
            if (positions.isEmpty())
                continue;
            for (Candidate &candidate : candidates) {
                double nearest = -2;
                for (const OnSphere &position : std::as_const(positions))
                    nearest = std::max(nearest, candidate.at.dot(position));
                candidate.away += distanceOf(nearest);
            }
        }
        // The order of the search (importance, rank) stays among equals.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate &a, const Candidate &b) { return a.away < b.away; });
    }
    const bool late = deadline.hasExpired();
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (failed) {
        result.outcome = late ? Outcome::TooSlow : Outcome::Failed;
        return result;
    }
    if (candidates.isEmpty())
        return result;
    result.outcome = Outcome::Found;
    result.place = candidates.first().place;
    return result;
}
