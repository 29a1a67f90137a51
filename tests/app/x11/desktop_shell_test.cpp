// The tray icon, the pill and the Command Center on a real X server with a window manager
// (openbox) and a StatusNotifierItem tray host on a private session bus. Screenshots go to a
// temporary folder whose path is printed.
#include "app/pill/live_hud.h"
#include "app/pill/pill_window.h"
#include "app/tray/tray_icons.h"
#include "app/tray/tray_status_item.h"
#include "app/window/single_instance.h"
#include "engine/async/qt_main_executor.h"
#include "platform/paths.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_focused_window_frame.h"
#include "tests/support/desktop_session.h"
#include "tests/support/gui_application.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// Fontconfig keeps its caches until the process ends; the X11 platform of Qt loads it here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FieldWindow;

using testing::pumpFor;
using testing::pumpUntil;

// One command to the tray host; our own event loop keeps answering its D-Bus calls meanwhile.
// The host's next line, or the next one that is not a registration notice.
std::optional<QByteArray> nextLine(ChildProcess& host, bool registrations, std::chrono::milliseconds timeout = 10s)
{
    QProcess* process = host.process();
    std::optional<QByteArray> line;
    pumpUntil([&] {
        process->waitForReadyRead(5);
        while (process->canReadLine()) {
            const QByteArray next = process->readLine().trimmed();
            if (registrations == next.startsWith("REGISTERED")) {
                line = next;
                return true;
            }
        }
        return false;
    }, timeout);
    return line;
}

std::optional<QByteArray> ask(ChildProcess& host, const QByteArray& command)
{
    host.writeLine(command);
    return nextLine(host, false);
}

QJsonValue answer(ChildProcess& host, const QByteArray& command, const QByteArray& tag)
{
    const auto line = ask(host, command);
    if (!line || !line->startsWith(tag + ' '))
        return {};
    return QJsonDocument::fromJson("[" + line->mid(tag.size() + 1) + "]").array().at(0);
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::optional<Window> windowProperty(Display* d, Window w, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> found;
    if (XGetWindowProperty(d, w, atom(d, name), 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (count == 1)
            found = Window(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return found;
}

QString windowName(Display* d, Window w)
{
    XTextProperty text{};
    QString name;
    if (XGetWMName(d, w, &text) && text.value) {
        name = QString::fromUtf8(reinterpret_cast<const char*>(text.value), int(text.nitems));
        XFree(text.value);
    }
    return name;
}

// The managed client windows with this title that are mapped now.
std::vector<Window> mappedWindowsNamed(Display* d, const QString& title)
{
    std::vector<Window> found;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom(d, "_NET_CLIENT_LIST"), 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (windowName(d, windows[i]) == title && XGetWindowAttributes(d, windows[i], &attributes) &&
                attributes.map_state == IsViewable)
                found.push_back(windows[i]);
        }
        XFree(data);
    }
    return found;
}

// The position among the root's children (bottom first) of the top-level window holding `w`.
int stackingIndex(Display* d, Window w)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    for (;;) {
        if (!XQueryTree(d, w, &root, &parent, &children, &count))
            return -1;
        if (children)
            XFree(children);
        if (parent == root)
            break;
        w = parent;
    }
    int index = -1;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            if (children[i] == w)
                index = int(i);
        XFree(children);
    }
    return index;
}

void closeWindow(Display* d, Window w)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom(d, "WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(atom(d, "WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
    XFlush(d);
}

void click(Display* d, QPoint at)
{
    XTestFakeMotionEvent(d, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x20, 0x1e, 0x2a));
    p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xf2));
    p.setColor(QPalette::Base, QColor(0x16, 0x14, 0x1f));
    p.setColor(QPalette::Text, QColor(0xee, 0xee, 0xf2));
    p.setColor(QPalette::Button, QColor(0x2a, 0x28, 0x36));
    p.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xf2));
    return p;
}

class DesktopShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("ASAN_OPTIONS", "detect_leaks=0");
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Kept after the run, for a person to look at.
        QTemporaryDir folder(QDir::tempPath() + "/korvel-shell-shots-XXXXXX");
        folder.setAutoRemove(false);
        shots = new QString(folder.path());
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        buses = new testing::AccessibilityBuses;
        ASSERT_TRUE(buses->start(testing::makeTempDir("bus")));
        // The tray's symbolic icon goes to the user's icon theme, where the host looks for it.
        qputenv("XDG_DATA_HOME", testing::makeTempDir("data").toLocal8Bit());
        // The tray host must be there before the first tray icon looks for one.
        trayHost = new ChildProcess;
        ASSERT_TRUE(trayHost->start("/usr/bin/python3", {testing::sourcePath("tools/tray_host/tray_host.py")}));
        ASSERT_EQ(trayHost->readLine(15s).value_or(""), "READY") << trayHost->standardError().toStdString();

        x = new std::shared_ptr<X11Display>(X11Display::open(server->display()));
        ASSERT_TRUE(*x);
        windowManager = new ChildProcess;
        ASSERT_TRUE(testing::startWindowManager(*windowManager));
        Display* d = (*x)->handle();
        ASSERT_TRUE(pumpUntil([d] { return windowProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").has_value(); }, 10s))
            << "openbox did not start";
        testing::ensureGuiApplication();
        std::printf("screenshots in %s\n", qPrintable(*shots));
    }
    // The servers stay up until the process ends (they follow it then): the program's one
    // QApplication keeps its X connection to the last moment, and losing it would end the
    // program with an error.

    static void screenshot(const QString& name)
    {
        pumpFor(300ms);
        QGuiApplication::primaryScreen()->grabWindow(0).save(*shots + "/" + name + ".png");
    }

    static QString* shots;
    static testing::XvfbServer* server;
    static testing::AccessibilityBuses* buses;
    static ChildProcess* trayHost;
    static ChildProcess* windowManager;
    static std::shared_ptr<X11Display>* x; // kept to the end, like the servers
};

QString* DesktopShellTest::shots = nullptr;
testing::XvfbServer* DesktopShellTest::server = nullptr;
testing::AccessibilityBuses* DesktopShellTest::buses = nullptr;
ChildProcess* DesktopShellTest::trayHost = nullptr;
ChildProcess* DesktopShellTest::windowManager = nullptr;
std::shared_ptr<X11Display>* DesktopShellTest::x = nullptr;

TEST_F(DesktopShellTest, trayIconAndItsMenuReachTheTrayHost)
{
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    QStringList calls;
    TrayStatusItem item;
    item.create({[&] { calls << "toggle"; }, [&] { calls << "access"; }, [&] { calls << "copy"; },
                 [&] { calls << "center"; }, [&] { calls << "quit"; }, [&] { calls << "opens"; }});
    item.setIcon(StatusItem::Icon::idle, "Start Dictation");
    item.setToggleItem("Start Dictation  (Ctrl+Alt+D)", true);
    item.setToolTip("korvel: Start Dictation");
    ASSERT_TRUE(nextLine(*trayHost, true));

    const QJsonObject props = answer(*trayHost, "item", "ITEM").toObject();
    EXPECT_EQ(props["status"].toString(), "Active");
    EXPECT_EQ(props["tooltip"].toString(), "korvel: Start Dictation");
    EXPECT_FALSE(props["icons"].toArray().isEmpty());

    struct Expected {
        QString label;
        bool enabled;
        bool separator;
        QString shortcut; // keys joined with "+"
    };
    const std::vector<Expected> expected{
        {"Start Dictation  (Ctrl+Alt+D)", true, false, ""}, {"", true, true, ""},
        {"Grant Accessibility Access…", true, false, ""},    {"No transcript yet", false, false, ""},
        {"Copy Last Transcript", true, false, "Control+C"},   {"Open Command Center…", true, false, "Control+,"},
        {"", true, true, ""},                                 {"Quit", true, false, "Control+Q"},
    };
    const QJsonArray menu = answer(*trayHost, "menu", "MENU").toArray();
    ASSERT_EQ(menu.size(), qsizetype(expected.size())) << QJsonDocument(menu).toJson().toStdString();
    int commandCenterId = -1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const QJsonObject got = menu.at(i).toObject();
        EXPECT_EQ(got["separator"].toBool(), expected[i].separator) << i;
        if (expected[i].separator)
            continue;
        EXPECT_EQ(got["label"].toString(), expected[i].label) << i;
        EXPECT_EQ(got["enabled"].toBool(), expected[i].enabled) << i;
        QStringList keys;
        for (const QJsonValue& combo : got["shortcut"].toArray())
            for (const QJsonValue& key : combo.toArray())
                keys << key.toString();
        EXPECT_EQ(keys.join('+'), expected[i].shortcut) << i;
        if (expected[i].label == "Open Command Center…")
            commandCenterId = got["id"].toInt();
    }

    // While transcribing the toggle item is off, and the host sees the new title.
    item.setToggleItem("Transcribing…", false);
    item.setIcon(StatusItem::Icon::transcribing, "Transcribing…");
    ASSERT_TRUE(pumpUntil([&] {
        const QJsonObject first = answer(*trayHost, "menu", "MENU").toArray().at(0).toObject();
        return first["label"].toString() == "Transcribing…" && !first["enabled"].toBool();
    }, 10s));

    // Choosing an item on the host runs its action; opening the menu is reported.
    ASSERT_EQ(ask(*trayHost, "click " + QByteArray::number(commandCenterId)).value_or(""), "OK");
    ASSERT_EQ(ask(*trayHost, "open").value_or(""), "OK");
    EXPECT_TRUE(pumpUntil([&] { return calls.contains("center") && calls.contains("opens"); }, 10s)) << calls.join(' ').toStdString();

    // The pictures the host received for each state, on a light and a dark panel.
    const std::pair<StatusItem::Icon, const char*> states[] = {
        {StatusItem::Icon::loading, "loading"},           {StatusItem::Icon::idle, "idle"},
        {StatusItem::Icon::recording, "recording"},       {StatusItem::Icon::recordingCommand, "command"},
        {StatusItem::Icon::transcribing, "transcribing"}, {StatusItem::Icon::failed, "failed"}};
    QImage strip(6 * 48, 2 * 48, QImage::Format_ARGB32);
    QPainter painter(&strip);
    painter.fillRect(0, 0, strip.width(), 48, QColor(0xe8, 0xe8, 0xec));
    painter.fillRect(0, 48, strip.width(), 48, QColor(0x22, 0x22, 0x28));
    QByteArray previous;
    for (int i = 0; i < 6; ++i) {
        item.setIcon(states[i].first, states[i].second);
        QByteArray png;
        ASSERT_TRUE(pumpUntil([&] {
            png = QByteArray::fromBase64(answer(*trayHost, "item", "ITEM").toObject()["png"].toString().toLatin1());
            return !png.isEmpty() && png != previous;
        }, 10s)) << states[i].second;
        previous = png;
        const QImage received = QImage::fromData(png);
        EXPECT_FALSE(received.isNull()) << states[i].second;
        painter.drawImage(QRect(i * 48 + 8, 8, 32, 32), received);
        painter.drawPixmap(QRect(i * 48 + 8, 56, 32, 32), TrayIcons::icon(states[i].first, true).pixmap(32, 32));
    }
    painter.end();
    strip.save(*shots + "/tray-icons.png");
}

// The case that hid the icon: a dark application palette over a light panel. The idle icon
// carries the symbolic icon's name, which a GTK panel recolours to its own text colour.
TEST_F(DesktopShellTest, theIdleTrayIconShowsInThePanelsOwnColourOnLightAndDarkPanels)
{
    const QPalette before = QApplication::palette();
    QApplication::setPalette(darkPalette());
    TrayStatusItem item;
    item.create({[] {}, [] {}, [] {}, [] {}, [] {}, [] {}});
    item.setIcon(StatusItem::Icon::idle, "Start Dictation");
    ASSERT_TRUE(nextLine(*trayHost, true));
    ASSERT_TRUE(QFile::exists(TrayIcons::symbolicIconPath()));
    ASSERT_TRUE(pumpUntil([&] {
        return answer(*trayHost, "item", "ITEM").toObject()["iconname"].toString() == TrayIcons::symbolicName;
    }, 10s));

    struct Panel {
        const char* name;
        QColor text, background;
    };
    const Panel panels[] = {{"light", QColor(0x2e, 0x34, 0x36), QColor(0xf6, 0xf5, 0xf4)},
                            {"dark", QColor(0xee, 0xee, 0xec), QColor(0x2b, 0x2b, 0x2b)}};
    for (const Panel& panel : panels) {
        const QString file = *shots + "/tray-idle-on-" + panel.name + "-panel.png";
        EXPECT_EQ(ask(*trayHost, "render " + panel.text.name().toLatin1() + " " + panel.background.name().toLatin1() + " " +
                                     file.toUtf8())
                      .value_or(""),
                  "RENDERED theme")
            << panel.name;
        const QImage shown(file);
        ASSERT_FALSE(shown.isNull()) << panel.name;
        // The icon's strongest pixel stands out from the panel as its text does.
        int farthest = 0;
        QColor strongest;
        for (int y = 5; y < 27; ++y)
            for (int x = 37; x < 59; ++x) {
                const QColor c = shown.pixelColor(x, y);
                const int distance = std::abs(c.red() - panel.background.red()) + std::abs(c.green() - panel.background.green())
                                   + std::abs(c.blue() - panel.background.blue());
                if (distance > farthest) {
                    farthest = distance;
                    strongest = c;
                }
            }
        EXPECT_GT(farthest, 450) << panel.name;
        EXPECT_LT(std::abs(strongest.lightness() - panel.text.lightness()), 40) << panel.name;
    }
    QApplication::setPalette(before);
}

TEST_F(DesktopShellTest, pillOverTheFocusedFieldKeepsItsFocusAndLetsClicksThrough)
{
    Display* d = (*x)->handle();
    FieldWindow field;
    ASSERT_TRUE(field.start(FieldWindow::Options().editor().holding("hello world", 0)))
        << field.standardError().toStdString();
    // The window manager activates the new window a moment after it maps.
    std::optional<Window> fieldWindow;
    ASSERT_TRUE(pumpUntil([&] {
        fieldWindow = windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
        return fieldWindow && *fieldWindow != None;
    }, 10s));
    // The field fills the lower part of the screen, where the pill appears.
    XMoveResizeWindow(d, *fieldWindow, 90, 460, 1100, 320);
    XSync(d, False);

    X11FocusedWindowFrame focused(X11Display::open(server->display()));
    ASSERT_TRUE(pumpUntil([&] {
        const auto frame = focused.frame();
        return frame && frame->contains(QPoint(640, 692));
    }, 10s));
    QtMainExecutor executor;
    LiveHUD hud({&executor, &focused, LiveHUD::desktopComposites(), {}, {}});
    hud.show(false);
    ASSERT_TRUE(pumpUntil([&] { return hud.window().isVisible(); }, 10s));
    const QRect pill = hud.window().frameGeometry();
    EXPECT_EQ(pill.topLeft(), QPoint(320, 800 - 80 - 56));
    pumpFor(300ms);

    // The field keeps the keyboard focus, and the window manager keeps it active.
    const auto state = field.state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->focus);
    EXPECT_EQ(windowProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW"), fieldWindow);
    EXPECT_EQ(focused.window(), std::optional<quint64>(*fieldWindow));

    hud.update(QList<VoiceCommands::DisplayToken>{{"Send", false}, {"the", false}, {"report", false}, {"to", false},
                                                  {"Dana", false}, {".", true}, {"↵", true}, {"Thanks", false}},
               QStringList{"for", "waiting"});
    screenshot("pill-dictation-light");
    hud.show(true);
    hud.update(QStringList{"make", "it", "more"}, QStringList{"formal"});
    screenshot("pill-command-light");
    hud.status("Rewriting…");
    screenshot("pill-status-light");
    // A note the pill flashes (a flash shows it as a status) must fit whole: the pill elides a
    // long text from its start, which would cut off what the note is about.
    hud.status("The focus moved to another window. The result is on the clipboard.");
    screenshot("pill-note-light");
    // The notes of words kept from a password field, the same way.
    const QStringList passwordNotes{"A password field has the keyboard. The text is on the clipboard.",
                                    "A password field has the keyboard. The result is on the clipboard.",
                                    "A password field has the keyboard, so nothing was changed there."};
    for (qsizetype i = 0; i < passwordNotes.size(); ++i) {
        hud.status(passwordNotes[i]);
        screenshot(QString("pill-note-password-%1-light").arg(i + 1));
    }

    const QPalette light = QApplication::palette();
    QApplication::setPalette(darkPalette());
    hud.show(false);
    hud.update(QList<VoiceCommands::DisplayToken>{{"Send", false}, {"the", false}, {"report", false}, {"↵", true}},
               QStringList{"thanks"});
    screenshot("pill-dictation-dark");
    hud.show(true);
    hud.update(QStringList{"make", "it", "more"}, QStringList{"formal"});
    screenshot("pill-command-dark");
    hud.status("Rewriting…");
    screenshot("pill-status-dark");
    QApplication::setPalette(light);

    // A click on the pill lands in the field beneath: below its text, the caret goes to the end.
    click(d, pill.center());
    const auto clicked = field.waitFor([](const FieldWindow::State& s) { return s.cursor == 11; });
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->cursor, 11);
    EXPECT_TRUE(hud.window().isVisible());

    // The developer mode names the screen of the focused field, as the pill sees it.
    QProcessEnvironment xcb;
    xcb.insert("QT_QPA_PLATFORM", "xcb");
    const testing::KorvelRun named = testing::runKorvel({"--pill-screen"}, xcb);
    EXPECT_EQ(named.exitCode, 0);
    ASSERT_TRUE(LiveHUD::activeScreen(&focused));
    EXPECT_EQ(named.out, LiveHUD::activeScreen(&focused)->name + "\n");

    // The click raised the field; the next pass puts the pill back on top.
    hud.update(QStringList{"and", "more"}, QStringList{});
    pumpFor(300ms);
    EXPECT_GT(stackingIndex(d, Window(hud.window().winId())), stackingIndex(d, *fieldWindow));
    hud.hide();
}

// The id of the menu item with this label on the host's newest tray item, or -1.
int menuItemId(const QJsonArray& menu, const QString& label)
{
    for (const QJsonValue& item : menu)
        if (item.toObject()["label"].toString() == label)
            return item.toObject()["id"].toInt();
    return -1;
}

// The application lives in the tray: its icon and menu reach the tray host, closing the Command
// Center leaves it running, a second launch brings the window back instead of starting another
// instance, and "Quit" ends it.
TEST_F(DesktopShellTest, applicationLivesInTheTrayAndStaysSingle)
{
    Display* d = (*x)->handle();
    ChildProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HF_HUB_OFFLINE", "1");
    ASSERT_TRUE(first.start(testing::korvelExecutable(), {}, environment));
    ASSERT_TRUE(nextLine(*trayHost, true, 60s)) << first.standardError().toStdString();

    // Without a speech model here the toggle item is off, whether still loading or failed.
    const QJsonArray menu = answer(*trayHost, "menu", "MENU").toArray();
    QStringList labels;
    for (const QJsonValue& item : menu)
        labels << item.toObject()["label"].toString();
    ASSERT_EQ(labels.size(), 8) << labels.join(" | ").toStdString();
    EXPECT_TRUE(labels[0] == "Loading model…" || labels[0] == "Model failed to load") << labels[0].toStdString();
    EXPECT_FALSE(menu.at(0).toObject()["enabled"].toBool());
    EXPECT_EQ(labels.mid(3), (QStringList{"No transcript yet", "Copy Last Transcript", "Open Command Center…", "", "Quit"}));

    const testing::KorvelRun second = testing::runKorvel({}, environment, 60000);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out.trimmed(), "Korvel is already running; its Command Center is shown.");
    std::vector<Window> shown;
    ASSERT_TRUE(pumpUntil([&] { return (shown = mappedWindowsNamed(d, "korvel")).size() == 1; }, 15s));
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, shown.front(), &attributes);
    EXPECT_EQ(QSize(attributes.width, attributes.height), QSize(960, 640));

    closeWindow(d, shown.front());
    ASSERT_TRUE(pumpUntil([&] { return mappedWindowsNamed(d, "korvel").empty(); }, 10s));
    pumpFor(300ms);
    EXPECT_TRUE(first.running());

    // The menu brings the same kind of window back, once.
    ASSERT_EQ(ask(*trayHost, "click " + QByteArray::number(menuItemId(menu, "Open Command Center…"))).value_or(""), "OK");
    std::vector<Window> again;
    ASSERT_TRUE(pumpUntil([&] { return (again = mappedWindowsNamed(d, "korvel")).size() == 1; }, 15s));
    XGetWindowAttributes(d, again.front(), &attributes);
    EXPECT_EQ(QSize(attributes.width, attributes.height), QSize(960, 640));
    EXPECT_TRUE(first.running());

    ASSERT_EQ(ask(*trayHost, "click " + QByteArray::number(menuItemId(menu, "Quit"))).value_or(""), "OK");
    ASSERT_TRUE(pumpUntil([&] { return !first.running(); }, 30s));
    EXPECT_EQ(first.process()->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process()->exitCode(), 0);
}

// An X11 application under Wayland sees no keys pressed in Wayland windows; the log says so once.
TEST_F(DesktopShellTest, aWaylandSessionIsSaidOnceInTheLog)
{
    ChildProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HF_HUB_OFFLINE", "1");
    environment.insert("WAYLAND_DISPLAY", "wayland-korvel-test");
    ASSERT_TRUE(app.start(testing::korvelExecutable(), {}, environment));
    ASSERT_TRUE(nextLine(*trayHost, true, 60s)) << app.standardError().toStdString();
    const auto logged = [] {
        QFile log(Paths::logsFolder() + "/Korvel.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    ASSERT_TRUE(pumpUntil([&] { return logged().contains("This is a Wayland session"); }, 30s));
    const QJsonArray menu = answer(*trayHost, "menu", "MENU").toArray();
    ASSERT_EQ(ask(*trayHost, "click " + QByteArray::number(menuItemId(menu, "Quit"))).value_or(""), "OK");
    ASSERT_TRUE(pumpUntil([&] { return !app.running(); }, 30s));
    EXPECT_EQ(logged().count("This is a Wayland session"), 1);
}

} // namespace
} // namespace korvel
