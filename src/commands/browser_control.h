#pragma once

#include "commands/voice_command_types.h"
#include "engine/async/task.h"
#include "engine/text_inserter.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

class BrowserTabs;
class FrontmostApplication;
class ScrollWheel;
class Workspace;

// Carries out the browser, window and scroll actions of the voice commands. Holds only the
// services it works through: profiles are read from disk and tabs from the browser every time.
class BrowserControl {
public:
    // A browser profile, as the browser's "Local State" file lists it.
    struct ChromeProfile {
        QString directory; // the profile's folder name, the key the browser lists it under
        QString name;      // its display name
        QString browser;   // the identifier of the browser it belongs to ("google-chrome", "chromium")
        bool operator==(const ChromeProfile&) const = default;
    };

    // The services behind the actions; a member left null means the desktop's own.
    struct Platform {
        FrontmostApplication* windows = nullptr;
        ScrollWheel* wheel = nullptr;
        BrowserTabs* tabs = nullptr;
        Workspace* workspace = nullptr;
    };

    // The desktop's own services.
    BrowserControl();
    // Chords go through the keys, modifiers and clock of `typing`.
    BrowserControl(const TextInserter& typing, const Platform& services);

    // Carries out the action and returns the text to show; never throws, and a text that says why
    // nothing happened stands in for an error. Blocks the calling (main) thread while it waits for
    // modifier keys to go up.
    QString perform(const VoiceCommands::TabAction& action) const;

    // The same as a task for the main thread: the requests to the browser's endpoint (which may
    // take up to their deadline) run on `requests` while the calling thread goes on with its
    // events; the windows, raises and keys that act on the answer stay on the calling thread.
    Task<QString> performAsync(VoiceCommands::TabAction action, Executor& requests) const;
    // A thread of its own for those requests.
    static Executor& requestThread();

    // The profile whose name best matches the spoken words.
    static std::optional<ChromeProfile> findProfile(const QString& spoken);

    // The profiles of Google Chrome and then Chromium, each sorted by folder name.
    static QList<ChromeProfile> chromeProfiles();

    // The index of the candidate that best matches the query's words: the most query words found
    // (as a word of the candidate or inside its words run together), at least half of them;
    // between equal scores the shorter candidate, then the earlier. None when nothing qualifies.
    static std::optional<int> bestMatch(const QString& query, const QStringList& candidates);

private:
    TextInserter typing_;
    Platform services_;
};

} // namespace korvel
