#include "platform/private_paths.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::PrivatePaths {

bool makeFolder(const QString& path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean && !makeFolder(parent))
        return false;
    if (::mkdir(QFile::encodeName(clean).constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return QFileInfo(clean).isDir();
}

bool tighten(const QString& path)
{
    // Opened without following a link, so the change lands on what was looked at.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) && (info.st_mode & 077) != 0)
        ok = ::fchmod(fd, info.st_mode & 07700) == 0;
    ::close(fd);
    return ok;
}

void tightenUserFiles()
{
    for (const QString& folder :
         {Paths::logsFolder(), Paths::recordingsFolder(), Paths::supportFolder(), Paths::preferencesFolder()}) {
        if (!QFileInfo(folder).isDir())
            continue;
        tighten(folder);
        const QFileInfoList files =
            QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo& file : files)
            if (!file.isSymLink())
                tighten(file.absoluteFilePath());
    }
}

} // namespace korvel::PrivatePaths
