#pragma once

#include <QString>

#include <vector>

namespace korvel::testing {

// Real speech for tests: espeak-ng speaks the text into a WAV file, read back as 16 kHz mono
// floats. Throws std::runtime_error when espeak-ng is missing or fails.
std::vector<float> spokenAudio(const QString& text);

// Seeded white noise of the given RMS level.
std::vector<float> whiteNoise(std::size_t samples, float rms, unsigned seed);

// Writes raw little-endian 32-bit floats, the format the numpy oracles read.
void writeRawFloats(const QString& path, const std::vector<float>& samples);

// The repository's installed voice-activity weights (scripts/install-data.sh).
QString voiceActivityWeightsPath();

} // namespace korvel::testing
