/*
 * Loads a folder of small marker images into memory, and warns about icons a query names that are
 * not among them. The constructor takes each listed file through reading, signature, header size
 * and decoding; one that fails a step leaves a line in skippedFiles and the loop goes on.
 * noteMissingIcons looks at the finished set, so a file that was skipped and one that was never
 * there give the same warning.
 */
#include "render/icons.h"

#include "query/query.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The formats by their first bytes: the file's name says nothing that a
// client or an operator's typo could not get wrong.
QByteArray formatOf(const QByteArray &bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return "gif";
    if (bytes.startsWith("\xff\xd8\xff"))
        return "jpeg";
    return {};
}

// The file's bytes, opened relative to the folder's own descriptor and
// without following a link, so that neither a link in the folder nor a
// folder swapped after the listing leads out of it.
std::optional<QByteArray> readIcon(int folder, const QString &name, QString *why)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
    // turns it away.
    const int fd = openat(folder, QFile::encodeName(name).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = QStringLiteral("cannot be opened, or is a symbolic link");
        return std::nullopt;
    }
    struct stat status { };
    // Checked on the open descriptor rather than the name, so the type and size belong to the very
    // file that is read.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        *why = QStringLiteral("is not a regular file");
        return std::nullopt;
    }
    if (status.st_size > maxIconFileBytes) {
        close(fd);
        *why = QStringLiteral("is larger than %1 bytes").arg(maxIconFileBytes);
        return std::nullopt;
    }
    QByteArray bytes(qsizetype(status.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + done, size_t(bytes.size() - done));
        // End of file or an error ends the reading early, and the truncate below drops the part of
        // the buffer that was never filled.
        if (got <= 0)
            break;
        done += got;
    }
    close(fd);
    bytes.truncate(done);
    return bytes;
}

} // namespace

IconSet::IconSet(const QString &folder)
{
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        skippedFiles.append(QStringLiteral("%1: cannot be opened as a folder").arg(folder));
        return;
    }
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]+$"));
    // QDir::System lists FIFOs and broken links too, so that readIcon can give a reason for them.
    // Sorting by name settles which icons are kept when there are more than maxIcons.
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        // Names left out here get no line in skippedFiles.
        if (name.startsWith(u'.') || !allowed.match(name).hasMatch())
            continue;
        // Counts decoded icons, not files seen. The first name past the limit is noted and ends
        // the loop.
        if (icons.size() >= maxIcons) {
            skippedFiles.append(QStringLiteral("%1: more than %2 icons").arg(name).arg(maxIcons));
            break;
        }
        QString why;
        const std::optional<QByteArray> bytes = readIcon(fd, name, &why);
        if (!bytes) {
            skippedFiles.append(name + QStringLiteral(": ") + why);
            continue;
        }
        const QByteArray format = formatOf(*bytes);
        if (format.isEmpty()) {
            skippedFiles.append(name + QStringLiteral(": not a PNG, GIF or JPEG"));
            continue;
        }
        QBuffer buffer;
        buffer.setData(*bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, format);
        // The size from the header, before anything is decoded.
        const QSize size = reader.size();
        // The area counts, not the sides: 64 x 64 and 128 x 32 both make 4096 and pass, 65 x 64
        // makes 4160 and does not. The product is 64-bit because a header can claim sides that
        // overflow an int.
        if (!size.isValid() || qint64(size.width()) * size.height() > maxIconArea) {
            skippedFiles.append(
                name + QStringLiteral(": not an image of at most %1 pixels").arg(maxIconArea));
            continue;
        }
        QImage image = reader.read();
        // A decoded size other than the header's would get round the area check above.
        if (image.isNull() || image.size() != size) {
            skippedFiles.append(name + QStringLiteral(": cannot be decoded"));
            continue;
        }
        icons.insert(name, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    close(fd);
}

void noteMissingIcons(MapQuery &query, const IconSet *icons)
{
    // Several groups may share an icon; each missing name is warned about once.
    QSet<QString> noted;
    for (const MarkerGroup &group : query.markers) {
        if (group.icon.isEmpty() || noted.contains(group.icon))
            continue;
        if (icons && !icons->icon(group.icon).isNull())
            continue;
        noted.insert(group.icon);
        query.warnings.append(
            icons ? QStringLiteral("markers: icon \"%1\" is not in the icon folder; the default "
                                   "marker is drawn")
                        .arg(group.icon)
                  : QStringLiteral("markers: icon \"%1\" not drawn, the service has no icon "
                                   "folder; the default marker is drawn")
                        .arg(group.icon));
    }
}
