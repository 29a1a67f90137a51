// Quitting: from the menu, by a signal, or with the X server gone from under a dictation.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/history_entry.h"
#include "commands/voice_commands.h"
#include "engine/debug_log.h"

#include <QFile>

namespace korvel {

void AppDelegate::quit() { quitFor({}); }

void AppDelegate::quitFor(const QString& reason)
{
    if (quitting_)
        return;
    quitting_ = true;
    const QString because = reason.isEmpty() ? QString() : " (" + reason + ")";
    if (dictating())
        log("Quitting during a dictation" + because + ": finishing it first");
    else if (!reason.isEmpty())
        log("Quitting" + because);
    if (state_.state == State::recording)
        stopRecording();
    else
        state_.gestures.stopWhenStarted();
    quitWhenDone();
}

bool AppDelegate::dictating() const
{
    return state_.gestures.starting() || state_.state == State::recording || state_.state == State::transcribing;
}

void AppDelegate::quitWhenDone()
{
    if (dictating()) {
        std::weak_ptr<bool> alive = alive_;
        platform_.main->postAfter(std::chrono::milliseconds(50), [this, alive] {
            if (auto flag = alive.lock(); flag && *flag)
                quitWhenDone();
        });
        return;
    }
    if (platform_.quit)
        platform_.quit();
}

void AppDelegate::endAtExit()
{
    if (state_.state != State::recording && state_.state != State::transcribing)
        return;
    log("The X server went away during a dictation; keeping what was heard");
    std::optional<QString> wav = state_.savedWav; // a stop already under way has kept its file
    std::int64_t samples = recorder_->sampleCount();
    if (state_.state == State::recording) {
        const Recorder::Stopped stopped = recorder_->stop();
        samples = stopped.cutShort ? stopped.kept : stopped.count;
        if (stopped.file) {
            if (stopped.count < minimumSamples)
                Recorder::deleteFile(*stopped.file);
            else
                wav = DebugLog::keepRecording(*stopped.file);
        }
    }
    if (samples < minimumSamples)
        return;
    const QStringList heard = state_.live.committed() + state_.live.pending();
    const QString text = heard.join(' ');
    if (text.isEmpty() && !wav)
        return;
    // The words as heard, not rendered: this runs inside exit(), after the function-local tables
    // of the renderer may already have been destroyed.
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = wallNow();
    entry.app = state_.recordingApp;
    entry.mode = state_.batchMode ? HistoryEntry::onReleaseMode : HistoryEntry::liveMode;
    entry.gesture = state_.gestures.gesture();
    entry.duration = double(samples) / Recorder::sampleRate;
    // Nothing heard yet (an on-release dictation): the next launch recognises the recording.
    entry.text = text.isEmpty() ? QString(HistoryEntry::pendingText) : text;
    entry.wav = wav;
    platform_.model->addHistory(entry);
    platform_.model->flushHistory();
    report(QString::asprintf("[%.1fs audio, ended when the X server went away] ", entry.duration) + entry.text);
}

} // namespace korvel
