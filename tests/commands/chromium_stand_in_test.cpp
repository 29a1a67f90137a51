// Switching tabs by title through the real process table and the real endpoint client, against a
// stand-in that behaves as Chromium does: a process named chromium whose title is rewritten (all
// its arguments joined by spaces in one string), and an endpoint that answers and keeps the
// connection open.
#include "commands/browser_control.h"

#include "engine/text_inserter.h"
#include "platform/linux/devtools_browser_tabs.h"
#include "platform/linux/x11_frontmost_application.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_desktop_entries.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_scroll_wheel.h"
#include "platform/sim/sim_text_field.h"
#include "platform/sim/sim_workspace.h"
#include "tests/support/desktop_session.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/process_tree_folder.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using VoiceCommands::TabAction;

// Runs the tab switch end to end: a Perl copy renamed chromium stands in for the browser process,
// a loopback server stands in for its DevTools endpoint, and the remaining desktop parts are
// simulations.
TEST(ChromiumStandIn, SwitchesToATabOfABrowserWithARewrittenTitleAndAKeptOpenEndpoint)
{
    // Points the configuration home at an empty folder so nothing from the real environment is
    // read; it is unset at the end so later tests see the usual value.
    const QString config = testing::makeTempDir("config");
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    // Both folder names contain a space, so once the title joins every argument with single
    // spaces, the --user-data-dir value cannot be recovered by splitting on spaces alone.
    const QString folder = testing::makeTempDir("stand in") + "/user data";
    ASSERT_TRUE(QDir().mkpath(folder));

    testing::LoopbackHttpServer endpoint;
    testing::HttpRoute list{200, R"json([
        {"id": "P1", "type": "page", "title": "Inbox - Mail", "url": "file:///inbox.html"},
        {"id": "P2", "type": "page", "title": "Q3 Budget", "url": "file:///budget.html"}])json"};
    // The server keeps the connection open after answering, so the client has to treat the
    // response as finished without waiting for the connection to close.
    list.keepOpen = true;
    endpoint.route("/json/list", list);
    testing::HttpRoute activated{200, "Target activated"};
    activated.keepOpen = true;
    endpoint.route("/json/activate/P2", activated);
    // The port file sits in the user data folder; its first line carries the loopback server's
    // port, and its second line holds a browser path.
    QFile port(folder + "/DevToolsActivePort");
    ASSERT_TRUE(port.open(QIODevice::WriteOnly));
    port.write(QByteArray::number(endpoint.port()) + "\n/devtools/browser/5d2e\n");
    port.close();

    // Perl rewrites its argument area when $0 is set, as Chromium's processes do theirs.
    const QString program = testing::makeTempDir("bin") + "/chromium";
    // The copy is named chromium so that the process table sees the name a Chromium process would
    // have.
    ASSERT_TRUE(QFile::copy("/usr/bin/perl", program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    const QString title = "/usr/lib/chromium/chromium --type=renderer --crashpad-handler-pid=0 --user-data-dir=" + folder
                        + " --change-stack-guard-on-fork=enable --no-sandbox";
    testing::ChildProcess browser;
    // $| = 1 turns off output buffering so "ready" reaches the pipe at once, only after $0 has
    // rewritten the title; sleep 60 keeps the process alive while the test runs.
    ASSERT_TRUE(browser.start(program, {"-e", "$| = 1; $0 = $ARGV[0]; print qq(ready\\n); sleep 60", title}));
    ASSERT_EQ(browser.readLine(10s), QByteArray("ready"));
    QFile cmdline("/proc/" + QString::number(browser.process()->processId()) + "/cmdline");
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    ASSERT_EQ(cmdline.readAll(), title.toLocal8Bit() + '\0');

    // The folder holds just this one process, as the count of 1 confirms, so no other process can
    // be matched.
    testing::ProcessTreeFolder processes(browser.process()->processId());
    ASSERT_EQ(processes.refresh(), 1);
    SimDesktopEntries entries;
    // The null display means no X server is used; the process table reads the folder and keeps the
    // current user's processes.
    X11FrontmostApplication desktop(nullptr, entries, ProcessTable(processes.path(), ::getuid())); // no X server
    SimClock clock;
    SimTextField field;
    SimModifierState modifiers{clock};
    SimScrollWheel wheel;
    SimWorkspace workspace;
    DevToolsBrowserTabs tabs;
    const BrowserControl control(TextInserter({&field, &modifiers, &field, &clock}), {&desktop, &wheel, &tabs, &workspace});

    // "budget" matches only "Q3 Budget", whose id is P2.
    EXPECT_EQ(control.perform(TabAction::tab("budget")), QString::fromUtf8("Switched to tab “Q3 Budget”"));
    const auto requests = endpoint.requests();
    // Exactly two requests, the list and then the activation of P2, show that the kept-open
    // connections caused neither retries nor extra calls.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/json/list");
    EXPECT_EQ(requests[1].target, "/json/activate/P2");
    qunsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace korvel
