// The running programs and their arguments, read from /proc.
#include "platform/linux/x11_frontmost_application.h"
#include "platform/sim/sim_desktop_entries.h"
#include "tests/support/desktop_session.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QFileInfo>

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

} // namespace
} // namespace korvel
