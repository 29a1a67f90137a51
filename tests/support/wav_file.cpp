#include "tests/support/wav_file.h"

#include <QFile>

namespace korvel::testing {

// Reads and writes sound files through libsndfile. A read fills the stored format and all
// interleaved samples. A write produces a 16 kHz mono WAV and reports whether every frame was
// written.
Wav readWav(const QString& path)
{
    Wav wav;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &wav.info);
    if (!file)
        return wav;
    // Interleaved storage takes frames times channels floats. Example: 100 stereo frames need 200
    // floats.
    wav.samples.resize(std::size_t(wav.info.frames * wav.info.channels));
    sf_readf_float(file, wav.samples.data(), wav.info.frames);
    sf_close(file);
    return wav;
}

bool writeWav(const QString& path, const std::vector<float>& samples, int sampleFormat)
{
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | sampleFormat;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t written = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
    // True only when the count written equals the number of samples, which is also the number of
    // frames for one channel.
    return written == sf_count_t(samples.size());
}

} // namespace korvel::testing
