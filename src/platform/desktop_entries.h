#pragma once

#include <QList>
#include <QString>

namespace korvel {

// One installed application as its XDG desktop entry describes it.
struct DesktopEntry {
    QString path;           // the .desktop file
    QString id;             // the desktop-file id: "org.gnome.Calculator" for org.gnome.Calculator.desktop
    QString name;           // the untranslated Name=
    QString startupWmClass; // StartupWMClass=, empty when absent
    QString program;        // the file name of the program Exec= starts, empty when absent
    bool operator==(const DesktopEntry&) const = default;
};

// The applications installed on this desktop.
class DesktopEntries {
public:
    virtual ~DesktopEntries() = default;

    // The launchable application entries, in a fixed order: the user's own folder first, then
    // the system folders in their order of precedence, each folder sorted by file name. Hidden
    // entries, entries not shown in menus and entries whose TryExec program is missing are left
    // out, as is an entry that an earlier folder overrides with a file of the same id.
    virtual QList<DesktopEntry> applications() = 0;

    // The desktop's own entries: $XDG_DATA_HOME/applications, each $XDG_DATA_DIRS/applications,
    // and the Flatpak and Snap export folders, read afresh on every call.
    static DesktopEntries& system();
};

} // namespace korvel
