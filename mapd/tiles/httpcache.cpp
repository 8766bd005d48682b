/*
 * Works out from an answer's header fields whether it may be kept, until when it is fresh and how
 * it is revalidated, with no state between calls. Before storing, the fields that belong to the
 * connection are stripped; the validators among the rest later make up the conditional request,
 * and a 304's fields are merged back into the kept list. Field names are compared without regard
 * to case throughout, and a field may occur more than once, so the loops walk the whole list where
 * every occurrence counts.
 */
#include "tiles/httpcache.h"

#include <QLocale>
#include <QSet>
#include <QString>

#include <algorithm>
#include <optional>

namespace HttpCache {

QByteArray field(const Fields &fields, const char *name)
{
    for (const auto &[fieldName, value] : fields) {
        if (fieldName.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QList<QByteArray> directives(const Fields &fields)
{
    QList<QByteArray> found;
    for (const auto &[name, value] : fields) {
        if (name.compare("Cache-Control", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &directive : value.split(','))
            found.append(directive.trimmed());
    }
    return found;
}

bool hasDirective(const QList<QByteArray> &directives, const char *name)
{
    return std::any_of(directives.begin(), directives.end(), [name](const QByteArray &directive) {
        // The added '=' accepts a directive with a value, such as max-age=60 for max-age, without
        // accepting a longer name that merely begins the same way.
        return directive.compare(name, Qt::CaseInsensitive) == 0 ||
            directive.startsWith(QByteArray(name) + '=');
    });
}

bool noStore(const Fields &fields)
{
    return hasDirective(directives(fields), "no-store");
}

bool noCache(const Fields &fields)
{
    return hasDirective(directives(fields), "no-cache");
}

bool variesOnEverything(const Fields &fields)
{
    for (const auto &[name, value] : fields) {
        if (name.compare("Vary", Qt::CaseInsensitive) != 0)
            continue;
        // The star may stand among other names, as in "Accept, *", so each item is tested.
        const QList<QByteArray> varies = value.split(',');
        if (std::any_of(varies.begin(), varies.end(),
                        [](const QByteArray &vary) { return vary.trimmed() == "*"; }))
            return true;
    }
    return false;
}

bool keptInMemory(const Fields &fields)
{
    return !noStore(fields) && !noCache(fields) && !variesOnEverything(fields);
}

QDateTime httpDate(const QByteArray &value)
{
    // The C locale reads the English day and month names whatever the system's language; text
    // without the literal GMT does not parse.
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    // The parsed time counts as local until here. This relabels the same clock reading as UTC
    // rather than converting it.
    date.setTimeSpec(Qt::UTC);
    return date;
}

QDateTime freshUntil(const Fields &fields, const QDateTime &now)
{
    // Optional, so that max-age=0 (fresh for no time) differs from no max-age, where Expires
    // decides.
    std::optional<qint64> maxAge;
    // Seconds the answer had already spent in caches on its way: max-age=3600 with Age: 600 leaves
    // 3000 s from now.
    qint64 age = 0;
    QDateTime expires;
    QDateTime date;
    for (const auto &[name, value] : fields) {
        if (name.compare("Cache-Control", Qt::CaseInsensitive) == 0) {
            for (const QByteArray &directive : value.split(',')) {
                const QByteArray trimmed = directive.trimmed().toLower();
                bool ok = false;
                // Skips the 8 characters of "max-age="; for a shorter directive nothing is left
                // and ok stays false.
                const qint64 seconds = trimmed.mid(8).toLongLong(&ok);
                // A negative or unreadable number is ignored, and of several valid ones the last
                // counts.
                if (trimmed.startsWith("max-age=") && ok && seconds >= 0)
                    maxAge = seconds;
            }
        } else if (name.compare("Age", Qt::CaseInsensitive) == 0) {
            // Text that is not a number converts to 0, and a negative age is raised to 0, so
            // neither lengthens the lifetime.
            age = std::max<qint64>(0, value.trimmed().toLongLong());
        } else if (name.compare("Expires", Qt::CaseInsensitive) == 0) {
            expires = httpDate(value);
            // Left invalid, an unreadable Expires would look like a missing one in the checks
            // below.
            if (!expires.isValid())
                expires = now;
        } else if (name.compare("Date", Qt::CaseInsensitive) == 0) {
            date = httpDate(value);
        }
    }
    // max-age wins over Expires (RFC 9111 5.3), whichever comes first.
    if (maxAge)
        return now.addSecs(*maxAge - age);
    // The difference between two times of the server's own clock is added to now, so that a clock
    // set differently here does not matter: Date 12:00 and Expires 12:10 give ten minutes from
    // now.
    if (expires.isValid())
        return date.isValid() ? now.addSecs(date.secsTo(expires)) : expires;
    // No lifetime was stated. TileDiskCache::keptLonger() tests for this invalid time and puts its
    // minimum in its place.
    return {};
}

bool connectionField(const QByteArray &name)
{
    // Kept in lower case, because contains() compares exactly and the name is lowered before the
    // lookup.
    static const QList<QByteArray> names{"connection", "keep-alive", "proxy-connection",
                                         "te",         "trailer",    "transfer-encoding",
                                         "upgrade",    "set-cookie"};
    return names.contains(name.toLower());
}

Fields keptFields(const Fields &answer)
{
    Fields kept;
    for (const auto &[name, value] : answer) {
        if (!connectionField(name))
            kept.append({name, value});
    }
    return kept;
}

Fields conditionalFields(const Fields &kept)
{
    // Stays empty when the kept fields hold no validator; the request is then a plain one,
    // answered with the whole tile.
    Fields conditions;
    const QByteArray etag = field(kept, "ETag");
    const QByteArray modified = field(kept, "Last-Modified");
    if (!etag.isEmpty())
        conditions.append({"If-None-Match", etag});
    if (!modified.isEmpty())
        conditions.append({"If-Modified-Since", modified});
    return conditions;
}

Fields mergedAfter304(const Fields &kept, const Fields &answer)
{
    // Lower-cased names the 304 replaces. Both loops below consult it, so that a name is taken
    // from one side only.
    QSet<QByteArray> updated;
    for (const auto &answered : answer)
        updated.insert(answered.first.toLower());
    // The tile's own length stays: kept 9000 and a 304 saying 0 leave 9000.
    updated.remove("content-length");
    Fields merged;
    for (const auto &[name, value] : kept) {
        if (!updated.contains(name.toLower()))
            merged.append({name, value});
    }
    // Appended after the untouched fields; a name the answer repeats keeps each of its values.
    for (const auto &[name, value] : answer) {
        if (!connectionField(name) && updated.contains(name.toLower()))
            merged.append({name, value});
    }
    return merged;
}

Fields withoutMustRevalidate(const Fields &fields)
{
    Fields result;
    for (const auto &[name, value] : fields) {
        if (name.compare("Cache-Control", Qt::CaseInsensitive) != 0) {
            result.append({name, value});
            continue;
        }
        // Rebuilt from the remaining directives: "max-age=60, must-revalidate" becomes
        // "max-age=60".
        QList<QByteArray> kept;
        for (const QByteArray &directive : value.split(',')) {
            if (directive.trimmed().compare("must-revalidate", Qt::CaseInsensitive) != 0)
                kept.append(directive.trimmed());
        }
        // A field that held nothing but must-revalidate is dropped whole rather than stored with
        // an empty value.
        if (!kept.isEmpty())
            result.append({name, kept.join(", ")});
    }
    return result;
}

} // namespace HttpCache
