#pragma once

#include "app/history_entry.h"
#include "app/history_log.h"
#include "commands/render_settings.h"
#include "commands/voice_command_lookups.h"
#include "engine/async/task.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace korvel {

class SpeechGate;
class Transcriber;

// Dictations a crash cut off, brought back into the history: their recordings are repaired at
// launch and become entries at once (so that the user finds, replays and compares them), and
// their words are recognised in the background once the speech model is there.
namespace RecoveredDictations {

// The entries for the recordings of the recordings folder that were left unclosed and that no
// entry of `history` names: mode recoveredMode, text pendingText, dated when the recording began
// (the time in its name; its last write for another name), the application the debug log's start
// line names (turned into its display name by `names`, the desktop's names when empty; the
// identifier itself when none is installed; unknownApp when the log does not tell), and no
// gesture, since nothing kept tells how a recording was begun. Recordings shorter than
// `minimumSamples` are deleted, as a stop would have done.
QList<HistoryEntry> find(const QList<HistoryEntry>& history, std::int64_t minimumSamples,
                         const HistoryLog::ApplicationNames& names = {});

// The text for a recording too long to recognise (longer than the audio the recognizer reads
// from a file), which says so and why; nothing for one that is not.
std::optional<QString> tooLong(double seconds);

// The words of a recording, recognised as the final pass of an on-release dictation recognises
// them, in the plain form the history keeps, rendered with `lookups` and `settings`; "(no speech
// detected)" when there are none. Throws when the file cannot be read or recognition fails.
Task<QString> recognise(QString path, Transcriber& transcriber, SpeechGate* gate, VoiceCommands::Lookups lookups,
                        VoiceCommands::RenderSettings settings);

inline constexpr const char* noSpeech = "(no speech detected)";

} // namespace RecoveredDictations

} // namespace korvel
