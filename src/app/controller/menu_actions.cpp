// The tray menu's own actions.
#include "app/controller/app_delegate.h"

#include "platform/clipboard.h"

namespace korvel {

// The model port refreshes before the command center is shown, and it is shown only when the
// platform supplies it.
void AppDelegate::showCommandCenter()
{
    platform_.model->refresh();
    if (platform_.showCommandCenter)
        platform_.showCommandCenter();
}

// An empty last transcript leaves the clipboard as it is.
void AppDelegate::copyLast()
{
    if (!state_.lastTranscript.isEmpty())
        platform_.clipboard->setText(state_.lastTranscript);
}

void AppDelegate::grantAccess()
{
    if (platform_.askForTyping)
        platform_.askForTyping();
    if (platform_.openAccessibilitySettings)
        platform_.openAccessibilitySettings();
}

// Cancels the live task before closing the recording, then asks the platform to quit.
void AppDelegate::quit()
{
    if (state_.liveTask)
        state_.liveTask->cancel();
    closeRecordingOnQuit();
    if (platform_.quit)
        platform_.quit();
}

} // namespace korvel
