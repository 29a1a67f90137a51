// Which sound settings application opens, found on PATH and started with an argument list.
#include "platform/sound_settings.h"
#include "tests/support/temp_home.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Saves PATH's value on construction and puts it back in the destructor, so the tests that follow
// search the old folders again.
class PathScope {
public:
    explicit PathScope(const QString& path) : saved_(qgetenv("PATH")) { qputenv("PATH", path.toUtf8()); }
    ~PathScope() { qputenv("PATH", saved_); }

private:
    QByteArray saved_;
};

void writeProgram(const QString& path, const QString& record)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The script writes its own path ($0) and then each argument, one per line, to record.part and
    // then renames it to record, so waitForRecord, which checks only that the file exists, never
    // reads a half-written record; started as bin/pavucontrol --tab=4 it leaves
    // "bin/pavucontrol\n--tab=4\n".
    file.write(QString("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + ".part' && mv '" + record + ".part' '" +
                       record + "'\n")
                   .toUtf8());
    file.close();
    // Owner execute permission lets the program be found on PATH and started.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The started program runs detached; its record appears once it has run.
QString waitForRecord(const QString& record)
{
    // Polls every 20 ms for up to 30 seconds; if the record never appears the result is an empty
    // string, which fails the comparison that follows.
    QDeadlineTimer deadline(30000);
    while (!QFile::exists(record) && !deadline.hasExpired())
        QThread::msleep(20);
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(SoundSettings, NothingInstalledIsUnavailableAndOpensNothing)
{
    // PATH holds only an empty folder, so no settings program can be found.
    PathScope path(testing::makeTempDir("empty-path"));
    EXPECT_FALSE(SoundSettings::system().available());
    EXPECT_FALSE(SoundSettings::system().open());
}

TEST(SoundSettings, PrefersTheMixerOnItsInputPage)
{
    const QString bin = testing::makeTempDir("bin");
    writeProgram(bin + "/gnome-control-center", bin + "/gnome.txt");
    writeProgram(bin + "/pavucontrol", bin + "/mixer.txt");
    // The system folders follow bin so that the scripts still find sh and mv.
    PathScope path(bin + ":/usr/bin:/bin");
    EXPECT_TRUE(SoundSettings::system().available());
    ASSERT_TRUE(SoundSettings::system().open());
    EXPECT_EQ(waitForRecord(bin + "/mixer.txt"), bin + "/pavucontrol\n--tab=4\n");
    // Only one program is started: with both installed, the mixer wins and the desktop's panel is
    // never run.
    EXPECT_FALSE(QFile::exists(bin + "/gnome.txt"));
}

TEST(SoundSettings, FallsBackToTheDesktopsPanel)
{
    const QString bin = testing::makeTempDir("bin-gnome");
    writeProgram(bin + "/gnome-control-center", bin + "/gnome.txt");
    PathScope path(bin + ":/usr/bin:/bin");
    ASSERT_TRUE(SoundSettings::system().open());
    EXPECT_EQ(waitForRecord(bin + "/gnome.txt"), bin + "/gnome-control-center\nsound\n");
}

} // namespace
} // namespace korvel
