/*
 * Mounts a tmpfs of the given size in megabytes over a folder by running the mount tool, so a test
 * can fill it to the last byte, free it again, or remount it read-only or read-write. The
 * constructor records whether the mount worked and the tool's error text. The destructor remounts
 * read-write before a lazy unmount, so a disk a test left read-only is still detached. fill writes
 * into a single filler file, which makeRoom deletes.
 */
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace korvel::testing {

namespace {

bool mountCommand(const QStringList& arguments, QString* error = nullptr)
{
    QProcess mount;
    mount.start("mount", arguments);
    // A mount that runs past 10 seconds, crashes or exits with a nonzero code counts as failed.
    // The error joins the tool's stderr with QProcess's own error string, which also covers a tool
    // that never started.
    const bool ok = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    if (!ok && error)
        *error = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed() + mount.errorString();
    return ok;
}

} // namespace

SmallDisk::SmallDisk(const QString& folder, int megabytes) : folder_(folder), filler_(folder + "/.filler")
{
    QDir().mkpath(folder_);
    mounted_ = mountCommand({"-t", "tmpfs", "-o", QString("size=%1m,mode=0700").arg(megabytes), "tmpfs", folder_}, &error_);
}

SmallDisk::~SmallDisk()
{
    if (!mounted_)
        return;
    setReadOnly(false);
    QProcess::execute("umount", {"-l", folder_});
}

bool SmallDisk::fill()
{
    const int fd = ::open(QFile::encodeName(filler_).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::vector<char> block(64 * 1024, 'x');
    // Large blocks first, then single pages, until not one more byte fits.
    for (std::size_t size : {block.size(), std::size_t(4096), std::size_t(1)})
        while (::write(fd, block.data(), size) == ssize_t(size)) {
        }
    // True only when the last failed write set errno to ENOSPC; another error, such as a read-only
    // mount, gives false.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

void SmallDisk::makeRoom() { QFile::remove(filler_); }

bool SmallDisk::setReadOnly(bool readOnly)
{
    return mountCommand({"-o", readOnly ? "remount,ro" : "remount,rw", folder_});
}

} // namespace korvel::testing
