// The tab commands against Debian's own Chromium on a real X server with a window manager: the
// browser is found from its processes, its tabs are read from its remote-debugging endpoint and
// switched there or with its keys, and its window's title shows the tab in front. Skipped where
// Chromium is not installed.
#include "commands/browser_control.h"
#include "engine/text_inserter.h"
#include "platform/linux/devtools_browser_tabs.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_frontmost_application.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "platform/sim/sim_desktop_entries.h"
#include "platform/sim/sim_scroll_wheel.h"
#include "platform/sim/sim_text_field.h"
#include "platform/sim/sim_workspace.h"
#include "tests/support/desktop_session.h"
#include "tests/support/process_tree_folder.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <unistd.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using VoiceCommands::TabAction;

const QString chromium = "/usr/bin/chromium";

// Polls until the test passes or the time is up (a browser starts and draws in its own time, and
// on a busy machine of two cores that can take a while).
bool eventually(const std::function<bool()>& done, int milliseconds = 60000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > milliseconds)
            return false;
        QThread::msleep(20);
    }
    return true;
}

class ChromiumTabsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!QFileInfo(chromium).isExecutable())
            return;
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        windowManager = new ChildProcess;
        ASSERT_TRUE(testing::startWindowManager(*windowManager));
    }
    static void TearDownTestSuite()
    {
        delete windowManager;
        delete server;
        windowManager = nullptr;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!QFileInfo(chromium).isExecutable())
            GTEST_SKIP() << "Debian's chromium is not installed (apt-get install chromium): the tab commands "
                            "are not tried against a real browser";
        ASSERT_TRUE(server && server->running());
        x = X11Display::open(server->display());
        ASSERT_TRUE(x && x->hasXTest());
        config = testing::makeTempDir("config");
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    // Local pages with these titles, in this order.
    QStringList pages(const QStringList& titles)
    {
        const QString folder = testing::makeTempDir("pages");
        QStringList urls;
        for (qsizetype i = 0; i < titles.size(); ++i) {
            const QString path = folder + "/page" + QString::number(i + 1) + ".html";
            QFile page(path);
            EXPECT_TRUE(page.open(QIODevice::WriteOnly));
            const QByteArray title = titles[i].toHtmlEscaped().toUtf8();
            page.write("<!doctype html><meta charset=utf-8><title>" + title + "</title><p>" + title + "</p>\n");
            urls.push_back(QUrl::fromLocalFile(path).toString());
        }
        return urls;
    }

    // Starts the browser as a user would, with its own folder and an endpoint on a free port.
    bool startBrowser(const QString& folder, const QStringList& urls)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", testing::makeTempDir("chromium-home"));
        QStringList arguments{"--no-first-run", "--no-default-browser-check", "--password-store=basic",
                              "--disable-gpu", "--window-size=900,700", "--user-data-dir=" + folder,
                              "--remote-debugging-port=0"};
        if (::geteuid() == 0)
            arguments.push_back("--no-sandbox"); // its sandbox refuses to run as root
        return browser.start(chromium, arguments + urls, environment);
    }

    // Once the browser names its endpoint's port in its folder and its tabs have loaded their
    // pages, the endpoint lists them with these titles.
    bool listsTabs(const QString& folder, QStringList titles)
    {
        DevToolsBrowserTabs endpoint;
        QStringList seen;
        titles.sort();
        const bool listed = eventually([&] {
            const BrowserTabs::Listing listing = endpoint.tabs(folder);
            seen = {listing.error};
            if (listing.tabs)
                for (const BrowserTabs::Tab& tab : *listing.tabs)
                    seen.push_back(tab.title);
            seen.sort();
            return seen == QStringList{QString()} + titles;
        });
        EXPECT_TRUE(listed) << seen.join(" | ").toStdString();
        return listed;
    }

    // Brings the browser's window to the front as the user's click would, the window they then speak to.
    bool browserInFront(X11FrontmostApplication& desktop)
    {
        quint64 id = 0;
        if (!eventually([&] {
                for (const FrontmostApplication::Window& window : desktop.windows())
                    if (window.wmClass == "Chromium")
                        id = window.id;
                return id != 0;
            })) {
            ADD_FAILURE() << "no browser window: " << listed(desktop);
            return false;
        }
        desktop.activate(id);
        return eventually([&] {
            const auto front = desktop.frontmost();
            return front && front->window.id == id;
        });
    }

    // What the window manager lists, for a failure's message.
    static std::string listed(X11FrontmostApplication& desktop)
    {
        std::string out;
        for (const FrontmostApplication::Window& window : desktop.windows())
            out += (window.wmInstance + " / " + window.wmClass + ": " + window.title + "\n").toStdString();
        return out.empty() ? "no managed windows" : out;
    }

    // The title of the browser's one window, empty while it has none. (Its instance name holds
    // the folder of a browser started with one: "chromium (/home/me/work)".)
    QString windowTitle(X11FrontmostApplication& desktop)
    {
        for (const FrontmostApplication::Window& window : desktop.windows())
            if (window.wmClass == "Chromium")
                return window.title;
        return {};
    }

    static testing::XvfbServer* server;
    static ChildProcess* windowManager;
    std::shared_ptr<X11Display> x;
    QString config;
    ChildProcess browser;
};
testing::XvfbServer* ChromiumTabsTest::server = nullptr;
ChildProcess* ChromiumTabsTest::windowManager = nullptr;

TEST_F(ChromiumTabsTest, TabsAreSwitchedByTitleAndByPositionInARealChromium)
{
    QStringList titles{"Q3 Budget", "Inbox - Mail", "Release notes"};
    for (int i = 4; i <= 10; ++i)
        titles.push_back("Page " + QString::number(i));
    // A folder whose name holds a space, as the user's may.
    const QString folder = testing::makeTempDir("chromium data") + "/user data";
    ASSERT_TRUE(startBrowser(folder, pages(titles)));

    // The browser names its endpoint's port in its folder once it listens; the tabs follow.
    ASSERT_TRUE(listsTabs(folder, titles)) << browser.standardError().toStdString();

    SimDesktopEntries entries;
    X11KeySynthesizer keys(x);
    X11ModifierState modifiers(x);
    SimTextField noField;
    SimScrollWheel wheel;
    SimWorkspace workspace;
    // The browser's own processes, none of another browser elsewhere on the machine.
    const qint64 pid = browser.process()->processId();
    testing::ProcessTreeFolder processes(pid);
    ASSERT_GT(processes.refresh(), 1);
    X11FrontmostApplication desktop(x, entries, ProcessTable(processes.path(), ::getuid()));
    const BrowserControl control(TextInserter({&keys, &modifiers, &noField, &Clock::system()}),
                                 {&desktop, &wheel, nullptr, &workspace});
    ASSERT_TRUE(browserInFront(desktop));

    struct Case {
        TabAction action;
        QString text;
        QString title; // the window's, once the tab is in front
    };
    const Case cases[] = {
        // The browser opens with its first page in front.
        {TabAction::tabNumber(10), "Tab 10", "Page 10 - Chromium"},
        {TabAction::tab("budget"), QString::fromUtf8("Switched to tab “Q3 Budget”"), "Q3 Budget - Chromium"},
        {TabAction::tab("mail inbox"), QString::fromUtf8("Switched to tab “Inbox - Mail”"), "Inbox - Mail - Chromium"},
        {TabAction::tabNumber(9), "Tab 9", "Page 9 - Chromium"},
        {TabAction::tabNumber(3), "Tab 3", "Release notes - Chromium"},
        {TabAction::tabNumber(11), "No tab 11", "Release notes - Chromium"},
        {TabAction::tab("holiday photos"), QString::fromUtf8("No tab matching “holiday photos”"), "Release notes - Chromium"},
    };
    for (const Case& c : cases) {
        processes.refresh();
        EXPECT_EQ(control.perform(c.action), c.text) << c.action.description().toStdString();
        EXPECT_TRUE(eventually([&] { return windowTitle(desktop) == c.title; }, 10000))
            << c.action.description().toStdString() << ": " << windowTitle(desktop).toStdString();
    }
}

// Chromium rewrites the titles of its helper processes: all arguments joined by spaces in one
// string. Read through them alone, as for a browser whose own entry shows that form too, the
// folder (with its space) is still found and its tabs switched.
TEST_F(ChromiumTabsTest, TheFolderIsFoundInTheRewrittenTitlesOfChromiumsProcesses)
{
    const QString folder = testing::makeTempDir("chromium data") + "/user data";
    ASSERT_TRUE(startBrowser(folder, pages({"Q3 Budget", "Build dashboard"})));
    ASSERT_TRUE(listsTabs(folder, {"Q3 Budget", "Build dashboard"}));

    testing::ProcessTreeFolder helpers(browser.process()->processId(), false);
    ASSERT_GT(helpers.refresh(), 0);
    const ProcessTable table(helpers.path(), ::getuid());
    bool rewritten = false;
    for (const qint64 pid : table.processes()) {
        const QStringList arguments = table.arguments(pid);
        rewritten = rewritten || (arguments.size() == 1 && arguments[0].contains(" --user-data-dir=" + folder + " "));
    }
    ASSERT_TRUE(rewritten) << "no helper of the browser shows a rewritten title";

    SimDesktopEntries entries;
    X11KeySynthesizer keys(x);
    X11ModifierState modifiers(x);
    SimTextField noField;
    SimScrollWheel wheel;
    SimWorkspace workspace;
    X11FrontmostApplication desktop(x, entries, table);
    const BrowserControl control(TextInserter({&keys, &modifiers, &noField, &Clock::system()}),
                                 {&desktop, &wheel, nullptr, &workspace});
    ASSERT_TRUE(browserInFront(desktop));
    EXPECT_EQ(control.perform(TabAction::tab("dashboard")), QString::fromUtf8("Switched to tab “Build dashboard”"));
    EXPECT_TRUE(eventually([&] { return windowTitle(desktop) == "Build dashboard - Chromium"; }, 10000))
        << windowTitle(desktop).toStdString();
}

} // namespace
} // namespace korvel
