#pragma once

#include <QString>

#include <sndfile.h>

#include <vector>

namespace korvel::testing {

// A sound file read whole, as stored: its format and interleaved float samples.
struct Wav {
    SF_INFO info{};
    std::vector<float> samples;
};

// Empty samples (and a zeroed format) when the file cannot be opened.
Wav readWav(const QString& path);

// Writes 16 kHz mono samples as a WAV file of 16-bit samples (or of the given libsndfile sample
// format); false when it cannot be written.
bool writeWav(const QString& path, const std::vector<float>& samples, int sampleFormat = SF_FORMAT_PCM_16);

} // namespace korvel::testing
