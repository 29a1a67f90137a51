#pragma once

#include "app/controller/gesture_state.h"
#include "commands/render_cache.h"
#include "commands/render_settings.h"
#include "commands/voice_command_types.h"
#include "engine/async/task.h"
#include "engine/live_transcript.h"
#include "engine/live_window.h"
#include "engine/text_inserter.h"
#include "platform/clock.h"

#include <QString>

#include <optional>
#include <vector>

namespace korvel {

// The dictation controller's state, one recording at a time. Every concern of the controller
// reads and writes these fields on the main thread.
struct DelegateState {
    enum class State { loading, idle, recording, transcribing, failed };

    Clock::TimePoint recordingStartedAt{};
    QString lastTranscript;
    LiveTranscript live{false};
    LiveWindow liveWindow;
    std::optional<JoinHandle<void>> liveTask;
    bool canType = false;
    QString applied;
    int doneBeyond = 0;
    // Whether the last of those deletions left the caret right after a word, so that what the
    // segment types next needs a space before it; read only while doneBeyond is above 0.
    bool spaceAfterBeyond = false;
    bool commandMode = false;
    TextInserter::FocusedText commandTarget;
    // The keys held, the recording's gesture and what came while a start sequence waited.
    GestureState gestures;
    bool batchMode = false;
    QString recordingApp = "Unknown";
    std::vector<double> passTimes;
    int lastWordCount = 0;
    Clock::TimePoint lastWordAt{};
    std::optional<Clock::TimePoint> actionSince;
    int segmentStart = 0;
    bool segmentLeadingSpace = false;
    VoiceCommands::StartCase segmentStartCase = VoiceCommands::StartCase::keep;
    // Where the caret stood when the gesture that starts the recording came in.
    std::optional<TextInserter::CursorContext> startContext;
    bool caretUnknown = false; // no read at the start could tell where the caret stood
    bool segmentAfterSelect = false;
    bool segmentInline = false;
    // The writing switches, read from the settings at every dictation start.
    VoiceCommands::RenderSettings renderSettings;
    // What the live passes' renderings of the segment keep for the next pass; it checks itself
    // against the words and context it is given, so a new segment simply starts it afresh.
    mutable VoiceCommands::RenderCache segmentRenderCache;
    // The rendering through that cache whose text `applied` holds; -1 when it holds another text.
    qsizetype appliedRendering = -1;
    State state = State::loading;
    QString shortcutHint;
    Clock::TimePoint rewriterUsedAt{};
    std::optional<MainExecutor::TimerId> rewriterIdleTimer;
    std::optional<QString> savedWav;
    bool savedWavInHistory = false; // an entry naming savedWav went to the history
    // The window this recording types into: the focused one at the start, or the one focused at
    // the first typing after an open or browser action moved the focus on purpose. Once the
    // focus is elsewhere nothing more is typed, and the text is kept on the clipboard.
    std::optional<quint64> typingWindow;
    bool typingWindowLost = false;
    // The keys would have gone into a password field (typingWindowLost is set with it): nothing
    // more is typed, the text is kept on the clipboard, and the messages name the password field.
    bool passwordFieldMet = false;

    std::optional<JoinHandle<void>> cancelledLoop; // a cancelled live loop that may still be in a pass
    bool loopPaused = false; // the live loop waits between passes and touches nothing when it wakes
    int awaiting = 0; // model operations being waited for
};

} // namespace korvel
