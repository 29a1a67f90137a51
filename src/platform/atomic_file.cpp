#include "platform/atomic_file.h"

#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::AtomicFile {

namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// mkostemp's six characters after the dot name.
constexpr qsizetype uniqueLength = 6;

QByteArray tempPrefix(const QFileInfo& info) { return "." + QFile::encodeName(info.fileName()) + "."; }

bool isUniquePart(const QString& text)
{
    if (text.size() != uniqueLength)
        return false;
    for (const QChar c : text)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

// A close can report a write the kernel deferred (NFS, a full disk): it is checked too.
int closeChecked(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

} // namespace

std::optional<QString> write(const QString& path, const QByteArray& data, mode_t mode)
{
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // A pipe or a folder standing where the file belongs is the user's, not a store to replace.
    if (const std::optional<QString> kind = RegularFile::otherKind(path))
        return path + " is " + *kind + ", not a regular file";
    // A dot name in the same folder: the rename stays on one file system, and a listing of the
    // folder passes over a half-written file.
    QByteArray temp = folder + "/" + tempPrefix(info) + QByteArray(uniqueLength, 'X');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return reason(errno);

    int error = 0;
    if (mode != 0600 && ::fchmod(fd, mode) != 0)
        error = errno;
    const char* at = data.constData();
    qsizetype left = data.size();
    while (error == 0 && left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        at += n;
        left -= n;
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    const int closed = closeChecked(fd);
    if (error == 0)
        error = closed;
    if (error == 0 && ::rename(temp.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.constData());
        return reason(error);
    }
    // The rename itself reaches the disk with the folder; a folder that cannot be synced (some
    // file systems refuse) still holds the new file.
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

int removeLeftovers(const QString& path)
{
    const QFileInfo info(path);
    const QString prefix = QFile::decodeName(tempPrefix(info));
    const QStringList names = QDir(info.absolutePath())
                                  .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    int removed = 0;
    for (const QString& name : names) {
        if (!name.startsWith(prefix) || !isUniquePart(name.mid(prefix.size())))
            continue;
        const QByteArray leftover = QFile::encodeName(info.absolutePath() + "/" + name);
        struct stat file {};
        // Looked at without following a link: only what write() itself made goes.
        if (::lstat(leftover.constData(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::getuid())
            continue;
        if (::unlink(leftover.constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace korvel::AtomicFile
