// Browser, window and scroll actions on a simulated desktop: keys go to a simulated field, the
// window manager, wheel, tabs endpoint and program starts are simulations too.
#include "commands/browser_control.h"

#include "engine/async/manual_main_executor.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/text_inserter.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_browser_tabs.h"
#include "platform/sim/sim_scroll_wheel.h"
#include "platform/sim/sim_windows.h"
#include "platform/sim/sim_workspace.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_text_field.h"
#include "platform/workspace.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace korvel {
namespace {

using VoiceCommands::TabAction;
using Kind = TabAction::Kind;
using Window = FrontmostApplication::Window;
using namespace ModifierFlag;

QString key(VirtualKey k, ModifierFlags flags) { return "{" + SimTextField::keyName(k, flags) + "}"; }

// Keys that cannot reach any window (no display, or a display without XTEST).
class NoKeys final : public KeySynthesizer {
public:
    bool isAvailable() const override { return false; }
    void typeText(const QString&) override { ++sent; }
    void press(VirtualKey, ModifierFlags) override { ++sent; }
    int sent = 0;
};

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

Window window(quint64 id, const QString& instance, const QString& title = {}, QRect frame = {0, 0, 800, 600},
              qint64 pid = 0)
{
    return {id, pid, instance, instance.left(1).toUpper() + instance.mid(1), title, frame};
}

class BrowserControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = testing::makeTempDir("config");
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        browser = BrowserControl(TextInserter({&field, &modifiers, &field, &clock}), {&windows, &wheel, &tabs, &workspace});
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    QString chromeFolder() const { return config + "/google-chrome"; }
    QString chromiumFolder() const { return config + "/chromium"; }

    QString config;
    SimClock clock;
    SimTextField field;
    SimModifierState modifiers{clock};
    SimWindows windows;
    SimScrollWheel wheel;
    SimBrowserTabs tabs;
    SimWorkspace workspace;
    BrowserControl browser;
};

TEST_F(BrowserControlTest, ChordsGoToTheFrontWindowAsCtrlChords)
{
    struct Case {
        TabAction action;
        QStringList keys;
        QString text;
    };
    const Case cases[] = {
        {TabAction::of(Kind::nextTab), {key(VirtualKey::Tab, control)}, "Next tab"},
        {TabAction::of(Kind::previousTab), {key(VirtualKey::Tab, control | shift)}, "Previous tab"},
        {TabAction::of(Kind::newTab), {key(VirtualKey::T, control)}, "New tab"},
        {TabAction::of(Kind::closeTab), {key(VirtualKey::W, control)}, "Closed tab"},
        {TabAction::of(Kind::reopenTab), {key(VirtualKey::T, control | shift)}, "Reopened tab"},
        {TabAction::of(Kind::newWindow), {key(VirtualKey::N, control)}, "New window"},
        // Position 0 is the last tab, on the '9' key; no browser needs to be running for these.
        {TabAction::tabNumber(0), {key(VirtualKey::Digit9, control)}, "Last tab"},
        {TabAction::tabNumber(1), {key(VirtualKey::Digit1, control)}, "Tab 1"},
        {TabAction::tabNumber(3), {key(VirtualKey::Digit3, control)}, "Tab 3"},
        {TabAction::tabNumber(5), {key(VirtualKey::Digit5, control)}, "Tab 5"},
        {TabAction::tabNumber(8), {key(VirtualKey::Digit8, control)}, "Tab 8"},
    };
    for (const Case& c : cases) {
        field.clearEvents();
        EXPECT_EQ(browser.perform(c.action), c.text) << c.action.description().toStdString();
        EXPECT_EQ(field.events(), c.keys) << c.action.description().toStdString();
    }
    EXPECT_TRUE(workspace.startedPrograms().isEmpty());
}

TEST_F(BrowserControlTest, AChordThatCannotBePostedSaysSoInsteadOfSucceeding)
{
    NoKeys none;
    browser = BrowserControl(TextInserter({&none, &modifiers, &field, &clock}), {&windows, &wheel, &tabs, &workspace});
    for (const TabAction& action : {TabAction::of(Kind::nextTab), TabAction::of(Kind::newTab),
                                    TabAction::of(Kind::closeTab), TabAction::tabNumber(0), TabAction::tabNumber(4)})
        EXPECT_EQ(browser.perform(action),
                  "Couldn't press the keys: typing into other windows needs an X display with the XTEST extension")
            << action.description().toStdString();
    EXPECT_EQ(none.sent, 0);
}

TEST_F(BrowserControlTest, ChordsWaitForHeldModifiersEvery20msForAtMostOneAndAHalfSeconds)
{
    clock.onSleep([this](Clock::Duration d) { field.note(QString::number(d / 1ms) + "ms"); });
    modifiers.holdFor(command, 70ms);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::newTab)), "New tab");
    EXPECT_EQ(field.events(), (QStringList{"20ms", "20ms", "20ms", "20ms", key(VirtualKey::T, control)}));

    // A modifier that stays down holds the chord back 1.5 s, then it goes anyway.
    field.clearEvents();
    clock.clearSleeps();
    modifiers.hold(option);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::closeTab)), "Closed tab");
    EXPECT_EQ(clock.sleeps().size(), 75u);
    EXPECT_EQ(field.events().last(), key(VirtualKey::W, control));

    // Shift alone is no reason to wait.
    field.clearEvents();
    modifiers.hold(shift);
    browser.perform(TabAction::of(Kind::nextTab));
    EXPECT_EQ(field.events(), QStringList{key(VirtualKey::Tab, control)});
}

TEST_F(BrowserControlTest, SwitchesToTheTabWhoseTitleMatchesThroughTheBrowsersEndpoint)
{
    EXPECT_EQ(browser.perform(TabAction::tab("budget")), "No supported browser is running");

    // Safari and Arc have no Linux build; a browser of the family counts once its program runs.
    windows.setRunningPrograms({"bash", "Xorg", "chrome"});
    EXPECT_EQ(browser.perform(TabAction::tab("budget")),
              "Couldn't read the browser's tabs: no remote-debugging port is open (start the browser with "
              "--remote-debugging-port=0)");
    EXPECT_EQ(tabs.folders(), QStringList{chromeFolder()});

    tabs.set(chromeFolder(), {{"A1", "Inbox (3) - Gmail", "https://mail.example/"},
                              {"B2", "Q3 Budget - Google Sheets", "https://docs.example/b"},
                              {"C3", "Budget planning notes and more budget", "https://docs.example/c"}});
    EXPECT_EQ(browser.perform(TabAction::tab("holiday photos")), QString::fromUtf8("No tab matching “holiday photos”"));
    // Equal scores: the shorter title wins.
    EXPECT_EQ(browser.perform(TabAction::tab("budget")), QString::fromUtf8("Switched to tab “Q3 Budget - Google Sheets”"));
    EXPECT_EQ(browser.perform(TabAction::tab("mail")), QString::fromUtf8("Switched to tab “Inbox (3) - Gmail”"));
    EXPECT_EQ(tabs.activated(), (QStringList{"B2", "A1"}));

    tabs.failActivation("the browser answered 404: No such target id");
    EXPECT_EQ(browser.perform(TabAction::tab("budget")),
              "Couldn't switch tab: the browser answered 404: No such target id");
    EXPECT_TRUE(field.events().isEmpty());
}

TEST_F(BrowserControlTest, TabsComeFromTheUserDataFolderTheBrowserWasStartedWith)
{
    // Its renderers carry the same flag; a relative folder is nobody's to guess.
    windows.addProcess("chrome", {"/opt/google/chrome/chrome", "--user-data-dir=/srv/debug//profile/", "--remote-debugging-port=0"});
    windows.addProcess("chrome", {"/opt/google/chrome/chrome", "--type=renderer", "--user-data-dir=/srv/debug/profile"});
    windows.addProcess("chrome", {"/opt/google/chrome/chrome", "--user-data-dir=relative/dir"});
    tabs.set("/srv/debug/profile", {{"D1", "Build dashboard", ""}});
    EXPECT_EQ(browser.perform(TabAction::tab("dashboard")), QString::fromUtf8("Switched to tab “Build dashboard”"));
    EXPECT_EQ(tabs.folders(), QStringList{"/srv/debug/profile"});

    // When none of them answers, the default folder's reason is given.
    SimBrowserTabs none;
    browser = BrowserControl(TextInserter({&field, &modifiers, &field, &clock}), {&windows, &wheel, &none, &workspace});
    EXPECT_TRUE(browser.perform(TabAction::tab("dashboard")).startsWith("Couldn't read the browser's tabs: "));
    EXPECT_EQ(none.folders(), (QStringList{"/srv/debug/profile", chromeFolder()}));
}

// Chromium rewrites its processes' titles: /proc then holds all the arguments joined by spaces
// in one string. The folder runs to a later space or the end; the longest run that is a folder
// is the one, so a folder whose name holds spaces, or that is followed by more flags or a page
// to open, is found, and a shorter folder that happens to exist too is not taken for it.
TEST_F(BrowserControlTest, TabsComeFromTheFolderInARewrittenProcessTitle)
{
    const QString base = testing::makeTempDir("data dirs");
    for (const char* folder : {"debug", "debug profile", "last one", "page", "a --b"})
        ASSERT_TRUE(QDir().mkpath(base + "/" + QString::fromUtf8(folder)));
    const QString program = "/usr/lib/chromium/chromium";
    struct Case {
        QStringList cmdline; // as the process table reads it
        QString asked;       // the folder asked before the default one; empty: none
    };
    const Case cases[] = {
        {{program + " --type=renderer --crashpad-handler-pid=0 --enable-crash-reporter=,built on Debian GNU/Linux 12 "
                    "(bookworm) --user-data-dir=" + base + "/debug profile --change-stack-guard-on-fork=enable"},
         base + "/debug profile"},
        {{program + " --type=zygote --user-data-dir=" + base + "//last one/"}, base + "/last one"},
        {{program + " --no-first-run --user-data-dir=" + base + "/page file://" + base + "/page/one.html", QString(), QString()},
         base + "/page"},
        {{program + " --user-data-dir=" + base + "/a --b --remote-debugging-port=0"}, base + "/a --b"},
        // A folder that is not there, or a relative one, is nobody's to guess.
        {{program + " --type=renderer --user-data-dir=" + base + "/gone away --no-sandbox"}, {}},
        {{program + " --type=renderer --user-data-dir=debug profile --no-sandbox"}, {}},
        // Separate arguments are taken as given, spaces and all.
        {{program, "--user-data-dir=" + base + "/debug profile", "--remote-debugging-port=0"}, base + "/debug profile"},
        // Two arguments are no rewritten title: the flag inside one of them is only text.
        {{program, "file:///x --user-data-dir=" + base + "/debug"}, {}},
    };
    for (const Case& c : cases) {
        SimWindows processes;
        SimBrowserTabs none;
        processes.addProcess("chromium", c.cmdline);
        browser = BrowserControl(TextInserter({&field, &modifiers, &field, &clock}), {&processes, &wheel, &none, &workspace});
        browser.perform(TabAction::tab("dashboard"));
        const QStringList expected = c.asked.isEmpty() ? QStringList{chromiumFolder()} : QStringList{c.asked, chromiumFolder()};
        EXPECT_EQ(none.folders(), expected) << c.cmdline.join('|').toStdString();
    }
}

TEST_F(BrowserControlTest, TheBrowserInFrontIsAskedBeforeOnesRunningBehind)
{
    windows.setRunningPrograms({"chrome", "chromium"});
    windows.add(window(1, "google-chrome"));
    windows.add(window(2, "chromium"), true);
    tabs.set(chromiumFolder(), {{"X", "Release notes", ""}});
    tabs.set(chromeFolder(), {{"Y", "Release notes", ""}});
    EXPECT_EQ(browser.perform(TabAction::tab("release")), QString::fromUtf8("Switched to tab “Release notes”"));
    EXPECT_EQ(tabs.activated(), QStringList{"X"});

    // An application in front that is no browser leaves the choice to the running ones.
    windows.add(window(3, "xterm"), true);
    EXPECT_EQ(browser.perform(TabAction::tab("release")), QString::fromUtf8("Switched to tab “Release notes”"));
    EXPECT_EQ(tabs.activated(), (QStringList{"X", "Y"}));
}

TEST_F(BrowserControlTest, PositionsPastTheEighthNeedTheTabListAndStepOnFromTheEighth)
{
    EXPECT_EQ(browser.perform(TabAction::tabNumber(12)), "No supported browser is running");
    windows.setRunningPrograms({"chrome"});
    EXPECT_TRUE(browser.perform(TabAction::tabNumber(12)).startsWith("Couldn't read the browser's tabs: "));

    QList<BrowserTabs::Tab> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back({QString::number(i), "Tab title " + QString::number(i), {}});
    tabs.set(chromeFolder(), eleven);
    EXPECT_EQ(browser.perform(TabAction::tabNumber(12)), "No tab 12");
    EXPECT_TRUE(field.events().isEmpty());

    // The browser is behind another window: its window comes forward first.
    windows.add(window(7, "google-chrome"));
    windows.add(window(9, "xterm"), true);
    EXPECT_EQ(browser.perform(TabAction::tabNumber(11)), "Tab 11");
    EXPECT_EQ(windows.activations(), QList<quint64>{7});
    EXPECT_EQ(field.events(), (QStringList{key(VirtualKey::Digit8, control), key(VirtualKey::Tab, control),
                                           key(VirtualKey::Tab, control), key(VirtualKey::Tab, control)}));
}

// Chromium switches tabs a moment after the key, and a step that comes before the switch has
// landed counts from the old tab: each step waits, polling every 20 ms, for the window's title to
// follow, and goes on after half a second when it does not change.
TEST_F(BrowserControlTest, StepsPastTheEighthWaitForTheWindowTitleToFollowEachKey)
{
    windows.setRunningPrograms({"chrome"});
    QList<BrowserTabs::Tab> ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back({QString::number(i), "Tab title " + QString::number(i), {}});
    tabs.set(chromeFolder(), ten);
    windows.add(window(7, "google-chrome", "Tab title 1 - Google Chrome"), true);
    int polls = 0;
    clock.onSleep([&](Clock::Duration d) {
        field.note(QString::number(d / 1ms) + "ms");
        if (++polls == 2) // the eighth tab shows on the second poll; the ninth never does
            windows.setTitle(7, "Tab title 8 - Google Chrome");
    });
    EXPECT_EQ(browser.perform(TabAction::tabNumber(9)), "Tab 9");
    QStringList expected{key(VirtualKey::Digit8, control), "20ms", "20ms", key(VirtualKey::Tab, control)};
    for (int i = 0; i < 25; ++i)
        expected.push_back("20ms");
    EXPECT_EQ(field.events(), expected);
}

// The tab list spans every window while the keys count within the front one: with a second
// window the position cannot be trusted, so nothing is pressed and nothing claims success.
TEST_F(BrowserControlTest, PositionsPastTheEighthAreRefusedWhileTheBrowserHasSeveralWindows)
{
    windows.setRunningPrograms({"chrome"});
    QList<BrowserTabs::Tab> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back({QString::number(i), "Tab title " + QString::number(i), {}});
    tabs.set(chromeFolder(), twelve);
    windows.add(window(7, "google-chrome"));
    windows.add(window(8, "google-chrome"), true);
    EXPECT_EQ(browser.perform(TabAction::tabNumber(9)),
              "Tab 9 can't be counted with several browser windows open; say its title instead");
    EXPECT_TRUE(field.events().isEmpty());
    EXPECT_TRUE(windows.activations().isEmpty());
    // The first eight are the browser's own keys, which count in the window in front.
    EXPECT_EQ(browser.perform(TabAction::tabNumber(3)), "Tab 3");
}

// An endpoint that holds its answer until the test lets it go, and says on which thread it was asked.
class HeldTabs final : public BrowserTabs {
public:
    explicit HeldTabs(SimBrowserTabs& answers) : answers_(answers) {}
    Listing tabs(const QString& folder) override
    {
        std::unique_lock lock(mutex_);
        askedOn_ = std::this_thread::get_id();
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return answers_.tabs(folder);
    }
    QString activate(const QString& folder, const QString& id) override
    {
        std::lock_guard lock(mutex_);
        activatedOn_ = std::this_thread::get_id();
        return answers_.activate(folder, id);
    }
    bool waitUntilAsked()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return asked_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::thread::id askedOn() const
    {
        std::lock_guard lock(mutex_);
        return askedOn_;
    }
    std::thread::id activatedOn() const
    {
        std::lock_guard lock(mutex_);
        return activatedOn_;
    }

private:
    SimBrowserTabs& answers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool released_ = false;
    std::thread::id askedOn_, activatedOn_;
};

// The main thread goes on with its events while the browser takes its time, and the keys and
// the raise that act on the answer come on the main thread once it is in. Both actions that
// ask the endpoint: a title (listing and activation) and a position past the eighth.
TEST_F(BrowserControlTest, TheMainThreadRunsItsEventsWhileTheBrowserIsAsked)
{
    QList<BrowserTabs::Tab> eleven;
    for (int i = 1; i <= 11; ++i)
        eleven.push_back({QString::number(i), "Tab title " + QString::number(i), {}});
    tabs.set(chromeFolder(), eleven);
    windows.setRunningPrograms({"chrome"});
    windows.add(window(7, "google-chrome"));
    windows.add(window(9, "xterm"), true);
    struct Case {
        TabAction action;
        QString done;
        QStringList keys;
    };
    const Case cases[] = {
        {TabAction::tab("title 4"), QString::fromUtf8("Switched to tab “Tab title 4”"), {}},
        {TabAction::tabNumber(10), "Tab 10",
         {key(VirtualKey::Digit8, control), key(VirtualKey::Tab, control), key(VirtualKey::Tab, control)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.description().toStdString());
        field.clearEvents();
        HeldTabs held(tabs);
        browser = BrowserControl(TextInserter({&field, &modifiers, &field, &clock}), {&windows, &wheel, &held, &workspace});
        ManualMainExecutor main;
        ThreadPoolExecutor requests(1, "test-requests");
        JoinHandle<QString> action = spawn(browser.performAsync(c.action, requests), main);
        main.drain();
        ASSERT_TRUE(held.waitUntilAsked());

        // A timer and a posted event run while the request waits; nothing acted on it yet.
        bool timerRan = false, eventRan = false;
        main.postAfter(50ms, [&] { timerRan = true; });
        main.post([&] { eventRan = true; });
        main.advance(100ms);
        EXPECT_TRUE(timerRan);
        EXPECT_TRUE(eventRan);
        EXPECT_FALSE(action.isDone());
        EXPECT_TRUE(field.events().isEmpty());
        EXPECT_NE(held.askedOn(), std::this_thread::get_id());

        held.release();
        ASSERT_TRUE(main.runUntil([&] { return action.isDone(); }));
        EXPECT_EQ(action.result(), c.done);
        EXPECT_EQ(field.events(), c.keys);
        if (c.action.kind == Kind::tab) {
            EXPECT_NE(held.activatedOn(), std::this_thread::get_id());
        }
    }
}

TEST_F(BrowserControlTest, ScrollsTheFrontWindowByThreeQuartersOfItsHeightAtLeast200Pixels)
{
    EXPECT_EQ(browser.perform(TabAction::of(Kind::scrollDown)), "No window to scroll");

    struct Case {
        Kind kind;
        QRect frame;
        SimScrollWheel::Scroll scroll;
        QString text;
    };
    // A click scrolls 50 pixels: 200 pixels are 4 clicks, 600 are 12.
    const Case cases[] = {
        {Kind::scrollDown, {0, 0, 600, 150}, {{300, 75}, -4}, "scrollDown"},
        {Kind::scrollUp, {0, 0, 600, 150}, {{300, 75}, 4}, "scrollUp"},
        {Kind::scrollDown, {100, 50, 1000, 800}, {{600, 450}, -12}, "scrollDown"},
        {Kind::scrollUp, {100, 50, 1000, 800}, {{600, 450}, 12}, "scrollUp"},
        {Kind::scrollToTop, {100, 50, 1000, 800}, {{600, 450}, 1000}, "scrollToTop"},
        {Kind::scrollToBottom, {100, 50, 1000, 800}, {{600, 450}, -1000}, "scrollToBottom"},
    };
    quint64 id = 10;
    for (const Case& c : cases) {
        windows.add(window(++id, "google-chrome", {}, c.frame), true);
        EXPECT_EQ(browser.perform(TabAction::of(c.kind)), c.text);
        ASSERT_FALSE(wheel.scrolls().isEmpty());
        EXPECT_EQ(wheel.scrolls().last(), c.scroll) << c.text.toStdString() << " " << c.frame.height();
    }
}

TEST_F(BrowserControlTest, AShortFrontWindowScrollsAnotherWindowOfItsProcessOrNothing)
{
    windows.add(window(1, "gimp", "Main", {0, 0, 900, 700}, 42));
    windows.add(window(2, "gimp", "Toolbar", {0, 0, 400, 60}, 42), true);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::scrollDown)), "scrollDown");
    EXPECT_EQ(wheel.scrolls(), (QList<SimScrollWheel::Scroll>{{QPoint(450, 350), -11}}));

    windows.add(window(3, "panel", "Bar", {0, 0, 1280, 30}, 43), true);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::scrollDown)), "No window to scroll");

    windows.setActive(1);
    wheel.setAvailable(false);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::scrollUp)),
              "Couldn't scroll: scrolling other windows needs an X display with the XTEST extension");
}

TEST_F(BrowserControlTest, NextAndPreviousWindowCycleTheFrontApplicationsWindows)
{
    EXPECT_EQ(browser.perform(TabAction::of(Kind::nextWindow)), "No window to switch to");
    windows.add(window(1, "google-chrome", "One - Google Chrome"));
    windows.add(window(2, "xterm", "shell"));
    windows.add(window(3, "google-chrome", "Two - Google Chrome"));
    windows.add(window(4, "google-chrome", "Three - Google Chrome"));
    windows.setActive(3);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::nextWindow)), "Next window");
    EXPECT_EQ(windows.active(), 4u);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::nextWindow)), "Next window");
    EXPECT_EQ(windows.active(), 1u); // round again, past the other application's window
    EXPECT_EQ(browser.perform(TabAction::of(Kind::previousWindow)), "Previous window");
    EXPECT_EQ(windows.active(), 4u);
    EXPECT_TRUE(field.events().isEmpty());

    windows.setActive(2);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::nextWindow)), "No other window of Xterm");

    windows.setActive(1);
    windows.setManaged(false);
    EXPECT_EQ(browser.perform(TabAction::of(Kind::previousWindow)),
              "Couldn't switch windows: the window manager did not answer");
}

TEST_F(BrowserControlTest, ProfilesComeFromEachBrowsersLocalStateSortedByFolder)
{
    const QString chrome = chromeFolder() + "/Local State";
    const QString chromium = chromiumFolder() + "/Local State";
    EXPECT_TRUE(BrowserControl::chromeProfiles().isEmpty()); // no file at all

    struct Case {
        const char* what;
        QByteArray content;
    };
    const Case empty[] = {
        {"not JSON", "{\"profile\": {\"info_cache\": "},
        {"an array", "[1, 2]"},
        {"no profile object", "{\"browser\": {}}"},
        {"no info_cache", "{\"profile\": {\"last_used\": \"Default\"}}"},
        {"info_cache not an object", "{\"profile\": {\"info_cache\": [\"Default\"]}}"},
        {"only names that are not text", "{\"profile\": {\"info_cache\": {\"Default\": {\"name\": 3}, \"P\": {}}}}"},
    };
    for (const Case& c : empty) {
        writeFile(chrome, c.content);
        EXPECT_TRUE(BrowserControl::chromeProfiles().isEmpty()) << c.what;
        EXPECT_EQ(browser.perform(TabAction::profile("work")), QString::fromUtf8("No Chrome profile “work”")) << c.what;
    }

    writeFile(chrome, R"({"profile": {"info_cache": {
        "Profile 2": {"name": "Work", "avatar_icon": "x"},
        "Profile 10": {"name": null},
        "Default": {"name": "Personal"},
        "Profile 1": {"name": "Side project"}}}})");
    writeFile(chromium, R"({"profile": {"info_cache": {"Default": {"name": "Testing"}}}})");
    using P = BrowserControl::ChromeProfile;
    EXPECT_EQ(BrowserControl::chromeProfiles(),
              (QList<P>{{"Default", "Personal", "google-chrome"}, {"Profile 1", "Side project", "google-chrome"},
                        {"Profile 2", "Work", "google-chrome"}, {"Default", "Testing", "chromium"}}));
    EXPECT_EQ(BrowserControl::findProfile("my work"), (P{"Profile 2", "Work", "google-chrome"}));
    EXPECT_EQ(BrowserControl::findProfile("testing"), (P{"Default", "Testing", "chromium"}));
    EXPECT_EQ(BrowserControl::findProfile("holiday"), std::nullopt);
}

TEST_F(BrowserControlTest, AProfileSwitchRaisesTheWindowWhoseTitleEndsInItsNameElseStartsTheBrowser)
{
    writeFile(chromeFolder() + "/Local State",
              R"({"profile": {"info_cache": {"Profile 2": {"name": "Work"}, "Default": {"name": "Personal"}}}})");
    windows.add(window(1, "google-chrome", "Inbox - Workshop"));
    windows.add(window(2, "xterm", "Inbox - Work"));
    windows.add(window(3, "google-chrome", "Inbox - Work - old"), true);
    EXPECT_EQ(browser.perform(TabAction::profile("work")),
              QString::fromUtf8("Opened Chrome profile “Work” (no window of it was found by title)"));
    EXPECT_EQ(workspace.startedPrograms(),
              (QList<SimWorkspace::Started>{{"google-chrome", {"--profile-directory=Profile 2"}}}));
    EXPECT_TRUE(windows.activations().isEmpty());

    // A hyphen or an en dash between spaces before the name.
    for (const QString& title : {QString("Inbox - Work"), QString::fromUtf8("Calendar – Work")}) {
        windows.add(window(10, "google-chrome", title));
        EXPECT_EQ(browser.perform(TabAction::profile("work")),
                  QString::fromUtf8("Switched to the Chrome window for profile “Work”"))
            << title.toStdString();
        EXPECT_EQ(windows.active(), 10u);
        windows = SimWindows();
    }
    EXPECT_EQ(workspace.startedPrograms().size(), 1);

    workspace.failPrograms("\"google-chrome\" is not installed");
    EXPECT_EQ(browser.perform(TabAction::profile("personal")),
              QString::fromUtf8("Couldn't open Chrome profile “Personal”: \"google-chrome\" is not installed"));
}

// The profile switch starts the real browser program found first on PATH, with exactly one
// argument, however the profile's folder is spelled.
TEST(BrowserProgramTest, StartsTheBrowserOnPathWithTheProfileFolderAsOneArgument)
{
    const QString dir = testing::makeTempDir("fake-browser");
    const QString config = dir + "/config";
    writeFile(config + "/google-chrome/Local State",
              R"({"profile": {"info_cache": {"Profile 3; rm -rf $HOME": {"name": "Work"}}}})");
    const QString record = dir + "/arguments";
    writeFile(dir + "/bin/google-chrome",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.toUtf8() + ".part'\nmv '"
                  + record.toUtf8() + ".part' '" + record.toUtf8() + "'\n");
    QFile::setPermissions(dir + "/bin/google-chrome", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", (dir + "/bin:").toLocal8Bit() + oldPath);
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    SimWindows none;
    const BrowserControl browser(TextInserter(), {&none, nullptr, nullptr, nullptr});

    const QString text = browser.perform(TabAction::profile("work"));

    qputenv("PATH", oldPath);
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(text, QString::fromUtf8("Opened Chrome profile “Work” (no window of it was found by title)"));
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(record) && waited.elapsed() < 10000)
        QThread::msleep(10);
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the fake browser never ran";
    EXPECT_EQ(file.readAll(), QByteArray("--profile-directory=Profile 3; rm -rf $HOME\n"));
}

} // namespace
} // namespace korvel
