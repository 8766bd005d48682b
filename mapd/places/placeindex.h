#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <chrono>
#include <memory>
#include <optional>

class QDeadlineTimer;
struct sqlite3;
struct sqlite3_stmt;

// A named thing of the map as the index keeps it: a place, a street, a
// lake, a park, a peak, an airport or a point of interest, at one position.
struct Place {
    QString name; // as the tiles write it
    QStringList otherNames; // its names in other languages and scripts
    QString layer; // the vector tiles' layer: place, transportation_name, ...
    QString kind; // the layer's class: city, primary, lake, ...
    int rank = 0; // the tiles' rank where they have one (lower first); 0 without
    double latitude = 0;
    double longitude = 0;
};

// The text a name is matched by: accents and case folded away, every run
// of what is not a letter or a digit one space ("Zürich" and "ZURICH" are
// "zurich", "St. Mary's" is "st mary s").
QString foldPlaceName(QStringView text);
// An FTS5 query for every word of a folded name, each quoted, so that no
// word is read as FTS5's own syntax (AND, NEAR, a column filter, "*").
QString placeSearchTerms(const QString &folded);
// The order of kinds among the names that match: a city before a village,
// a primary road before a track. Higher first.
int placeImportance(const QString &layer, const QString &kind);
// The zoom at which a map centred on the place shows it well.
int placeZoom(const Place &place);

// What an index was made from, to tell whether it still fits its tile file:
// the file's size and time, and a digest of its metadata table.
struct TilesSignature {
    qint64 size = -1;
    qint64 modified = -1; // ms since the epoch
    QByteArray metadata;
    bool operator==(const TilesSignature &other) const
    {
        return size == other.size && modified == other.modified && metadata == other.metadata;
    }
};
std::optional<TilesSignature> tilesSignature(const QString &tilesFile, QString *error);

// Names of one tile file, for the index's size on disk (about 150 bytes a
// name, 143 MiB a million: the largest countries' 20 million are under
// 3 GiB): more is not a file the service was made to draw from, and the
// index stops there, saying so.
constexpr qint64 maxIndexedNames = qint64(20) * 1000 * 1000;

// Writes a new index: into a file beside the final one, which it replaces
// only once complete, so that a reader never sees half an index.
class PlaceIndexWriter {
public:
    static std::unique_ptr<PlaceIndexWriter> create(const QString &path, QString *error,
                                                    qint64 maxNames = maxIndexedNames);
    ~PlaceIndexWriter();
    PlaceIndexWriter(const PlaceIndexWriter &) = delete;
    PlaceIndexWriter &operator=(const PlaceIndexWriter &) = delete;

    // False once the index holds maxNames names (the place is not added)
    // or on an error of the file.
    bool add(const Place &place);
    qint64 names() const { return added; }
    bool full() const { return added >= limit; }
    // Commits, and puts the file in place of any older index.
    bool finish(const TilesSignature &signature, QString *error);

private:
    PlaceIndexWriter() = default;
    QString path;
    QString partial;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insertPlace = nullptr;
    sqlite3_stmt *insertSpelling = nullptr;
    qint64 added = 0;
    qint64 limit = maxIndexedNames;
    bool failed = false;
};

// The index of a tile file's names, searched in Google's form of an
// address: a name, then parts that narrow it ("High Street, Testham").
// Lookups may run on any thread at once; each takes a connection of its
// own.
class PlaceIndex {
public:
    // A lookup's share of the pool: a name that took longer is given up
    // and reported, so that 16 names cost a map well under a second.
    static constexpr std::chrono::milliseconds defaultLookupLimit{50};
    // Names matched by the first part, and positions by each later part,
    // that a lookup weighs: more only cost time (a name as common as
    // "Church Street" has a few hundred in a country).
    static constexpr int maxCandidates = 256;

    static std::unique_ptr<PlaceIndex> open(const QString &path, QString *error);
    ~PlaceIndex();
    PlaceIndex(const PlaceIndex &) = delete;
    PlaceIndex &operator=(const PlaceIndex &) = delete;

    TilesSignature signature() const { return madeFrom; }
    qint64 names() const { return nameCount; }
    void setLookupLimit(std::chrono::milliseconds limit) { lookupLimit = limit; }

    enum class Outcome { Found, NotFound, TooSlow, Failed };
    struct Lookup {
        Outcome outcome = Outcome::NotFound;
        Place place;
    };
    // One connection of the index, held while the reader lives, for a
    // thread's lookups in turn; lookup() takes one for each lookup. A thread
    // holds one reader at a time.
    //
    // A connection is opened by the index's path where none is idle. Where
    // the file there is no longer the index opened (a maker has put another
    // in its place), it is not read: the index opened is the one checked
    // against the tile file that the service draws from, and the service
    // keeps reading that tile file as it was when it started. Its lookups
    // then wait for the connections already open, within the lookup's time.
    class Reader {
    public:
        Reader(Reader &&other) noexcept;
        Reader &operator=(Reader &&) = delete;
        ~Reader();
        // The place an address names, as a client wrote it once decoded.
        Lookup lookup(const QString &address) const;

    private:
        friend class PlaceIndex;
        Reader(const PlaceIndex *index, sqlite3 *db, Outcome without);
        const PlaceIndex *index;
        sqlite3 *db;
        // Without a connection: TooSlow where none came in time, Failed
        // where there is none.
        Outcome without;
    };
    Reader reader() const;
    Lookup lookup(const QString &address) const { return reader().lookup(address); }

private:
    PlaceIndex() = default;
    sqlite3 *connect() const;
    sqlite3 *take(const QDeadlineTimer &deadline, Outcome *without) const;
    void give(sqlite3 *db) const;
    Lookup lookupOn(sqlite3 *db, Outcome without, const QString &address) const;

    QString path;
    // The meta table of the index opened, which tells it from any other:
    // another maker's index has a nonce of its own.
    QHash<QString, QByteArray> meta;
    TilesSignature madeFrom;
    qint64 nameCount = 0;
    std::chrono::milliseconds lookupLimit = defaultLookupLimit;
    mutable QMutex mutex;
    mutable QWaitCondition given;
    mutable QList<sqlite3 *> idle;
    mutable int connections = 0; // open, idle or not
    // Another index at the path: no connection is opened any more.
    mutable bool replaced = false;
};
