#pragma once

#include "commands/voice_command_types.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace korvel {

class DesktopEntries;
class FrontmostApplication;
class Workspace;

// Finds an installed application by the name the user spoke, turns a spoken web address into a
// URL, and opens either. One index of the installed applications is built on first use and kept
// for the life of the process.
namespace AppLocator {

// The file URL of the desktop entry of the application the spoken name stands for, or none.
std::optional<QUrl> find(const QString& name);

// The http or https URL of a spoken web address, or none when the words do not look like one.
std::optional<QUrl> website(const QString& name);

// Whether an open worked, and why not when it did not.
struct OpenResult {
    bool ok = false;
    QString error;
    explicit operator bool() const { return ok; }
};

// Brings a running application's window forward, or starts the application when it has none;
// opens a website in the default browser.
OpenResult open(const VoiceCommands::OpenTarget& target);

// The services behind the look-ups; a member left null means the desktop's own. Installing
// services drops the index, so the next find reads the entries afresh.
struct Platform {
    DesktopEntries* entries = nullptr;
    Workspace* workspace = nullptr;
    FrontmostApplication* windows = nullptr;
};
void setPlatform(const Platform& services);

} // namespace AppLocator

} // namespace korvel
