#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace korvel::DisplaySession {

// What keeps the shortcut, the right-modifier triggers and typing from working in this desktop
// session, said once at launch; empty in an X11 session. Under Wayland, X11 clients (Korvel among
// them, through XWayland) see no keys pressed in Wayland windows and cannot type into them.
QString limitation(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace korvel::DisplaySession
