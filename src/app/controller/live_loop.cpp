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
    const QStringList& committed = s_.live.committed();
    const QStringList words = s_.segmentStart < committed.size() ? committed.mid(s_.segmentStart) : QStringList();
    return VoiceCommands::render(words, s_.segmentLeadingSpace, s_.segmentStartCase, s_.segmentAfterSelect,
                                 s_.segmentInline);
}

Task<void> AppDelegate::liveLoop()
{
    Recorder* recorder = recorder_.get();
    const AudioFrom audioFrom = [recorder](std::int64_t from) { return recorder->samples(from); };
    for (;;) {
        // A loop cancelled during the pause throws when it wakes, before it touches anything, so
        // whoever cancels it then need not wait for it.
        s_.loopPaused = true;
        co_await delay(*p_.main, passPause);
        s_.loopPaused = false;
        const std::int64_t total = recorder_->sampleCount();
        if (total == 0) {
            if (secondsSince(s_.recordingStartedAt) > noAudioTimeout) {
                report("No audio from the microphone, stopped");
                if (s_.state == State::recording)
                    stopRecording();
                const QString device = p_.inputDeviceName ? p_.inputDeviceName() : QString();
                p_.pill->flash("No sound from " + (device.isEmpty() ? QString("the microphone") : device) +
                               ". Try again or pick another mic.");
                co_return;
            }
            continue;
        }
        if (total < firstPassSamples)
            continue;

        const Clock::TimePoint passStart = now();
        const ControllerSupport::Outcome<QStringList> pass = co_await ControllerSupport::Attempt(
            s_.awaiting, s_.liveWindow.hypothesis(total, audioFrom, *transcriber_, speechGate_.get()));
        if (!pass.value)
            continue; // the next pass tries again
        s_.passTimes.push_back(std::chrono::duration<double, std::milli>(now() - passStart).count());
        s_.live.update(pass.value->join(' '));
        s_.liveWindow.advance(total, int(s_.live.committed().size()));
        // Without a file the held samples are the recording's only copy: a recording that may
        // still end on release keeps all of them for its final pass.
        if (recorder_->hasFile() || (!s_.batchMode && !s_.hotKeyDownAt))
            recorder_->discard(s_.liveWindow.start() - keepBeforeWindow);
        if (!s_.canType)
            s_.canType = typingTrusted();

        const Rendered rendered = liveRendered();
        if (s_.canType && !s_.hotKeyDownAt && !s_.batchMode && inTypingWindow())
            syncField(rendered);
        if (s_.commandMode)
            p_.pill->update(s_.live.committed(), s_.live.pending());
        else
            p_.pill->update(rendered.display, s_.live.pending());

        const int count = int(s_.live.committed().size() + s_.live.pending().size());
        if (count != s_.lastWordCount) {
            s_.lastWordCount = count;
            s_.lastWordAt = now();
        }

        const double silenceStop = number(Settings::silenceStopKey);
        if (silenceStop > 0 && !s_.hotKeyDownAt) {
            double gateSilence = 0;
            if (speechGate_) {
                ControllerSupport::Awaiting wait(s_.awaiting);
                gateSilence = co_await speechGate_->silenceAtEnd();
            }
            const double quiet = std::max(gateSilence, secondsSince(s_.lastWordAt));
            if (quiet >= silenceStop) {
                report(QString::asprintf("Stopped after %.0f s without ", silenceStop) +
                       (gateSilence >= silenceStop ? "speech" : "new words"));
                if (s_.state == State::recording)
                    stopRecording();
                co_return;
            }
        }

        if (hasPendingAction(rendered)) {
            if (!s_.actionSince)
                s_.actionSince = now();
        } else {
            s_.actionSince.reset();
        }
        if (s_.canType && !s_.hotKeyDownAt && !s_.batchMode && s_.actionSince &&
            secondsSince(*s_.actionSince) >= actionDelay(rendered) && (inTypingWindow() || rendered.stop))
            co_await runSegmentAction(rendered);
    }
}

} // namespace korvel
