#include "commands/application_windows.h"

#include <QSet>

namespace korvel::ApplicationWindows {

namespace {

// Programs that run other programs: a window of one says nothing about which application it is.
bool isLauncher(const QString& program)
{
    static const QSet<QString> launchers{"sh", "bash", "dash", "env", "flatpak", "snap", "java", "perl", "ruby",
                                         "node", "electron", "wine", "mono", "gjs", "xdg-open"};
    return launchers.contains(program) || program.startsWith(u"python");
}

} // namespace

bool belongsTo(const DesktopEntry& entry, const FrontmostApplication::Window& window, const QString& windowProgram)
{
    const QString instance = window.wmInstance.toLower();
    const QString klass = window.wmClass.toLower();
    auto namesWindow = [&](const QString& name) {
        return !name.isEmpty() && (name == instance || name == klass);
    };
    if (!entry.startupWmClass.isEmpty())
        return namesWindow(entry.startupWmClass.toLower());
    // "org.gnome.Calculator" may stand as itself or as its last part in the window's class.
    const QString id = entry.id.toLower();
    if (namesWindow(id) || namesWindow(id.section(u'.', -1)))
        return true;
    return !entry.program.isEmpty() && !isLauncher(entry.program) && entry.program == windowProgram;
}

std::optional<quint64> windowOf(const DesktopEntry& entry, FrontmostApplication& desktop)
{
    const QList<FrontmostApplication::Window> windows = desktop.windows();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it)
        if (belongsTo(entry, *it, it->pid > 0 ? desktop.program(it->pid) : QString()))
            return it->id;
    return std::nullopt;
}

} // namespace korvel::ApplicationWindows
