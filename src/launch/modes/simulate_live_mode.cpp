#include "launch/modes/simulate_live_mode.h"

#include "app/console.h"
#include "commands/voice_commands.h"
#include "engine/live_transcript.h"
#include "engine/live_window.h"
#include "engine/quoted_text.h"
#include "engine/speech_gate.h"
#include "engine/transcriber.h"
#include "launch/modes/debug_form.h"
#include "launch/process_args.h"
#include "platform/audio_converter.h"

#include <QDir>

#include <algorithm>
#include <chrono>
#include <memory>

namespace korvel::SimulateLiveMode {

namespace {

constexpr std::int64_t step = 4000;          // 0.25 s of audio: the live loop's period
constexpr std::int64_t firstPass = 8000;     // the live loop waits for half a second of audio
constexpr std::int64_t recorderKeeps = 64000; // samples the recorder keeps before the window start
constexpr double rate = 16000;

// The file's samples from an index up to, not including, `end`. The window never asks for audio
// before what the recorder would still hold; should it, it gets what the file has.
AudioFrom audioUpTo(std::shared_ptr<const std::vector<float>> samples, std::int64_t end)
{
    return [samples = std::move(samples), end](std::int64_t from) {
        const std::int64_t last = std::min<std::int64_t>(end, std::int64_t(samples->size()));
        const std::int64_t first = std::clamp<std::int64_t>(from, 0, last);
        return std::vector<float>(samples->begin() + first, samples->begin() + last);
    };
}

// The last three committed words (all of them when fewer): the echo a new window suppresses.
QStringList echoOf(const QStringList& committed) { return committed.mid(std::max<qsizetype>(committed.size() - 3, 0)); }

// The live loop's segment: where it starts in the committed words and how it is rendered.
struct Segment {
    qsizetype start = 0;
    QString applied; // what the imagined field holds of this segment
    VoiceCommands::StartCase startCase = VoiceCommands::StartCase::keep;
    bool inlineInsert = false;

    VoiceCommands::Rendered render(const QStringList& words) const
    {
        // No look-ups: the simulation opens nothing, and its word list is the system's.
        return VoiceCommands::render(VoiceCommands::Lookups{}, VoiceCommands::RenderSettings{}, words.mid(start), false,
                                     startCase, false, inlineInsert);
    }
};

} // namespace

Task<void> simulate(std::vector<float> file, Transcriber& transcriber, SpeechGate& gate)
{
    const auto samples = std::make_shared<const std::vector<float>>(std::move(file));
    const auto n = std::int64_t(samples->size());
    LiveTranscript transcript(false);
    LiveWindow window;
    std::int64_t floor = 0;
    std::int64_t maxHeld = 0;
    Segment segment;
    bool actionPending = false;
    QStringList actions;

    for (std::int64_t pos = firstPass; n > firstPass && pos < n; pos += step) {
        const auto t0 = std::chrono::steady_clock::now();
        AudioFrom audio = audioUpTo(samples, pos);
        const QStringList words = co_await window.hypothesis(pos, std::move(audio), transcriber, &gate);
        transcript.update(words.join(u' '));
        const QStringList& committed = transcript.committed();
        window.advance(pos, int(committed.size()));
        floor = std::max(floor, window.start() - recorderKeeps);
        maxHeld = std::max(maxHeld, pos - floor);
        const VoiceCommands::Rendered rendered = segment.render(committed);
        const LiveTranscript::Edit edit = LiveTranscript::edit(segment.applied, rendered.text);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        Console::printLine(DebugForm::format(
            "%5.1fs  window %4.1fs  frozen %3d  pass %3.0f ms  delete %d type %s  | settling: %s", double(pos) / rate,
            double(pos - window.start()) / rate, int(window.frozen().size()), ms, edit.erase,
            quoted(edit.insert).toUtf8().constData(), transcript.pending().join(u' ').toUtf8().constData()));

        // An action is carried out on the second pass in a row that asks for it.
        QString action;
        if (rendered.pressReturn || rendered.selectLast >= 1) {
            if (actionPending) {
                action = rendered.pressReturn ? rendered.text + QStringLiteral("  [Return]")
                                              : rendered.text + QStringLiteral("  [selected %1, %2 from end]")
                                                                    .arg(rendered.selectLast)
                                                                    .arg(rendered.selectOffset);
            } else {
                actionPending = true;
            }
        } else {
            actionPending = false;
        }

        if (action.isNull()) {
            segment.applied = rendered.text;
            continue;
        }
        actions.push_back(action);
        Console::printLine(QStringLiteral("        -> ") + action);
        window.freeze(int(committed.size()), pos, echoOf(committed));
        const bool selection = rendered.selectOffset >= 1;
        segment = Segment{committed.size(), QString(),
                          selection ? rendered.caseForSelection() : VoiceCommands::StartCase::keep, selection};
        actionPending = false;
    }

    AudioFrom wholeFile = audioUpTo(samples, n);
    const QStringList finalWords = co_await window.hypothesis(n, std::move(wholeFile), transcriber, &gate);
    const VoiceCommands::Rendered rendered = segment.render(finalWords);
    const LiveTranscript::Edit edit = LiveTranscript::edit(segment.applied, rendered.text);
    Console::printLine(QStringLiteral("final: delete %1, type ").arg(edit.erase) + quoted(edit.insert));
    Console::printLine(QStringLiteral("raw: ") + finalWords.join(u' '));
    for (qsizetype i = 0; i < actions.size(); ++i)
        Console::printLine(QStringLiteral("segment %1: ").arg(i + 1) + actions.at(i));
    Console::printLine(QStringLiteral("result: ") + rendered.text +
                       (rendered.pressReturn ? QStringLiteral("  [Return]") : QString()));
    Console::printLine(DebugForm::format("most audio held in memory: %.1f s of %.1f s", double(maxHeld) / rate,
                                         double(n) / rate));
}

Task<int> run(int index)
{
    const QString path = QDir::current().absoluteFilePath(args().at(index + 1));
    try {
        Transcriber transcriber(2);
        co_await transcriber.load();
        std::vector<float> samples = AudioConverter::readFile(QFile::encodeName(path).toStdString());
        const std::shared_ptr<SpeechGate> gate = co_await SpeechGate::create();
        co_await simulate(std::move(samples), transcriber, *gate);
        co_return 0;
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
        co_return 1;
    }
}

} // namespace korvel::SimulateLiveMode
