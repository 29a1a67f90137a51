/*
 * Reads a file only when it is a regular file, and names the kind of anything else. read checks
 * the path with stat or lstat before opening it, opens it non-blocking, checks the open descriptor
 * again and reads it whole. A missing path gives a default Contents, while other kinds and errors
 * give an outcome with a readable reason. otherKind and kindName let callers describe paths that
 * are neither regular files nor links.
 */
#include "platform/regular_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::RegularFile {

namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

Contents failed(Contents::Outcome outcome, QString why)
{
    Contents contents;
    contents.outcome = outcome;
    contents.reason = std::move(why);
    return contents;
}

} // namespace

// Maps a stat mode to words for a message; character and block devices both read as a device.
QString kindName(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    return QStringLiteral("not a file");
}

std::optional<QString> otherKind(const QString& path)
{
    struct stat info {};
    // A missing path, a regular file and a link all give nothing; only other kinds are named.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
        return std::nullopt;
    return kindName(info.st_mode);
}

Contents read(const QString& path, bool followLinks)
{
    using Outcome = Contents::Outcome;
    const QByteArray native = QFile::encodeName(path);
    // Looked at before it is opened: opening is what would block or wake a device.
    struct stat info {};
    if ((followLinks ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Contents{} : failed(Outcome::failed, reason(errno));
    if (!S_ISREG(info.st_mode))
        return failed(Outcome::notRegular, kindName(info.st_mode));

    // Non-blocking and without following a link all the same, should it have changed meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        // With O_NOFOLLOW, a link that replaced the file after the lstat fails with ELOOP and is
        // reported as a link.
        return errno == ELOOP ? failed(Outcome::notRegular, kindName(S_IFLNK)) : failed(Outcome::failed, reason(errno));
    }
    Contents contents;
    // The descriptor is checked again, since the path may now lead somewhere other than what was
    // looked at.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(Outcome::failed, reason(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failed(Outcome::notRegular, kindName(info.st_mode));
    }
    contents.outcome = Outcome::read;
    // st_size only sizes the reserve; reading goes on until end of file, so a file that grows or
    // shrinks meanwhile is read as it is then.
    contents.data.reserve(qsizetype(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; any other error closes the descriptor and discards what
        // was read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(Outcome::failed, reason(error));
        }
        if (n == 0)
            break;
        contents.data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return contents;
}

} // namespace korvel::RegularFile
