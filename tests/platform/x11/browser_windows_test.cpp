// Browser actions on a real X server with a real window manager (openbox): chords reach the
// window in front, the wheel scrolls it, and next window raises the application's other window.
#include "commands/app_locator.h"
#include "commands/browser_control.h"
#include "engine/text_inserter.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_frontmost_application.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "platform/linux/x11_scroll_wheel.h"
#include "platform/sim/sim_desktop_entries.h"
#include "platform/sim/sim_text_field.h"
#include "platform/sim/sim_browser_tabs.h"
#include "platform/sim/sim_workspace.h"
#include "tests/support/desktop_session.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using VoiceCommands::TabAction;
using Kind = TabAction::Kind;

// Polls until the test passes or ten seconds go by (the server and the window manager answer in
// their own time).
bool eventually(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 10000)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// An xev window: it prints every event it receives.
class EventWindow {
public:
    bool start(const QString& name)
    {
        if (!process_.start("stdbuf", {"-oL", "xev", "-name", name, "-geometry", "600x400+100+80"}))
            return false;
        const auto first = process_.readLine(10s);
        const QRegularExpression outer("Outer window is (0x[0-9a-f]+)");
        const auto match = outer.match(first ? QString::fromLatin1(*first) : QString());
        if (!match.hasMatch())
            return false;
        id_ = match.captured(1).toULongLong(nullptr, 16);
        return true;
    }
    quint64 id() const { return id_; }

    // Reads event lines until one passes the test; false after the timeout.
    bool waitForLine(const std::function<bool(const QByteArray&)>& matches)
    {
        for (;;) {
            const auto line = process_.readLine(5s);
            if (!line)
                return false;
            seen_.push_back(*line);
            if (matches(*line))
                return true;
        }
    }
    QList<QByteArray> seen() const { return seen_; }

private:
    ChildProcess process_;
    quint64 id_ = 0;
    QList<QByteArray> seen_;
};

class X11BrowserWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        qputenv("ASAN_OPTIONS", "detect_leaks=0");
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        windowManager = new ChildProcess;
        // One desktop: a wheel click that missed its window cannot switch desktops and hide it.
        const QString config = korvel::testing::makeTempDir("openbox") + "/rc.xml";
        QFile rc(config);
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        rc.write("<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                 "<desktops><number>1</number></desktops></openbox_config>\n");
        rc.close();
        ASSERT_TRUE(windowManager->start("openbox", {"--sm-disable", "--config-file", config}));
        auto probe = X11Display::open(server->display());
        ASSERT_TRUE(probe);
        ASSERT_TRUE(eventually([&] {
            Display* d = probe->handle();
            const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
            if (check == None)
                return false;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, rest = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &count,
                               &rest, &data);
            if (data)
                XFree(data);
            return count == 1;
        })) << "openbox did not come up";
        // The window manager announces itself before it takes windows on; a window mapped in
        // between stays unmanaged. A probe window shows when it has begun.
        ASSERT_TRUE(probeManaged(probe)) << "openbox manages no windows";
    }

    static bool probeManaged(const std::shared_ptr<X11Display>& probe)
    {
        static SimDesktopEntries none;
        X11FrontmostApplication list(probe, none);
        Display* d = probe->handle();
        for (int attempt = 0; attempt < 20; ++attempt) {
            const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
            XMapWindow(d, w);
            probe->sync();
            bool managed = false;
            for (int i = 0; i < 50 && !managed; ++i) {
                for (const auto& window : list.windows())
                    managed = managed || window.id == w;
                if (!managed)
                    QThread::msleep(10);
            }
            XDestroyWindow(d, w);
            probe->sync();
            if (managed)
                return true;
        }
        return false;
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
        ASSERT_TRUE(server && server->running());
        x = X11Display::open(server->display());
        ASSERT_TRUE(x && x->hasXTest());
        keys = std::make_unique<X11KeySynthesizer>(x);
        modifiers = std::make_unique<X11ModifierState>(x);
        desktop = std::make_unique<X11FrontmostApplication>(x, entries);
        wheel = std::make_unique<X11ScrollWheel>(x);
        // No field is read here; the simulated one keeps the desktop's own reader (and the shared
        // connection it opens, which would outlive this test's server) out of the program.
        browser = BrowserControl(TextInserter({keys.get(), modifiers.get(), &noField, &Clock::system()}),
                                 {desktop.get(), wheel.get(), nullptr, nullptr});
        // A client that comes next may get the window ids of one that just went: the window
        // manager must be done with the old windows first.
        ASSERT_TRUE(eventually([&] { return desktop->windows().isEmpty(); })) << "windows of an earlier test are still up";
    }
    // Managed, then raised and focused as a user's click would (a window manager need not
    // focus a window that maps without a user's action).
    bool bringToFront(quint64 window)
    {
        const bool managed = eventually([&] {
            for (const auto& w : desktop->windows())
                if (w.id == window)
                    return true;
            return false;
        });
        return managed && desktop->activate(window) && activeIs(window);
    }

    bool activeIs(quint64 window)
    {
        return eventually([&] {
            const auto front = desktop->frontmost();
            return front && front->window.id == window;
        });
    }

    QPoint pointer()
    {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(x->handle(), DefaultRootWindow(x->handle()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    static testing::XvfbServer* server;
    static ChildProcess* windowManager;
    std::shared_ptr<X11Display> x;
    SimDesktopEntries entries;
    SimTextField noField;
    std::unique_ptr<X11KeySynthesizer> keys;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<X11FrontmostApplication> desktop;
    std::unique_ptr<X11ScrollWheel> wheel;
    BrowserControl browser;
};
testing::XvfbServer* X11BrowserWindowsTest::server = nullptr;
ChildProcess* X11BrowserWindowsTest::windowManager = nullptr;

TEST_F(X11BrowserWindowsTest, ChordsReachTheWindowInFrontAsCtrlChords)
{
    EventWindow window;
    ASSERT_TRUE(window.start("chords"));
    ASSERT_TRUE(bringToFront(window.id()));

    struct Case {
        TabAction action;
        QString text;
        QByteArray line; // the key press as the window saw it, Ctrl held (state 0x4)
    };
    const Case cases[] = {
        {TabAction::of(Kind::newTab), "New tab", "state 0x4, keycode 28 (keysym 0x74, t)"},
        {TabAction::tabNumber(3), "Tab 3", "(keysym 0x33, 3)"},
        {TabAction::of(Kind::closeTab), "Closed tab", "state 0x4, keycode 25 (keysym 0x77, w)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browser.perform(c.action), c.text);
        EXPECT_TRUE(window.waitForLine([&](const QByteArray& line) {
            return line.contains(c.line) && line.contains("state 0x4");
        })) << c.line.toStdString();
    }
}

TEST_F(X11BrowserWindowsTest, ScrollingSendsWheelClicksToTheFrontWindowAndPutsThePointerBack)
{
    EventWindow window;
    ASSERT_TRUE(window.start("scrolling"));
    ASSERT_TRUE(bringToFront(window.id()));
    ASSERT_TRUE(window.waitForLine([](const QByteArray& line) { return line.startsWith("FocusIn event"); }));
    XTestFakeMotionEvent(x->handle(), DefaultScreen(x->handle()), 1200, 760, CurrentTime);
    x->sync();
    ASSERT_TRUE(eventually([&] { return pointer() == QPoint(1200, 760); }));

    const auto before = desktop->frontmost();
    ASSERT_TRUE(before);
    const QRect frame = before->window.frame;
    // 400 pixels high: three quarters are 300 pixels, six clicks of button 5.
    EXPECT_EQ(browser.perform(TabAction::of(Kind::scrollDown)), "scrollDown");
    int clicks = 0;
    EXPECT_TRUE(window.waitForLine([&](const QByteArray& line) {
        clicks += line.contains("button 5,") && !line.contains("ButtonRelease");
        return clicks == 6;
    })) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << "\n"
        << window.seen().join('\n').toStdString();
    EXPECT_TRUE(eventually([&] { return pointer() == QPoint(1200, 760); }));
    const auto front = desktop->frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window.frame.size(), QSize(600, 400));
}

TEST_F(X11BrowserWindowsTest, NextWindowRaisesTheOtherWindowOfTheApplicationInFront)
{
    testing::FieldWindow first, second;
    testing::FieldWindow::Options options;
    options.accessible = false;
    ASSERT_TRUE(first.start(options));
    ASSERT_TRUE(eventually([&] { return first.state() && first.state()->focus; }));
    std::optional<FrontmostApplication::Application> firstFront;
    // The field windows are the only ones that say which process they belong to.
    ASSERT_TRUE(eventually([&] { return (firstFront = desktop->frontmost()) && firstFront->pid > 0; }));
    ASSERT_TRUE(second.start(options));
    ASSERT_TRUE(eventually([&] { return second.state() && second.state()->focus; }));
    std::optional<FrontmostApplication::Application> front;
    ASSERT_TRUE(eventually([&] { return (front = desktop->frontmost()) && front->pid > 0 && front->pid != firstFront->pid; }));
    EXPECT_FALSE(front->window.wmClass.isEmpty());
    EXPECT_EQ(front->window.wmClass, firstFront->window.wmClass);
    // Named as the window's class says until a desktop entry claims the class.
    EXPECT_EQ(front->name, front->window.wmClass);
    EXPECT_EQ(front->identifier, front->window.wmClass.toLower());
    entries.set({{"/apps/fixture-field.desktop", "fixture-field", "Fixture Field", front->window.wmClass.toUpper(), {}}});
    const auto named = desktop->frontmost();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "Fixture Field");
    EXPECT_EQ(named->identifier, "fixture-field");

    EXPECT_EQ(browser.perform(TabAction::of(Kind::nextWindow)), "Next window");
    EXPECT_TRUE(eventually([&] { return first.state() && first.state()->focus; }));
    EXPECT_TRUE(activeIs(firstFront->window.id));
    EXPECT_EQ(browser.perform(TabAction::of(Kind::previousWindow)), "Previous window");
    EXPECT_TRUE(eventually([&] { return second.state() && second.state()->focus; }));
    EXPECT_TRUE(activeIs(front->window.id));
}

// A stand-in browser: windows of Chrome's class and a tab list of twelve. Past the eighth tab the
// keys count within the window in front, so a second window makes the position untrustworthy.
TEST_F(X11BrowserWindowsTest, TabsPastTheEighthStepOnInTheOnlyBrowserWindowAndAreRefusedWithTwo)
{
    const QString config = korvel::testing::makeTempDir("tabs-config");
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    SimBrowserTabs tabs;
    QList<BrowserTabs::Tab> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back({QString::number(i), "Tab " + QString::number(i), {}});
    tabs.set(config + "/google-chrome", twelve);
    browser = BrowserControl(TextInserter({keys.get(), modifiers.get(), &noField, &Clock::system()}),
                             {desktop.get(), wheel.get(), &tabs, nullptr});

    auto first = std::make_unique<EventWindow>();
    EventWindow second;
    ASSERT_TRUE(first->start("chrome-one"));
    ASSERT_TRUE(second.start("chrome-two"));
    // xev names its windows but not their class: give them Chrome's.
    for (quint64 id : {first->id(), second.id()}) {
        char instance[] = "google-chrome", klass[] = "Google-chrome";
        XClassHint hint{instance, klass};
        XSetClassHint(x->handle(), ::Window(id), &hint);
    }
    x->sync();
    ASSERT_TRUE(bringToFront(second.id()));
    ASSERT_TRUE(second.waitForLine([](const QByteArray& line) { return line.startsWith("FocusIn event"); }));
    EXPECT_EQ(browser.perform(TabAction::tabNumber(10)),
              "Tab 10 can't be counted with several browser windows open; say its title instead");

    first.reset();
    ASSERT_TRUE(eventually([&] { return desktop->windows().size() == 1; }));
    EXPECT_EQ(browser.perform(TabAction::tabNumber(10)), "Tab 10");
    int tabPresses = 0;
    bool sawEighth = false;
    EXPECT_TRUE(second.waitForLine([&](const QByteArray& line) {
        if (!line.contains("state 0x4"))
            return false;
        sawEighth = sawEighth || line.contains("(keysym 0x38, 8)");
        tabPresses += sawEighth && line.contains("(keysym 0xff09, Tab)");
        return tabPresses == 2;
    })) << second.seen().join('\n').toStdString();
    // One press and one release of Ctrl+8: the refused request pressed nothing.
    int eighthLines = 0;
    for (const QByteArray& line : second.seen())
        eighthLines += line.contains("(keysym 0x38, 8)");
    EXPECT_EQ(eighthLines, 2) << second.seen().join('\n').toStdString();
    qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(X11BrowserWindowsTest, OpeningARunningApplicationRaisesItsWindowInsteadOfStartingItAgain)
{
    testing::FieldWindow field;
    testing::FieldWindow::Options options;
    options.accessible = false;
    ASSERT_TRUE(field.start(options));
    std::optional<FrontmostApplication::Application> fieldFront;
    ASSERT_TRUE(eventually([&] { return (fieldFront = desktop->frontmost()) && fieldFront->pid > 0; }));
    EventWindow other;
    ASSERT_TRUE(other.start("in-front"));
    ASSERT_TRUE(bringToFront(other.id()));
    ASSERT_TRUE(eventually([&] { return field.state() && !field.state()->focus; }));

    // Matched once by the class the entry declares, once by the program it starts.
    SimWorkspace workspace;
    const QString program = desktop->program(fieldFront->pid);
    ASSERT_FALSE(program.isEmpty());
    entries.set({{"/apps/by-class.desktop", "by-class", "Field By Class", fieldFront->window.wmClass, "unrelated"},
                 {"/apps/by-program.desktop", "by-program", "Field By Program", {}, program},
                 {"/apps/not-running.desktop", "not-running", "Not Running", "NoSuchClass", "no-such-program"}});
    const AppLocator apps({&entries, &workspace, desktop.get()});
    for (const char* file : {"/apps/by-class.desktop", "/apps/by-program.desktop"}) {
        ASSERT_TRUE(bringToFront(other.id()));
        EXPECT_TRUE(apps.open(VoiceCommands::OpenTarget::app(QUrl::fromLocalFile(file)))) << file;
        EXPECT_TRUE(eventually([&] { return field.state() && field.state()->focus; })) << file;
        EXPECT_TRUE(activeIs(fieldFront->window.id)) << file;
    }
    EXPECT_TRUE(workspace.openedApplications().isEmpty());
    EXPECT_TRUE(apps.open(VoiceCommands::OpenTarget::app(QUrl::fromLocalFile("/apps/not-running.desktop"))));
    EXPECT_EQ(workspace.openedApplications(), QStringList{"/apps/not-running.desktop"});
}

} // namespace
} // namespace korvel
