/*
 * Keeps the user's files owner-only and checks that the home folder can hold them. makeFolder
 * creates missing folders at 0700, parents first. tighten strips group and other bits from one
 * file or folder without following links. tightenUserFiles applies tighten to a fixed set of
 * folders and their direct files, and homeProblem makes the needed folders and turns any failure
 * into one sentence for the user.
 */
#include "platform/private_paths.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::PrivatePaths {

bool makeFolder(const QString& path)
{
    // The cleaned absolute path makes "a/../b" and a trailing slash reach the same folder, and the
    // recursion stops at / where the parent equals the path.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean && !makeFolder(parent))
        return false;
    // EEXIST is tolerated because the folder may appear between the check and mkdir; the isDir
    // check afterwards still rejects a file that was already there.
    if (::mkdir(QFile::encodeName(clean).constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return QFileInfo(clean).isDir();
}

bool tighten(const QString& path)
{
    // Opened without following a link, so the change lands on what was looked at.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing path, or a link refused by O_NOFOLLOW with ELOOP, leaves nothing to tighten, so
    // the answer is true.
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // Only regular files and folders change, and only when group or others hold a bit; the mask
    // 07700 keeps the owner's bits and setuid, setgid and sticky. Example: 0644 becomes 0600.
    if (ok && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) && (info.st_mode & 077) != 0)
        ok = ::fchmod(fd, info.st_mode & 07700) == 0;
    ::close(fd);
    return ok;
}

QStringList tightenUserFiles()
{
    QStringList notes;
    for (const QString& folder :
         {Paths::logsFolder(), Paths::recordingsFolder(), Paths::supportFolder(), Paths::preferencesFolder()}) {
        const QFileInfo info(folder);
        if (info.isSymLink()) {
            notes << folder + " is a link to " + info.symLinkTarget() +
                         "; left its permissions and those of what it holds as they are";
            continue;
        }
        if (!info.isDir())
            continue;
        // The result of tighten is not collected; only linked folders produce notes.
        tighten(folder);
        const QFileInfoList files =
            QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        // Only the files directly in the folder are visited, not subfolders, and linked files are
        // skipped.
        for (const QFileInfo& file : files)
            if (!file.isSymLink())
                tighten(file.absoluteFilePath());
    }
    return notes;
}

std::optional<QString> homeProblem()
{
    const QString home = Paths::home();
    if (home.isEmpty())
        return QStringLiteral("Korvel has no home folder to keep its files in (HOME is not set and the account has "
                              "none): settings, history and the debug log are not saved.");
    const auto problem = [&](const QString& why) {
        return "Korvel cannot keep its files in the home folder " + home + " (" + why +
               "): settings, history and the debug log are not saved.";
    };
    struct stat info {};
    if (::stat(QFile::encodeName(home).constData(), &info) != 0)
        return problem(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(info.st_mode))
        return problem(QStringLiteral("it is not a folder"));
    for (const QString& folder : {Paths::logsFolder(), Paths::supportFolder(), Paths::preferencesFolder()}) {
        // errno is cleared so that a failure of makeFolder that sets no errno can be told apart.
        errno = 0;
        if (!makeFolder(folder))
            return problem(errno ? QString::fromLocal8Bit(std::strerror(errno))
                                 : QStringLiteral("no folder can be made"));
        // The folder must also be writable and enterable, since one that already existed keeps its
        // own permissions.
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
            return problem(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return std::nullopt;
}

} // namespace korvel::PrivatePaths
