/*
 * Turns recordings that a crash left unclosed into history entries, and later recognises their
 * words. find gets from RecordingRecovery the recordings that no entry names, reads the debug log
 * only if there are any, and builds one pending entry for each recording. recognise is a
 * coroutine: it reads the file on the shared thread pool, runs one LiveWindow pass over all of its
 * samples, and renders the words through VoiceCommands. tooLong only compares a duration against
 * the converter's file limit.
 */
#include "app/recovered_dictations.h"

#include "app/desktop_names.h"
#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/live_window.h"
#include "engine/recorder.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace korvel::RecoveredDictations {

QList<HistoryEntry> find(const QList<HistoryEntry>& history, std::int64_t minimumSamples,
                         const HistoryLog::ApplicationNames& names)
{
    // Holds the wav names of existing entries so that recovery skips recordings the history
    // already has; entries without a wav add nothing.
    QSet<QString> known;
    for (const HistoryEntry& entry : history)
        if (entry.wav)
            known.insert(*entry.wav);
    const std::vector<RecordingRecovery::Recovered> recovered =
        RecordingRecovery::recover(Paths::recordingsFolder(), known, minimumSamples);
    QList<QByteArray> log; // read only when something was recovered: it may be megabytes
    if (!recovered.empty()) {
        // Reads the rotated log before the current one. A file that will not open is left out, and
        // startedInto then has less to search.
        for (const QString& path : {DebugLog::rotatedUrl(), DebugLog::url()}) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                log.append(file.readAll());
        }
    }
    DesktopNames desktop;
    QList<HistoryEntry> found;
    for (const RecordingRecovery::Recovered& recording : recovered) {
        // Falls back to the file's last write when the start time is unknown.
        const QDateTime started = recording.started.value_or(recording.lastWritten);
        QString app = QString::fromLatin1(HistoryEntry::unknownApp);
        // With no matching start line the entry keeps unknownApp. A found identifier goes through
        // `names` when it is set, otherwise through the desktop's names, and stays as it is when
        // neither knows it.
        if (const std::optional<QString> identifier = HistoryLog::startedInto(log, started))
            app = (names ? names(*identifier) : desktop(*identifier)).value_or(*identifier);
        // The duration in seconds is samples divided by the recorder's rate, so twice sampleRate
        // samples give 2.0 seconds.
        HistoryEntry entry = HistoryEntry::make(app, HistoryEntry::recoveredMode, HistoryEntry::noGesture,
                                                double(recording.samples) / Recorder::sampleRate,
                                                HistoryEntry::pendingText, recording.name);
        // The date that make sets is replaced by the recording's start.
        entry.date = started;
        found.append(entry);
    }
    return found;
}

std::optional<QString> tooLong(double seconds)
{
    // The test is a negated greater-than, so a NaN duration counts as not too long.
    if (!(seconds > AudioConverter::maximumFileSeconds))
        return std::nullopt;
    // The hour count is truncated, so a limit of 5400 seconds would print 1 hour.
    return QString::asprintf("(recovered; longer than %d hours, too long to recognise or play)",
                             int(AudioConverter::maximumFileSeconds / 3600));
}

Task<QString> recognise(QString path, Transcriber& transcriber, SpeechGate* gate, VoiceCommands::Lookups lookups,
                        VoiceCommands::RenderSettings settings)
{
    // Captures the path by value, so the lambda stays valid on the pool thread after the coroutine
    // suspends.
    const auto read = [path] { return AudioConverter::readFile(path.toStdString()); };
    std::vector<float> samples = co_await runOn(ThreadPoolExecutor::shared(), read);
    LiveWindow window; // the whole recording afresh, as an on-release pass
    const QStringList words = co_await window.hypothesis(std::move(samples), transcriber, gate);
    // Joins and splits again on whitespace, so that hypothesis items holding several words or
    // stray spaces become single words; empty pieces are dropped.
    const QStringList split = words.join(' ').split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    const QString text =
        VoiceCommands::render(lookups, settings, split, false, VoiceCommands::StartCase::keep, false, false).text;
    // Returns the rendered text first; if rendering left nothing, the raw words; and noSpeech when
    // there were no words at all.
    co_return text.isEmpty() ? (split.isEmpty() ? QString(noSpeech) : split.join(' ')) : text;
}

} // namespace korvel::RecoveredDictations
