#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <utility>

// The HTTP cache's rules for tiles (RFC 9111), as pure functions of an
// answer's fields and the time: how long a tile stays fresh, what of it is
// kept, how it is revalidated, and what a 304 makes of the kept fields. The
// fetcher and the disk cache apply them; the tests call them directly.
namespace HttpCache {

// Fields as a server sent them, in order; the same list as Qt's
// QNetworkCacheMetaData::RawHeaderList and the tile client's.
using Fields = QList<std::pair<QByteArray, QByteArray>>;

// The value of the first field of that name (case-insensitive); empty if
// there is none.
QByteArray field(const Fields &fields, const char *name);

// Every Cache-Control directive, trimmed, from every such field.
QList<QByteArray> directives(const Fields &fields);
// Whether directives hold name, bare or with a value (max-age=60).
bool hasDirective(const QList<QByteArray> &directives, const char *name);

// no-store: the answer is written nowhere.
bool noStore(const Fields &fields);
// no-cache: kept, but asked about again before every use.
bool noCache(const Fields &fields);
// `Vary: *`: the answer depends on more than its URL, and is never kept.
bool variesOnEverything(const Fields &fields);
// Whether a decoded tile may be kept in memory at all: not for no-store,
// no-cache or `Vary: *`.
bool keptInMemory(const Fields &fields);

// An HTTP date in its one current form (RFC 9110 5.6.7), such as
// "Sun, 06 Nov 1994 08:49:37 GMT"; invalid for any other.
QDateTime httpDate(const QByteArray &value);

// When an answer received at now stops being fresh: by its max-age less
// its Age, else by its Expires as seen from its Date (an Expires that
// cannot be read has passed already); invalid if it says neither.
QDateTime freshUntil(const Fields &fields, const QDateTime &now);

// Whether a field describes the connection rather than the tile (RFC 9110
// 7.6.1), or is a cookie: never kept with the tile.
bool connectionField(const QByteArray &name);
// The answer's fields kept with its tile.
Fields keptFields(const Fields &answer);

// The request's fields that ask the server whether the kept tile has
// changed (If-None-Match, If-Modified-Since), from its validators.
Fields conditionalFields(const Fields &kept);

// The kept fields after a 304 (RFC 9111 4.3.4): each field the answer
// names replaces every kept one of that name, the rest are kept as they
// were; the 304's Content-Length, which says nothing of the tile, and its
// connection fields are not taken.
Fields mergedAfter304(const Fields &kept, const Fields &answer);

// The fields stored with a tile kept fresh for longer than its server said:
// must-revalidate dropped from Cache-Control, every other field as it was.
Fields withoutMustRevalidate(const Fields &fields);

} // namespace HttpCache
