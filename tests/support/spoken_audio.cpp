#include "tests/support/spoken_audio.h"

#include "platform/audio_converter.h"
#include "tests/support/temp_home.h"

#include <QFile>
#include <QProcess>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>

namespace korvel::testing {

// Makes test audio: espeak-ng speech read back through the project's AudioConverter, seeded
// Gaussian noise, and raw float files for the numpy oracles. Each speech call writes its WAV into
// a new numbered folder.
std::vector<float> spokenAudio(const QString& text)
{
    const QString wav = makeTempDir("speech") + "/speech.wav";
    QProcess espeak;
    espeak.start("espeak-ng", {"-w", wav, "--", text});
    if (!espeak.waitForFinished(30000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0)
        throw std::runtime_error("espeak-ng failed: " + espeak.readAllStandardError().toStdString());
    // Reading goes through AudioConverter, the same conversion the application applies, so tests
    // see the samples it would see.
    return AudioConverter::readFile(wav.toStdString());
}

std::vector<float> whiteNoise(std::size_t samples, float rms, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, rms);
    std::vector<float> noise(samples);
    for (float& sample : noise)
        sample = std::clamp(normal(random), -1.0f, 1.0f);
    return noise;
}

void writeRawFloats(const QString& path, const std::vector<float>& samples)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    // The file holds raw memory bytes, so the build stops on a big-endian host, where they would
    // not be little-endian.
    static_assert(std::endian::native == std::endian::little);
    file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(float)));
}

QString voiceActivityWeightsPath() { return sourcePath("data/silero_vad_16k_op15.onnx"); }

} // namespace korvel::testing
