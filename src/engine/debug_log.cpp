#include "engine/debug_log.h"

#include "platform/paths.h"
#include "platform/private_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::DebugLog {

namespace {

// Writers may come from the audio path's helpers too; one lock keeps lines whole and the
// rotation single.
std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString stamped(const QString& message)
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + ' ' + message + '\n';
}

void writeAll(int fd, const QByteArray& line)
{
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= n;
    }
}

void appendLine(const QString& path, const QByteArray& line)
{
    // Opened for appending only, and created (owner-only: it holds what the user said) when
    // missing, so an open can never truncate. A new account has no ~/Library/Logs yet; the launch's
    // lines are the ones a new user needs, so the folder is made then. Never through a link: what
    // the user says would go wherever it leads, as readable as the file there is; and never
    // waiting for a reader of a named pipe.
    const QByteArray native = QFile::encodeName(path);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(native.constData(), flags, 0600);
    if (fd < 0 && errno == ENOENT && PrivatePaths::makeFolder(QFileInfo(path).absolutePath()))
        fd = ::open(native.constData(), flags, 0600);
    QByteArray note;
    if (fd < 0 && errno == ELOOP) {
        // The link goes, not what it leads to; a file of the log's own takes its place.
        const QString target = QFileInfo(path).symLinkTarget();
        if (::unlink(native.constData()) == 0 || errno == ENOENT)
            fd = ::open(native.constData(), flags | O_EXCL, 0600);
        if (fd >= 0)
            note = stamped("Debug log " + path + " was a link to " + target +
                           "; replaced the link with a file of its own (the log is never written through a link)")
                       .toUtf8();
    }
    if (fd < 0)
        return;
    struct stat info {};
    // Anything but a regular file (a pipe somebody reads, a device) is no log.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        writeAll(fd, note);
        writeAll(fd, line);
    }
    ::close(fd);
}

} // namespace

QString url()
{
    static const QString path = Paths::logsFolder() + "/Korvel.log";
    return path;
}

QString rotatedUrl()
{
    static const QString path = Paths::logsFolder() + "/Korvel.1.log";
    return path;
}

void write(const QString& message)
{
    const QByteArray line = stamped(message).toUtf8();

    std::lock_guard lock(logMutex());
    // Looked at, removed and renamed without following links: a link in either place is moved or
    // removed itself, and what it leads to is never touched.
    struct stat info {};
    if (::lstat(QFile::encodeName(url()).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size > rotationSize) {
        ::unlink(QFile::encodeName(rotatedUrl()).constData());
        ::rename(QFile::encodeName(url()).constData(), QFile::encodeName(rotatedUrl()).constData());
    }
    appendLine(url(), line);
}

QString keepRecording(const QString& path)
{
    const QFileInfo kept(path);
    const QString name = kept.fileName();
    write("Saved recording " + name);

    QDir folder = kept.absoluteDir();
    if (!folder.exists())
        return name;
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    QFileInfoList wavs;
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() == QLatin1String("wav")) // exactly "wav": other spellings are left alone
            wavs.append(entry);
    }
    std::sort(wavs.begin(), wavs.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() > b.fileName(); });
    qint64 total = 0;
    for (const QFileInfo& entry : wavs) {
        total += entry.size();
        if (total > recordingsBudget)
            QFile::remove(entry.absoluteFilePath());
    }
    return name;
}

} // namespace korvel::DebugLog
