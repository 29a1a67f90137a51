// The shortcut recorder on a real X server: key presses arrive through xcb with their key codes.
#include "app/app_model.h"
#include "app/hot_key.h"
#include "command_center/shortcut_recorder.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_microphone.h"
#include "tests/support/desktop_session.h"
#include "tests/support/gui_application.h"
#include "tests/support/temp_home.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel {
namespace {

TEST(ShortcutRecorderOnX11, RecordsTheKeyByItsPlaceWithTheHeldModifiers)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    testing::XvfbServer server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    // The platform plugin is fixed when the GUI application is made, so it is set first. The next
    // assertion catches an application that was already running on another platform.
    qputenv("QT_QPA_PLATFORM", "xcb");
    testing::ensureGuiApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The application goes before its X server does, and takes fontconfig's caches with it.
    struct EndApplication {
        ~EndApplication() { delete QCoreApplication::instance(); }
    } endApplication;

    AppModel::Services services;
    services.microphone = std::make_shared<SimMicrophone>();
    services.audioDevices = std::make_shared<SimAudioDevices>();
    services.typingTrusted = [] { return false; };
    services.historyFile = testing::makeTempDir("history") + "/history.json";
    AppModel model(std::move(services));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tried;
    // Every pair the recorder hands over is recorded, and returning true accepts it. The final
    // checks then expect exactly one attempt and the recorder stopped.
    model.applyShortcut = [&](std::uint32_t code, std::uint32_t modifiers) {
        tried.emplace_back(code, modifiers);
        return true;
    };

    QWidget window;
    auto* recorder = new ShortcutRecorder(model, &window);
    window.resize(300, 80);
    window.show();
    window.activateWindow();
    // Fake key events go to the focused window, so the test waits up to ten seconds, processing
    // events in 50 ms slices, until the window is active.
    const QDeadlineTimer shown(10000);
    while (!window.isActiveWindow() && !shown.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(window.isActiveWindow());
    recorder->start();

    // A separate Xlib connection to the same server injects the keys through XTest.
    // XKeysymToKeycode turns each symbol into that server's key code.
    Display* display = XOpenDisplay(server.display().toLocal8Bit().constData());
    ASSERT_NE(display, nullptr);
    const auto press = [&](KeySym symbol, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
    };
    // A lone Shift and a plain letter are passed over; then Ctrl+Shift+K.
    for (const KeySym symbol : {KeySym(XK_Shift_L), KeySym(XK_a)}) {
        press(symbol, true);
        press(symbol, false);
    }
    press(XK_Control_L, true);
    press(XK_Shift_L, true);
    press(XK_k, true);
    press(XK_k, false);
    press(XK_Shift_L, false);
    press(XK_Control_L, false);
    // XSync waits until the server has handled every fake event before Qt is left to read them.
    XSync(display, False);
    const QDeadlineTimer recorded(10000);
    while (recorder->recording() && !recorded.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    XCloseDisplay(display);

    EXPECT_FALSE(recorder->recording());
    // Only one attempt is recorded, so the lone Shift and the plain "a" never reached
    // applyShortcut.
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0], std::pair(std::uint32_t(0x28), HotKey::controlMask | HotKey::shiftMask));
    // The shown text is compared with the label made from the same code and modifiers that
    // applyShortcut received.
    EXPECT_EQ(recorder->text(), HotKey::label(0x28, HotKey::controlMask | HotKey::shiftMask));
}

} // namespace
} // namespace korvel
