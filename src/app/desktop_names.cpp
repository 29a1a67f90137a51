/*
 * Maps a desktop-file id, or a lower-cased window class, to an application's display name. The
 * installed entries are read once into two tables, and each table remembers the position of the
 * entry that filled it.
 */
#include "app/desktop_names.h"

#include "platform/desktop_entries.h"

namespace korvel {

std::optional<QString> DesktopNames::operator()(const QString& identifier)
{
    if (!read_) {
        read_ = true;
        // The first entry with an id or class wins, as in the desktop's order of precedence.
        for (const DesktopEntry& entry : DesktopEntries::system().applications()) {
            const std::optional<QString> name = entry.name.isEmpty() ? std::nullopt : std::optional<QString>(entry.name);
            if (!byId_.contains(entry.id))
                byId_.insert(entry.id, {order_, name});
            // Class keys are stored lower-cased, so an identifier matches a class only when it is
            // lower case.
            if (!entry.startupWmClass.isEmpty() && !byClass_.contains(entry.startupWmClass.toLower()))
                byClass_.insert(entry.startupWmClass.toLower(), {order_, name});
            ++order_;
        }
    }
    const auto id = byId_.constFind(identifier);
    const auto wmClass = byClass_.constFind(identifier);
    if (id == byId_.cend() && wmClass == byClass_.cend())
        return std::nullopt;
    // When both match, the earlier entry wins: an id found at 4 and a class found at 2 gives the
    // class's name.
    if (wmClass == byClass_.cend() || (id != byId_.cend() && id->order < wmClass->order))
        return id->name;
    return wmClass->name;
}

} // namespace korvel
