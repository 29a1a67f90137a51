#pragma once

#include <QString>

#include <functional>

namespace korvel {

// The tray icon and its menu as the dictation controller drives them. The controller decides
// every text, every enabled state and which icon shows; the view only draws them and reports
// the user's choices through the actions.
class StatusItem {
public:
    // Which picture the icon shows; each state of the dictation has its own.
    enum class Icon {
        loading,          // an hourglass
        idle,             // the brand logo
        recording,        // the logo tinted red
        recordingCommand, // the logo tinted violet (command mode)
        transcribing,     // an ellipsis in a circle
        failed,           // a warning triangle
    };

    // What the menu's items do; the view calls them on the main thread.
    struct Actions {
        std::function<void()> toggleRecording;
        std::function<void()> grantAccess;
        std::function<void()> copyLast;
        std::function<void()> showCommandCenter;
        std::function<void()> quit;
        std::function<void()> menuWillOpen; // right before the menu shows
    };

    // The fixed titles of the menu, in menu order after the toggle item and a separator.
    static constexpr const char* accessTitle = "Grant Accessibility Access…";
    static constexpr const char* copyLastTitle = "Copy Last Transcript";
    static constexpr const char* commandCenterTitle = "Open Command Center…";
    static constexpr const char* quitTitle = "Quit";
    static constexpr const char* noTranscriptTitle = "No transcript yet";

    virtual ~StatusItem() = default;

    // Builds the icon and the menu: toggle item, separator, access item, last-transcript item
    // (always disabled), "Copy Last Transcript" (Ctrl+C), "Open Command Center…" (Ctrl+,),
    // separator, "Quit" (Ctrl+Q).
    virtual void create(Actions actions) = 0;
    // The icon, with `description` as its accessible text (the toggle item's bare title).
    virtual void setIcon(Icon icon, const QString& description) = 0;
    // The first menu item: its full title (shortcut hint included) and whether it can be chosen.
    virtual void setToggleItem(const QString& title, bool enabled) = 0;
    // The shortcut's label alone, for views that show it apart from the title; empty: none.
    virtual void setShortcutHint(const QString& hint) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setLastItemTitle(const QString& title) = 0;
    virtual void setAccessItemVisible(bool visible) = 0;
};

} // namespace korvel
