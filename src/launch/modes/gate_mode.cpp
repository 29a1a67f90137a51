/*
 * For each recording, transcribes it with timed words and asks the speech gate which of those
 * words lie in speech. It prints the word count, the dropped words with their start time and peak
 * probability, and the kept words. When VAD_TRACE is set, it also prints per-second speech
 * probabilities and word start times. One transcriber and one gate serve all the files, so the
 * gate is reset and fed the whole recording before any query.
 */
#include "launch/modes/gate_mode.h"

#include "app/console.h"
#include "engine/speech_gate.h"
#include "engine/transcriber.h"
#include "launch/modes/debug_form.h"
#include "launch/process_args.h"
#include "platform/audio_converter.h"

#include <QDir>
#include <QFileInfo>

namespace korvel::GateMode {

namespace {

// One file's lines: the word count with the dropped words, the optional trace, the kept words.
Task<void> report(const QString& path, Transcriber& transcriber, SpeechGate& gate, bool trace)
{
    std::vector<float> samples = AudioConverter::readFile(QFile::encodeName(path).toStdString());
    // The reset comes first so that the previous file's audio does not affect this file's answers.
    co_await gate.reset();
    co_await gate.update(samples);
    // The sample count is taken before the samples are moved into the transcriber.
    const std::size_t sampleCount = samples.size();
    const std::vector<TimedWord> words = co_await transcriber.transcribeWords(std::move(samples));

    QStringList kept;
    QStringList dropped;
    for (const TimedWord& word : words) {
        if (co_await gate.hasSpeech(word.startTime, word.endTime)) {
            kept.push_back(word.word);
        } else {
            const float peak = co_await gate.peak(word.startTime, word.endTime);
            dropped.push_back(DebugForm::format("%s@%.1fs p=%.2f", word.word.toUtf8().constData(), word.startTime,
                                                double(peak)));
        }
    }
    Console::printLine(QFileInfo(path).fileName() + QStringLiteral(": ") + QString::number(words.size()) +
                       QStringLiteral(" words, dropped ") + DebugForm::list(dropped));

    if (trace) {
        QString perSecond = QStringLiteral("   speech prob/s:");
        // Whole seconds only, at 16000 samples per second. For example, 40000 samples give 2
        // seconds, and the last half second is not traced.
        const auto seconds = std::int64_t(sampleCount / 16000);
        for (std::int64_t s = 0; s < seconds; ++s) {
            // Past the gate's margins of 0.25 s this is the peak over exactly second s.
            const float peak = co_await gate.peak(double(s) + 0.25, double(s) + 0.75);
            // Each probability is scaled to a single digit from 0 to 9; for example, a peak of 0.8
            // gives 7.2, which prints as "7".
            perSecond += DebugForm::format(" %.0f", double(9.0f * peak));
        }
        Console::printLine(perSecond);
        QStringList starts;
        for (const TimedWord& word : words)
            starts.push_back(DebugForm::format("%.0f", word.startTime));
        Console::printLine(QStringLiteral("   word starts: ") + starts.join(u' '));
    }
    if (!kept.isEmpty())
        Console::printLine(QStringLiteral("   kept: ") + kept.join(u' '));
}

} // namespace

Task<int> run(int index)
{
    const bool trace = qEnvironmentVariableIsSet("VAD_TRACE");
    try {
        Transcriber transcriber(2);
        // The model must be loaded before any file is transcribed.
        co_await transcriber.load();
        const std::shared_ptr<SpeechGate> gate = co_await SpeechGate::create();
        // If any file throws, the mode stops with status 1 and the files after it are not
        // reported.
        for (qsizetype i = index + 1; i < args().size(); ++i)
            co_await report(QDir::current().absoluteFilePath(args().at(i)), transcriber, *gate, trace);
        co_return 0;
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
        co_return 1;
    }
}

} // namespace korvel::GateMode
