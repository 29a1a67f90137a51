#include "platform/display_session.h"

namespace korvel::DisplaySession {

QString limitation(const QProcessEnvironment& environment)
{
    const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()
                      || environment.value(QStringLiteral("XDG_SESSION_TYPE")).compare(u"wayland", Qt::CaseInsensitive) == 0;
    if (!wayland)
        return {};
    return QStringLiteral("This is a Wayland session: the shortcut, the Right Alt and Right Ctrl triggers and typing "
                          "work only while an X11 (XWayland) window has the keyboard.");
}

} // namespace korvel::DisplaySession
