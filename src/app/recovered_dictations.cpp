#include "app/recovered_dictations.h"

#include "commands/voice_commands.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/live_window.h"
#include "engine/recorder.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"

#include <QRegularExpression>
#include <QSet>

namespace korvel::RecoveredDictations {

QList<HistoryEntry> find(const QList<HistoryEntry>& history, std::int64_t minimumSamples)
{
    QSet<QString> known;
    for (const HistoryEntry& entry : history)
        if (entry.wav)
            known.insert(*entry.wav);
    QList<HistoryEntry> found;
    for (const RecordingRecovery::Recovered& recording :
         RecordingRecovery::recover(Paths::recordingsFolder(), known, minimumSamples)) {
        HistoryEntry entry = HistoryEntry::make(HistoryEntry::unknownApp, HistoryEntry::recoveredMode,
                                                HistoryEntry::menuGesture, double(recording.samples) / Recorder::sampleRate,
                                                HistoryEntry::pendingText, recording.name);
        entry.date = recording.lastWritten;
        found.append(entry);
    }
    return found;
}

Task<QString> recognise(QString path, Transcriber& transcriber, SpeechGate* gate, VoiceCommands::Lookups lookups,
                        VoiceCommands::RenderSettings settings)
{
    const auto read = [path] { return AudioConverter::readFile(path.toStdString()); };
    std::vector<float> samples = co_await runOn(ThreadPoolExecutor::shared(), read);
    LiveWindow window; // the whole recording afresh, as an on-release pass
    const QStringList words = co_await window.hypothesis(std::move(samples), transcriber, gate);
    const QStringList split = words.join(' ').split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    const QString text =
        VoiceCommands::render(lookups, settings, split, false, VoiceCommands::StartCase::keep, false, false).text;
    co_return text.isEmpty() ? (split.isEmpty() ? QString(noSpeech) : split.join(' ')) : text;
}

} // namespace korvel::RecoveredDictations
