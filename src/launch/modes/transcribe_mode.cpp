/*
 * Transcribes one audio file: it loads the speech model, reads and converts the file, recognises
 * it and prints the text, with load and recognition times sent through writeError.
 */
#include "launch/modes/transcribe_mode.h"

#include "app/console.h"
#include "engine/transcriber.h"
#include "launch/process_args.h"
#include "platform/audio_converter.h"

#include <QDir>

#include <chrono>

namespace korvel::TranscribeMode {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

Task<int> run(int index)
{
    // A relative path is taken from the current folder.
    const QString path = QDir::current().absoluteFilePath(args().at(index + 1));
    try {
        const auto t0 = std::chrono::steady_clock::now();
        Transcriber transcriber(2);
        co_await transcriber.load();
        Console::writeError(QString::asprintf("model loaded in %.1fs\n", secondsSince(t0)));

        // This time covers reading and converting the file as well as recognition.
        const auto t1 = std::chrono::steady_clock::now();
        std::vector<float> samples = AudioConverter::readFile(QFile::encodeName(path).toStdString());
        const QString text = co_await transcriber.transcribe(std::move(samples));
        Console::writeError(QString::asprintf("transcribed in %.2fs\n", secondsSince(t1)));
        Console::printLine(text);
        co_return 0;
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
        co_return 1;
    }
}

} // namespace korvel::TranscribeMode
