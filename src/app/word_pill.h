#pragma once

#include "commands/voice_command_types.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace korvel {

// The floating word pill as the dictation controller drives it: what is being heard, status
// lines while the text model works, and short messages after a recording. Main thread only.
class WordPill {
public:
    virtual ~WordPill() = default;

    // Prepares the pill for a new recording (red dot, or the violet command badge) and shows it
    // with its placeholder.
    virtual void show(bool command) = 0;
    // Plain words (command mode).
    virtual void update(const QStringList& committed, const QStringList& pending) = 0;
    // Rendered tokens, commands highlighted (dictation).
    virtual void update(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending) = 0;
    // A status line ("✦ " and the text) in place of the words.
    virtual void status(const QString& text) = 0;
    // A message shown 0.4 s later and hidden 4 s after that.
    virtual void flash(const QString& text) = 0;
    // Cancels the pending hide of a flashed message and takes the pill off the screen.
    virtual void hide() = 0;
};

} // namespace korvel
