#pragma once

#include "platform/desktop_entries.h"
#include "platform/frontmost_application.h"

#include <QString>

#include <optional>

namespace korvel::ApplicationWindows {

// Whether a window belongs to the application a desktop entry describes. The entry's
// StartupWMClass decides alone when it has one (a web-app entry names its own class while
// starting the browser's program); otherwise the entry's id as toolkits derive WM_CLASS from it,
// and last the program the entry starts, run by the window's process.
bool belongsTo(const DesktopEntry& entry, const FrontmostApplication::Window& window, const QString& windowProgram);

// The window of the application to bring forward: its most recently mapped one, none when the
// application has no window.
std::optional<quint64> windowOf(const DesktopEntry& entry, FrontmostApplication& desktop);

} // namespace korvel::ApplicationWindows
