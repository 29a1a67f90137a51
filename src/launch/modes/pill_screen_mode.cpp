#include "launch/modes/pill_screen_mode.h"

#include "app/console.h"
#include "app/pill/live_hud.h"
#include "launch/mode_application.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_focused_window_frame.h"

#include <QGuiApplication>

namespace korvel::PillScreenMode {

int run(int)
{
    // Without a display there is no screen, and Qt would end the process instead of saying so.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        Console::printLine(QStringLiteral("none"));
        return 0;
    }
    ModeApplication<QGuiApplication> application;
    std::optional<PillPlacement::Screen> screen;
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        X11FocusedWindowFrame focused(X11Display::shared());
        screen = LiveHUD::activeScreen(&focused);
    } else {
        screen = LiveHUD::activeScreen(nullptr);
    }
    Console::printLine(screen ? screen->name : QStringLiteral("none"));
    return 0;
}

} // namespace korvel::PillScreenMode
