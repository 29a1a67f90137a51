#include "inference/speech/parakeet_config.h"
#include "inference/speech/speech_error.h"

#include <cstddef>
#include <cstdint>

// Input: a speech model's config.json.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::speech;
    try {
        const ParakeetConfig config = ParakeetConfig::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
        // What a valid config promises the model loader.
        const PreprocessorConfig& p = config.preprocessor;
        if (p.winLength() < 1 || p.hopLength() < 1 || p.winLength() > p.nFft || config.encoder.subsampledFeatures() < 1)
            __builtin_trap();
    } catch (const SpeechError&) {
    }
    return 0;
}
