// The running programs and their arguments, read from /proc.
#include "platform/linux/x11_frontmost_application.h"
#include "platform/sim/sim_desktop_entries.h"
#include "tests/support/desktop_session.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <unistd.h>

namespace korvel {
namespace {

TEST(RunningPrograms, ListsProgramsAndTheArgumentsOfEachProcessAsGiven)
{
    const QString shell = QFileInfo("/bin/sh").canonicalFilePath();
    const QString program = QFileInfo(shell).fileName();
    testing::ChildProcess child;
    const QStringList arguments{"-c", "sleep 30", "korvel-probe", "two words", "--user-data-dir=/srv/a b", ""};
    ASSERT_TRUE(child.start(shell, arguments));
    ASSERT_TRUE(child.process()->waitForStarted());

    SimDesktopEntries entries;
    X11FrontmostApplication desktop(nullptr, entries); // no X server: the window list is empty
    EXPECT_TRUE(desktop.windows().isEmpty());
    EXPECT_EQ(desktop.frontmost(), std::nullopt);
    EXPECT_TRUE(desktop.runningPrograms().contains(program));
    EXPECT_TRUE(desktop.commandLines(program).contains(QStringList{shell} + arguments))
        << desktop.commandLines(program).size();
    EXPECT_TRUE(desktop.commandLines("no-such-program-here").isEmpty());
}

// Another user's browser must not choose the endpoint asked for tabs: a process table laid out
// like /proc, with processes of this user, of another one, and of no readable owner.
TEST(RunningPrograms, OnlyTheUsersOwnProcessesCount)
{
    const QString root = testing::makeTempDir("proc");
    const uid_t me = ::getuid();
    const auto process = [&](int pid, const QByteArray& uidLine, const QByteArray& comm, const QByteArray& cmdline) {
        const QString folder = root + "/" + QString::number(pid);
        QDir().mkpath(folder);
        const auto write = [&](const QString& name, const QByteArray& content) {
            QFile file(folder + "/" + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        if (!uidLine.isEmpty())
            write("status", "Name:\t" + comm + "\nUmask:\t0022\n" + uidLine + "\nGid:\t100\t100\t100\t100\n");
        write("comm", comm + "\n");
        write("cmdline", cmdline);
    };
    const QByteArray mine = QByteArray::number(me);
    const QByteArray other = QByteArray::number(me + 1);
    process(100, "Uid:\t" + mine + "\t" + mine + "\t" + mine + "\t" + mine, "chrome",
            QByteArray("chrome\0--user-data-dir=/home/me/work\0", 37));
    process(200, "Uid:\t" + other + "\t" + other + "\t" + other + "\t" + other, "chrome",
            QByteArray("chrome\0--user-data-dir=/tmp/planted\0", 37));
    // Started by another user, running with this user's effective id: still the other user's.
    process(300, "Uid:\t" + other + "\t" + mine + "\t" + mine + "\t" + mine, "brave", QByteArray("brave\0", 6));
    process(400, {}, "msedge", QByteArray("msedge\0", 7)); // no status: gone, or not readable
    QDir().mkpath(root + "/sys");
    // The program's name comes from its executable when the link is there.
    ASSERT_TRUE(QFile::link("/opt/google/chrome/chrome", root + "/100/exe"));

    const ProcessTable table(root, me);
    EXPECT_EQ(table.processes(), QList<qint64>{100});
    SimDesktopEntries entries;
    X11FrontmostApplication desktop(nullptr, entries, table);
    EXPECT_EQ(desktop.runningPrograms(), QStringList{"chrome"});
    EXPECT_EQ(desktop.commandLines("chrome"), QList<QStringList>{QStringList({"chrome", "--user-data-dir=/home/me/work"})});
    EXPECT_TRUE(desktop.commandLines("brave").isEmpty());
    EXPECT_TRUE(desktop.commandLines("msedge").isEmpty());
    EXPECT_EQ(ProcessTable(root, me + 1).processes(), (QList<qint64>{200, 300}));
}

// Which toolkit a window's process uses is read from the libraries it has mapped: the file name
// alone counts, and only for the user's own processes.
TEST(RunningPrograms, ALibraryCountsAsLoadedOnlyByItsFileNameInTheUsersOwnProcess)
{
    const QString root = testing::makeTempDir("proc");
    const uid_t me = ::getuid();
    const QByteArray qt5 = "7f2a1c000000-7f2a1c400000 r-xp 00000000 08:01 1234 /usr/lib/x86_64-linux-gnu/libQt5Gui.so.5.15.8\n";
    struct Case {
        int pid;
        uid_t owner;
        std::optional<QByteArray> maps;
        bool loaded;
    } cases[] = {
        {100, me, "55d0c000-55d0d000 r--p 00000000 08:01 99 /usr/bin/kwrite\n" + qt5, true},
        {101, me, QByteArray("7f00-7f01 r-xp 00000000 08:01 5 /usr/lib/x86_64-linux-gnu/libQt6Gui.so.6.4.2\n"), false},
        {102, me, QByteArray("7f00-7f01 r-xp 00000000 08:01 5 /opt/libQt5Gui.so/libother.so\n"), false},
        {103, me, QByteArray("7f00-7f01 rw-p 00000000 00:00 0 [heap]\n"), false},
        {200, me + 1, qt5, false}, // another user's
        {300, me, std::nullopt, false}, // gone, or not readable
    };
    for (const Case& c : cases) {
        const QString folder = root + "/" + QString::number(c.pid);
        QDir().mkpath(folder);
        QFile status(folder + "/status");
        ASSERT_TRUE(status.open(QIODevice::WriteOnly));
        const QByteArray uid = QByteArray::number(c.owner);
        status.write("Name:\tprogram\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
        if (c.maps) {
            QFile maps(folder + "/maps");
            ASSERT_TRUE(maps.open(QIODevice::WriteOnly));
            maps.write(*c.maps);
        }
    }
    const ProcessTable table(root, me);
    for (const Case& c : cases)
        EXPECT_EQ(table.mapsLibrary(c.pid, "libQt5Gui.so"), c.loaded) << c.pid;
    EXPECT_FALSE(table.mapsLibrary(0, "libQt5Gui.so"));
}

} // namespace
} // namespace korvel
