#pragma once

#include <QHash>
#include <QImage>
#include <QString>

struct MapQuery;

// Google's largest custom icon, 64 x 64: larger ones are not drawn.
constexpr int maxIconArea = 4096;
// An icon file's bytes, read before decoding: a 64 x 64 PNG, GIF or JPEG is
// a few KiB, so more is not an icon.
constexpr qint64 maxIconFileBytes = 256 * 1024;
// Icons read from the folder: each is at most 16 KiB decoded, so these
// are at most 16 MiB of memory.
constexpr int maxIcons = 1024;

// The marker icons an operator offers, from one folder (`--icons DIR`):
// read and decoded once, when the set is made, and only read after, so
// that drawing threads share it without a lock. The service never fetches
// an icon's URL: that would let any client make it reach any address.
// Only regular files directly in the folder count, named
// [A-Za-z0-9._-]+ and not starting with a dot, opened without following a
// symbolic link, PNG, GIF or JPEG of at most maxIconArea pixels.
class IconSet {
public:
    explicit IconSet(const QString &folder);

    // The icon of that file name; null where the folder has none such.
    QImage icon(const QString &name) const { return icons.value(name); }
    qsizetype size() const { return icons.size(); }
    // Why files of the folder were left out, one line each, for the log.
    QStringList skipped() const { return skippedFiles; }

private:
    QHash<QString, QImage> icons;
    QStringList skippedFiles;
};

// Appends a warning for each marker icon the set does not have (or for
// every icon where there is no set): such markers are drawn as the default
// pin.
void noteMissingIcons(MapQuery &query, const IconSet *icons);
