// The live loop: a pass four times a second while recording, typing settled words in live mode,
// updating the pill, stopping on silence or missing audio, and running spoken actions.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/word_pill.h"
#include "commands/voice_commands.h"
#include "engine/settings.h"

#include <algorithm>

namespace korvel {

using ControllerSupport::number;

namespace {

bool hasPendingAction(const VoiceCommands::Rendered& rendered)
{
    return rendered.pressReturn || rendered.selectLast > 0 || rendered.rewrite || rendered.open || rendered.tab ||
           rendered.stop;
}

double actionDelay(const VoiceCommands::Rendered& rendered)
{
    if (rendered.rewrite)
        return 1.0;
    if (rendered.pressReturn || rendered.open || rendered.tab || rendered.stop)
        return std::max(number(Settings::pressEnterDelayKey) - 0.3, 0.0);
    return 0.3;
}

} // namespace

AppDelegate::Rendered AppDelegate::liveRendered() const
{
    const QStringList& committed = state_.live.committed();
    const qsizetype first = std::clamp<qsizetype>(state_.segmentStart, 0, committed.size());
    // Through the segment's cache, which checks the settled words by the transcript's running
    // hashes: a pass renders again only what later words can still change, and copies nothing.
    return VoiceCommands::render(platform_.lookups, state_.renderSettings, committed, first,
                                 state_.live.committedHashes(), state_.segmentLeadingSpace, state_.segmentStartCase,
                                 state_.segmentAfterSelect, state_.segmentInline, state_.segmentRenderCache);
}

Task<void> AppDelegate::liveLoop()
{
    Recorder* recorder = recorder_.get();
    const AudioFrom audioFrom = [recorder](std::int64_t from) { return recorder->samples(from); };
    for (;;) {
        // A loop cancelled during the pause throws when it wakes, before it touches anything, so
        // whoever cancels it then need not wait for it.
        state_.loopPaused = true;
        co_await delay(*platform_.main, passPause);
        state_.loopPaused = false;
        const std::int64_t total = recorder_->sampleCount();
        if (total == 0) {
            if (secondsSince(state_.recordingStartedAt) > noAudioTimeout) {
                report("No audio from the microphone, stopped");
                if (state_.state == State::recording)
                    stopRecording();
                const QString device = platform_.inputDeviceName ? platform_.inputDeviceName() : QString();
                platform_.pill->flash("No sound from " + (device.isEmpty() ? QString("the microphone") : device) +
                               ". Try again or pick another mic.");
                co_return;
            }
            continue;
        }
        if (total < firstPassSamples)
            continue;

        const Clock::TimePoint passStart = now();
        const ControllerSupport::Outcome<QStringList> pass = co_await ControllerSupport::Attempt(
            state_.awaiting, state_.liveWindow.hypothesis(total, audioFrom, *transcriber_, speechGate_.get()));
        if (!pass.value)
            continue; // the next pass tries again
        state_.passTimes.push_back(std::chrono::duration<double, std::milli>(now() - passStart).count());
        state_.live.update(*pass.value);
        state_.liveWindow.advance(total, int(state_.live.committed().size()));
        // Without a file the held samples are the recording's only copy: a recording that may
        // still end on release keeps all of them for its final pass.
        if (recorder_->hasFile() || (!state_.batchMode && !state_.gestures.keyDown()))
            recorder_->discard(state_.liveWindow.start() - keepBeforeWindow);
        if (!state_.canType)
            state_.canType = typingTrusted();

        const Rendered rendered = liveRendered();
        const bool keysFollow = rendered.beyond.size() > state_.doneBeyond || rendered.text != state_.applied;
        if (state_.canType && !state_.gestures.keyDown() && !state_.batchMode && inTypingWindow(keysFollow))
            syncLiveField(rendered);
        if (state_.commandMode)
            platform_.pill->update(state_.live.committed(), state_.live.pending());
        else
            platform_.pill->update(rendered.display, state_.live.pending());

        const int count = int(state_.live.committed().size() + state_.live.pending().size());
        if (count != state_.lastWordCount) {
            state_.lastWordCount = count;
            state_.lastWordAt = now();
        }

        const double silenceStop = number(Settings::silenceStopKey);
        if (silenceStop > 0 && !state_.gestures.keyDown()) {
            double gateSilence = 0;
            if (speechGate_) {
                ControllerSupport::Awaiting wait(state_.awaiting);
                gateSilence = co_await speechGate_->silenceAtEnd();
            }
            const double quiet = std::max(gateSilence, secondsSince(state_.lastWordAt));
            if (quiet >= silenceStop) {
                report(QString::asprintf("Stopped after %.0f s without ", silenceStop) +
                       (gateSilence >= silenceStop ? "speech" : "new words"));
                if (state_.state == State::recording)
                    stopRecording();
                co_return;
            }
        }

        if (hasPendingAction(rendered)) {
            if (!state_.actionSince)
                state_.actionSince = now();
        } else {
            state_.actionSince.reset();
        }
        if (state_.canType && !state_.gestures.keyDown() && !state_.batchMode && state_.actionSince &&
            secondsSince(*state_.actionSince) >= actionDelay(rendered) && (inTypingWindow() || rendered.stop))
            co_await runSegmentAction(rendered);
    }
}

} // namespace korvel
