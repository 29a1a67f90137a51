#pragma once

#include "commands/voice_command_types.h"

#include <QHash>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace korvel {

class DesktopEntries;
class FrontmostApplication;
class Workspace;

// Finds an installed application by the name the user spoke, turns a spoken web address into a
// URL, and opens either. One index of the installed applications is built on first use and kept
// for the life of the locator; copies share it. Safe to use from any thread.
class AppLocator {
public:
    // The services behind the look-ups; a member left null means the desktop's own.
    struct Platform {
        DesktopEntries* entries = nullptr;
        Workspace* workspace = nullptr;
        FrontmostApplication* windows = nullptr;
    };

    // Whether an open worked, and why not when it did not.
    struct OpenResult {
        bool ok = false;
        QString error;
        explicit operator bool() const { return ok; }
    };

    // The desktop's own services.
    AppLocator();
    explicit AppLocator(const Platform& services);

    // The file URL of the desktop entry of the application the spoken name stands for, or none.
    std::optional<QUrl> find(const QString& name) const;

    // The http or https URL of a spoken web address, or none when the words do not look like one.
    static std::optional<QUrl> website(const QString& name);

    // Brings a running application's window forward, or starts the application when it has none;
    // opens a website in the default browser.
    OpenResult open(const VoiceCommands::OpenTarget& target) const;

private:
    struct Index;
    // The index by normalised name, built on first use; called with the index's mutex held.
    const QHash<QString, QString>& byName() const;

    Platform services_;
    std::shared_ptr<Index> index_;
};

} // namespace korvel
