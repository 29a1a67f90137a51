#pragma once

#include "commands/voice_command_types.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace korvel::PillComposer {

// The newest words kept on the pill; older ones give way to a leading "… ".
inline constexpr int maxCharacters = 160;

// How a run of the pill's text is painted; the window maps each tone to a colour of the current
// appearance (label, secondary, tertiary, the accent for recognised commands).
enum class Tone { label, secondary, tertiary, command };

struct Run {
    QString text;
    Tone tone = Tone::label;
    bool semibold = false;
    friend bool operator==(const Run&, const Run&) = default;
};

// What the pill shows: the runs of its one line, and whether the dot (or command badge) is shown.
struct Content {
    QList<Run> runs;
    bool showDot = true;
    QString plainText() const;
    friend bool operator==(const Content&, const Content&) = default;
};

// The words of a recording: the rendered tokens (commands highlighted), then the pending words
// faint. With neither, the placeholder of the mode.
Content words(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending, bool command);
// Plain words (command mode): tokens that are not commands.
QList<VoiceCommands::DisplayToken> plainTokens(const QStringList& committed);
// A status line instead of words ("✦ " and the text), without the dot.
Content status(const QString& text);
// "Listening…", or "Say how to change the text…" in command mode.
QString placeholderText(bool command);

} // namespace korvel::PillComposer
