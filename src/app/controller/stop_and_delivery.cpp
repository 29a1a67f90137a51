// The end of a recording that is not cancelled: the final pass, the polish by the text model,
// opening or browser actions at the end, and the delivery into the field or the clipboard.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/status_item.h"
#include "app/word_pill.h"
#include "commands/command_text.h"
#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "engine/settings.h"
#include "engine/vocabulary.h"
#include "platform/audio_converter.h"
#include "platform/clipboard.h"
#include "platform/paths.h"

#include <QFile>

#include <numeric>

namespace korvel {

using ControllerSupport::Attempt;
using ControllerSupport::Outcome;
using ControllerSupport::setting;

// Ends a recording that was not cancelled. It stops the live loop and the recorder and discards
// takes that are too short. It runs one final recognition pass, then either hands the text to
// command mode or renders it, polishes it and runs any final actions before delivery. Every early
// exit returns the state to idle, clears command mode and hides the pill.
Task<void> AppDelegate::stopSequence()
{
    // The loop is moved out and reset before it is cancelled, so nothing sees it as running any
    // more. It is awaited only when not paused, and its cancellation or error is swallowed because
    // the final pass replaces whatever it produced.
    if (state_.liveTask) {
        std::optional<JoinHandle<void>> loop = std::move(state_.liveTask);
        state_.liveTask.reset();
        loop->cancel();
        if (!state_.loopPaused) try {
            co_await *loop;
        } catch (const TaskCancelled&) {
        } catch (const std::exception&) {
        }
    }
    const Recorder::Stopped stopped = recorder_->stop();
    platform_.model->setRecording(false);
    platform_.model->setLevel(0);
    // The mean of the pass times: passes of 120, 180 and 150 ms give 150 ms. It is skipped when no
    // pass ran, since dividing by a zero count would give no number.
    if (!state_.passTimes.empty())
        platform_.model->setAveragePassMs(std::accumulate(state_.passTimes.begin(), state_.passTimes.end(), 0.0) / double(state_.passTimes.size()));
    const bool tooShort = stopped.count < minimumSamples;

    std::vector<float> whole;
    // In batch mode the whole take is loaded before the recorder's file can be deleted below. It
    // comes from the file when the recorder wrote one, otherwise from its buffer from sample 0. A
    // take that is too short loads nothing.
    if (state_.batchMode && !tooShort) {
        if (stopped.file) {
            try {
                whole = AudioConverter::readFile(stopped.file->toStdString());
            } catch (const std::exception&) {
                whole.clear(); // runs on nothing and ends as no speech
            }
        } else {
            whole = recorder_->samples(0);
        }
    }

    // The saved-recording marker is cleared for each stop. A written file is deleted when saving
    // is off or the take is too short; otherwise it is kept and its name is remembered for the
    // history entry.
    state_.savedWav.reset();
    state_.savedWavInHistory = false;
    if (stopped.file) {
        if (!setting(Settings::saveRecordingsKey) || tooShort)
            Recorder::deleteFile(*stopped.file);
        else
            state_.savedWav = DebugLog::keepRecording(*stopped.file);
    }
    // A take that is too short ends quietly, with nothing typed, reported or added to the history.
    if (tooShort) {
        aimTyping(0);
        state_.state = State::idle;
        refresh();
        state_.commandMode = false;
        hidePill();
        co_return;
    }

    const Clock::TimePoint finalStart = now();
    LiveWindow wholeWindow; // the on-release pass looks at the whole recording afresh
    Recorder* recorder = recorder_.get();
    // Lets the live window fetch samples from whatever index it chooses, rather than receiving the
    // whole buffer.
    const AudioFrom audioFrom = [recorder](std::int64_t from) { return recorder->samples(from); };
    Task<QStringList> pass = state_.batchMode
                                 ? wholeWindow.hypothesis(std::move(whole), *transcriber_, speechGate_.get())
                                 : state_.liveWindow.hypothesis(stopped.count, audioFrom, *transcriber_, speechGate_.get());
    const Outcome<QStringList> finalPass = co_await Attempt(state_.awaiting, std::move(pass));
    // An empty value means the pass failed, and error carries the reason for the report. The kept
    // recording is still settled before returning.
    if (!finalPass.value) {
        aimTyping(0);
        state_.state = State::idle;
        refresh();
        state_.commandMode = false;
        report("Transcription failed: " + finalPass.error);
        settleSavedWav();
        hidePill();
        co_return;
    }

    // An empty hypothesis list joins to empty text, which deliver reports as no speech.
    const QString text = finalPass.value->join(' ');
    // Cut short by a full disk, the recording holds less than was heard: the history gives the
    // length of the audio the user can replay.
    const double audioSeconds = double(stopped.cutShort ? stopped.kept : stopped.count) / Recorder::sampleRate;
    // For example, at a rate of 16000, 48000 kept out of 80000 would report 3.0 s of 5.0 s.
    if (stopped.cutShort)
        report(QString::asprintf("The recording was cut short: %.1f s of %.1f s kept", audioSeconds,
                                 double(stopped.count) / Recorder::sampleRate));
    // Command mode takes the raw joined text and skips rendering, polishing and final actions.
    if (state_.commandMode) {
        co_await runCommand(text, audioSeconds);
        settleSavedWav();
        hidePill();
        co_return;
    }

    // A GTK field hides for as long as a held shortcut's grab lasts: the text of a hold, typed
    // now that the key is up, starts as the caret stands now.
    if (state_.batchMode && state_.caretUnknown && state_.canType && state_.segmentStart == 0) {
        const TextInserter::CursorContext context = typing_.cursorContext();
        // An unknown context leaves the case and spacing that were set when the dictation began.
        if (context.kind() != TextInserter::CursorContext::Kind::unknown) {
            log("Cursor context at the end: " + context.toString());
            state_.segmentStartCase = startCase(context);
            state_.segmentLeadingSpace = context.needsSpace();
        }
    }
    QStringList words = ControllerSupport::words(text);
    // Words before segmentStart were already consumed by spoken actions during the dictation. The
    // min stops a start that is past the final word count from overrunning: a start of 7 with 5
    // final words leaves an empty list.
    words = words.mid(std::min<qsizetype>(state_.segmentStart, words.size()));
    Rendered rendered =
        VoiceCommands::render(platform_.lookups, state_.renderSettings, words, state_.segmentLeadingSpace,
                              state_.segmentStartCase, state_.segmentAfterSelect, state_.segmentInline);
    rendered = co_await polish(rendered);
    rendered = co_await runFinalActions(std::move(rendered), std::move(words));

    // The elapsed time covers the final pass, the polish and any actions, measured from
    // finalStart.
    deliver(text, rendered, audioSeconds, secondsSince(finalStart));
    settleSavedWav();
    hidePill();
}

// Runs after every path that may have kept a recording, whether or not a history entry ended up
// naming it.
void AppDelegate::settleSavedWav()
{
    // An entry that names the recording takes its marker over and removes it once it is on the
    // disk; a recording kept without one is not waiting for anything.
    if (state_.savedWav && !state_.savedWavInHistory)
        Recorder::settleFile(Paths::recordingsFolder() + '/' + *state_.savedWav);
}

// Loops while the rendering ends in an open or tab action and typing is still allowed in the
// dictation's window. Each round types what precedes the action, performs it, then renders only
// the words from resumeAt onward, with no leading space and the case kept. For example, 6 words
// with resumeAt 3 continue with words 3 to 5.
Task<AppDelegate::Rendered> AppDelegate::runFinalActions(Rendered rendered, QStringList words)
{
    while ((rendered.open || rendered.tab) && state_.canType && inTypingWindow()) {
        syncField(rendered);
        co_await perform(rendered);
        if (rendered.resumeAt <= 0) {
            // The action consumed no word: rendering the same words again would repeat it forever.
            rendered.open.reset();
            rendered.tab.reset();
            break;
        }
        words = words.mid(std::min<qsizetype>(rendered.resumeAt, words.size()));
        // The applied text is forgotten because the action moved the focus. What is typed next
        // starts afresh wherever the focus now is.
        state_.applied.clear();
        state_.doneBeyond = 0;
        rendered = VoiceCommands::render(platform_.lookups, state_.renderSettings, words, false,
                                         VoiceCommands::StartCase::keep, false, false);
        rendered = co_await polish(rendered);
    }
    co_return rendered;
}

// Returns a copy with rewrite cleared. An explicit rewrite instruction goes to the text model.
// Otherwise cleanup runs only in batch mode, with the setting on and at least four words. Any
// model failure returns the text as dictated. The leading space is kept out of the model's input
// and restored on its output.
Task<AppDelegate::Rendered> AppDelegate::polish(Rendered rendered)
{
    Rendered copy = rendered;
    copy.rewrite.reset();
    const bool leadingSpace = copy.text.startsWith(' ');
    const QString trimmed = CommandText::trimChars(copy.text, u" \t").toString();
    // Text made only of spaces and tabs returns at once, without loading the text model.
    if (trimmed.isEmpty())
        co_return copy;
    const Clock::TimePoint started = now();

    // This step is applied only to model output: sentence starts are optionally lowercased, then
    // vocabulary terms are applied.
    auto finish = [this](QString result) {
        if (setting(Settings::lowercaseStartsKey))
            result = VoiceCommands::lowercasingSentenceStarts(platform_.lookups, result);
        return Vocabulary::apply(result, Vocabulary::terms());
    };

    if (rendered.rewrite) {
        const QString instruction = *rendered.rewrite;
        platform_.pill->status("Rewriting…");
        co_await prepareRewriter();
        const Outcome<QString> rewritten = co_await Attempt(state_.awaiting, rewriter_->rewrite(trimmed, instruction));
        if (!rewritten.value) {
            report("Text model error, typing as dictated: " + rewritten.error);
            co_return copy;
        }
        // An empty rewrite keeps the dictated text instead of erasing it.
        if (rewritten.value->isEmpty())
            co_return copy;
        copy.text = (leadingSpace ? " " : "") + finish(*rewritten.value);
        report(QString("Rewrote (\"%1\") in %2s").arg(instruction, QString::number(secondsSince(started), 'f', 2)));
        co_return copy;
    }

    // Text of three words, such as "send it now", is typed as it is.
    if (!state_.batchMode || !setting(Settings::aiCleanupKey) || ControllerSupport::spaceSeparated(trimmed).size() < 4)
        co_return copy;
    platform_.pill->status("Cleaning up…");
    co_await prepareRewriter();
    QStringList kept;
    // Paragraphs are cleaned one by one. Short paragraphs bypass the model, and an implausible
    // cleanup falls back to the original paragraph.
    for (const QString& paragraph : trimmed.split('\n')) {
        if (ControllerSupport::spaceSeparated(paragraph).size() < 4) {
            kept.append(paragraph);
            continue;
        }
        const Outcome<QString> cleaned = co_await Attempt(state_.awaiting, rewriter_->cleanUp(paragraph));
        if (!cleaned.value) {
            // The paragraphs already cleaned go too: the whole text stays as dictated.
            report("Text model error, typing as dictated: " + cleaned.error);
            co_return copy;
        }
        kept.append(Rewriter::isPlausibleCleanup(paragraph, *cleaned.value) ? *cleaned.value : paragraph);
    }
    QString joined = kept.join('\n');
    // When the segment should start lowercase, the cleaned text's first word is lowered only if
    // that word is safe to lowercase or is a common noun.
    if (state_.segmentStartCase == VoiceCommands::StartCase::lowercase) {
        const QStringList parts = ControllerSupport::spaceSeparated(joined);
        if (!parts.isEmpty() && (VoiceCommands::lowercaseIsSafe(parts.first()) ||
                                  VoiceCommands::isCommonNoun(platform_.lookups, parts.first())))
            joined = CommandText::withFirstLower(joined);
    }
    copy.text = (leadingSpace ? " " : "") + finish(joined);
    const double ms = std::chrono::duration<double, std::milli>(now() - started).count();
    platform_.model->setLastCleanupMs(ms);
    report(QString::asprintf("Cleaned up in %.0f ms: ", ms) + trimmed + " -> " + copy.text);
    co_return copy;
}

// Returns the state to idle first. It then either finishes typing in the dictation's window or
// falls back to the clipboard, and records the result in the history.
void AppDelegate::deliver(const QString& text, const Rendered& rendered, double audioSeconds, double elapsed)
{
    state_.state = State::idle;
    refresh();
    QString note;
    if (state_.canType && inTypingWindow()) {
        // The number of characters the final text erases from what was already typed live. It is
        // measured before syncField brings the field up to the final text.
        const int corrected = LiveTranscript::edit(state_.applied, typing_.typeable(segmentText(rendered))).erase;
        syncField(rendered);
        // When typing is held back the note stays empty, which sends the text to the clipboard
        // below.
        if (!typingHeldBack()) {
            if (rendered.selectLast > 0)
                typing_.selectBackward(rendered.selectLast, rendered.selectOffset);
            if (rendered.pressReturn)
                pressReturn();
            note = state_.batchMode ? QString("hold-to-talk, typed on release")
                                    : QString("typed live, final pass corrected %1 chars").arg(corrected);
        }
    }
    aimTyping(0);
    if (note.isEmpty() && !text.isEmpty()) {
        // An empty rendering (only commands were said) leaves whatever the user had copied.
        if (!rendered.text.isEmpty())
            platform_.clipboard->setText(rendered.text);
        // The first matching reason names the note: no access, then a password field, else the
        // focus left.
        note = !state_.canType            ? "copied to clipboard, no Accessibility access"
               : state_.passwordFieldMet ? "copied to clipboard, a password field has the keyboard"
                                         : "copied to clipboard, the focus left the dictation's window";
        // Typing nothing where the user expects the words would look like a failure without it.
        if (state_.canType && state_.passwordFieldMet && !rendered.text.isEmpty())
            platform_.pill->flash("A password field has the keyboard. The text is on the clipboard.");
    }
    if (text.isEmpty()) {
        report("(no speech detected)");
        // A dictation ended by quitting was not ended by the user's choice: its kept recording
        // stays findable in the history, to replay and compare.
        if (quitting_ && state_.savedWav) {
            HistoryEntry entry = HistoryEntry::make(state_.recordingApp,
                                                    state_.batchMode ? HistoryEntry::onReleaseMode : HistoryEntry::liveMode,
                                                    state_.gestures.gesture(), audioSeconds, "(no speech detected)", state_.savedWav);
            entry.date = wallNow();
            platform_.model->addHistory(entry);
            state_.savedWavInHistory = true;
        }
        return;
    }
    state_.lastTranscript = text;
    // Text over 60 characters shows its first 57 plus an ellipsis; an 80-character text shows 58
    // characters.
    platform_.statusItem->setLastItemTitle(CommandText::length(text) <= 60 ? text : CommandText::slice(text, 0, 57) + "…");
    // The history stores a plain rendering of the whole text, with no segment start, no leading
    // space and the case kept. It falls back to the raw text when that rendering is empty.
    const Rendered plain = VoiceCommands::render(platform_.lookups, state_.renderSettings,
                                                 ControllerSupport::words(text), false, VoiceCommands::StartCase::keep,
                                                 false, false);
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = wallNow();
    entry.app = state_.recordingApp;
    entry.mode = state_.batchMode ? "On release" : "Live";
    entry.gesture = state_.gestures.gesture();
    entry.duration = audioSeconds;
    entry.text = plain.text.isEmpty() ? text : plain.text;
    entry.wav = state_.savedWav;
    platform_.model->addHistory(entry);
    // Set so that settleSavedWav leaves the file's marker to the entry.
    state_.savedWavInHistory = entry.wav.has_value();
    report(QString::asprintf("[%.1fs audio, final pass %.2fs, ", audioSeconds, elapsed) + note + "] " + text);
}

} // namespace korvel
