/*
 * Mounts a tmpfs of an exact byte size over a folder with the mount system call, without setuid or
 * device files. When the kernel refuses, it keeps strerror's text. The destructor detaches the
 * mount lazily, and only if it was made.
 */
#include "tests/support/small_tmpfs.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace korvel::testing {

SmallTmpfs::SmallTmpfs(const QString& folder, qint64 bytes) : folder_(folder)
{
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
        mounted_ = true;
    else
        error_ = QString::fromLocal8Bit(std::strerror(errno));
}

SmallTmpfs::~SmallTmpfs()
{
    if (mounted_)
        ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

} // namespace korvel::testing
