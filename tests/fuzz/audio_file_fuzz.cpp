#include "platform/audio_converter.h"
#include "fuzz_file.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// Input: an audio file (WAV, FLAC, OGG...), read and converted to 16 kHz mono.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel;
    try {
        AudioConverter::readFile(fuzz::writeInput(data, size, ".wav"));
    } catch (const AudioFileError&) {
    }
    return 0;
}
