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

} // namespace
} // namespace korvel
