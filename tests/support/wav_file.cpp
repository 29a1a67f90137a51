#include "tests/support/wav_file.h"

#include <QFile>

namespace korvel::testing {

Wav readWav(const QString& path)
{
    Wav wav;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &wav.info);
    if (!file)
        return wav;
    wav.samples.resize(std::size_t(wav.info.frames * wav.info.channels));
    sf_readf_float(file, wav.samples.data(), wav.info.frames);
    sf_close(file);
    return wav;
}

} // namespace korvel::testing
