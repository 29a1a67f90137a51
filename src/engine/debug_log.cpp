#include "engine/debug_log.h"

#include "engine/recording_names.h"
#include "platform/paths.h"
#include "platform/private_paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <dirent.h>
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

// A recording stamped later than this after now was written while the clock ran ahead.
constexpr std::int64_t aheadMargin = 60;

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


// One of Korvel's own recordings in the folder, as the pruning weighs it.
struct Recording {
    QByteArray name;
    qint64 size = 0;
    struct timespec written {};
    bool ahead = false; // written while the clock ran ahead of now
};

bool newerFirst(const Recording& a, const Recording& b)
{
    // A time ahead of now was written while the clock ran ahead, so before anything written since
    // the clock was put right: those count as older than every other recording.
    if (a.ahead != b.ahead)
        return b.ahead;
    if (a.written.tv_sec != b.written.tv_sec)
        return a.written.tv_sec > b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec)
        return a.written.tv_nsec > b.written.tv_nsec;
    return a.name > b.name;
}

// Keeps the newest of Korvel's own recordings (its names, regular files of the folder itself)
// within the budget, the one just saved always; a user's files, links and folders are neither
// counted nor touched. The folder is opened without following a link at its name, and every
// name is looked at and deleted inside that open folder, so nothing outside it is reached.
void pruneRecordings(const QString& folder, const QString& keptName)
{
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        struct stat st {};
        if (::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            write("Recordings not pruned: " + folder + " is a link, and Korvel deletes nothing it leads to");
        return;
    }
    const int listed = ::dup(dir);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        ::close(dir);
        return;
    }
    const QByteArray keptNative = QFile::encodeName(keptName);
    const std::int64_t aheadAfter = QDateTime::currentSecsSinceEpoch() + aheadMargin;
    qint64 total = 0;
    std::vector<Recording> others;
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray entryName(entry->d_name);
        if (!RecordingNames::isOwn(QFile::decodeName(entryName)))
            continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (entryName == keptNative) {
            total += st.st_size; // the newest of all, kept whatever its size
            continue;
        }
        others.push_back({entryName, qint64(st.st_size), st.st_mtim, std::int64_t(st.st_mtim.tv_sec) > aheadAfter});
    }
    ::closedir(entries);
    std::sort(others.begin(), others.end(), newerFirst);
    for (const Recording& recording : others) {
        total += recording.size;
        if (total > recordingsBudget)
            ::unlinkat(dir, recording.name.constData(), 0); // an error leaves the file as it is
    }
    ::close(dir);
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
    pruneRecordings(kept.absolutePath(), name);
    return name;
}

} // namespace korvel::DebugLog
