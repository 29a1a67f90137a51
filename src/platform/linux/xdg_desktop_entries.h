#pragma once

#include "platform/desktop_entries.h"

#include <QStringList>

#include <optional>

namespace korvel {

// Desktop entries read from XDG application folders.
class XdgDesktopEntries final : public DesktopEntries {
public:
    // The folders from the environment (see DesktopEntries::system()).
    XdgDesktopEntries();
    // These application folders, in order of precedence.
    explicit XdgDesktopEntries(QStringList folders);

    QList<DesktopEntry> applications() override;

    // The application folders the environment names, in order of precedence, without repeats.
    static QStringList environmentFolders();

    // What one file says: none when it is not a desktop entry at all.
    struct Parsed {
        DesktopEntry entry;
        QString type;
        bool hidden = false;
        bool noDisplay = false;
        QString tryExec;
    };
    static std::optional<Parsed> parse(const QString& path);

private:
    std::optional<QStringList> folders_; // none: ask the environment on every call
};

} // namespace korvel
