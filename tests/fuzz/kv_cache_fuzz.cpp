/*
 * Writes the input to a temporary file and loads it as a prompt cache. Every loaded layer must
 * report at least one key-value head and a positive head dimension. Failures are tolerated only as
 * KVCacheError or SafeTensorsError.
 */
#include "inference/tensor/safetensors.h"
#include "inference/text/kv_cache.h"
#include "fuzz_file.h"

#include <cstddef>
#include <cstdint>

// Input: a prompt cache file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel;
    try {
        std::map<std::string, std::string> metadata;
        const text::PromptCache cache = text::loadPromptCache(fuzz::writeInput(data, size, ".safetensors"), &metadata);
        for (const auto& layer : cache)
            if (layer->kvHeads() < 1 || layer->headDim() < 1)
                __builtin_trap();
    } catch (const text::KVCacheError&) {
    } catch (const tensor::SafeTensorsError&) {
    }
    return 0;
}
