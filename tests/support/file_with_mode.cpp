/*
 * Test helpers that write a file with chosen permissions, failing the current test through gtest
 * assertions, and read back the raw type and mode bits of a path.
 */
#include "tests/support/file_with_mode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace korvel::testing {

void writeFileWithMode(const QString& path, const QByteArray& data, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
    file.close();
    // chmod after writing sets the mode exactly, whatever the umask left at creation.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

mode_t typeAndModeOf(const QString& path)
{
    struct stat info {};
    // lstat reports a link's own type; a failed call gives 0.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

} // namespace korvel::testing
