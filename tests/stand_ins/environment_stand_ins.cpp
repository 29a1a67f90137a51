#include "tests/stand_ins/environment_stand_ins.h"

#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/scripted_text_generator.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cmath>
#include <optional>
#include <utility>

namespace korvel::StandIns {

namespace {

QString script(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Seconds from the first to the end of the last 20 ms frame in which something sounds (above
// -40 dBFS): where a recognizer hears the words, and where the speech gate lets them through.
std::pair<double, double> soundingSpan(const std::vector<float>& samples)
{
    constexpr std::size_t frame = 320;
    std::optional<std::size_t> first, last;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += double(samples[i]) * double(samples[i]);
        if (std::sqrt(sum / double(frame)) > 0.01) {
            if (!first)
                first = at;
            last = at + frame;
        }
    }
    if (!first)
        return {0, 0};
    return {double(*first) / 16000.0, double(*last) / 16000.0};
}

} // namespace

std::shared_ptr<SpeechRecognizer> speechRecognizer()
{
    const QString path = qEnvironmentVariable("KORVEL_TEST_HEARD_WORDS");
    if (path.isEmpty())
        return nullptr;
    return std::make_shared<testing::ScriptedSpeechRecognizer>([path](const std::vector<float>& samples) {
        // Each line is a phrase, written as the recognizer writes it ("Select two."), with a
        // pause of a word and a half after it; the words lie where the audio sounds.
        std::vector<QStringList> phrases;
        int units = 0;
        for (const QString& line : script(path).split('\n')) {
            const QStringList words = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            units += (phrases.empty() ? 0 : 3) + 2 * int(words.size());
            phrases.push_back(words);
        }
        std::vector<RecognizedWord> heard;
        const auto [from, to] = soundingSpan(samples);
        if (units == 0 || to <= from)
            return heard;
        const double unit = (to - from) / double(units);
        double at = from;
        for (const QStringList& words : phrases) {
            if (at > from)
                at += 3 * unit;
            for (const QString& word : words) {
                heard.push_back({word.toStdString(), at, at + 1.6 * unit});
                at += 2 * unit;
            }
        }
        return heard;
    });
}

std::shared_ptr<TextGenerator> textGenerator()
{
    const QString path = qEnvironmentVariable("KORVEL_TEST_TEXT_ANSWER");
    if (path.isEmpty())
        return nullptr;
    auto generator = std::make_shared<testing::ScriptedTextGenerator>();
    generator->answer = [path](const testing::ScriptedTextGenerator::Session&) {
        return TextChatAnswer{script(path).toStdString(), true};
    };
    return generator;
}

} // namespace korvel::StandIns
