/*
 * Parses the input as the hub's revision metadata. The result must either be a value with one info
 * record per file, or a failure that fills in a reason.
 */
#include "inference/hub/hub_metadata.h"

#include <cstddef>
#include <cstdint>

// Input: the hub API's answer about a revision.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::hub;
    std::string why;
    const auto meta = parseMetadata(std::string(reinterpret_cast<const char*>(data), size), why);
    if (!meta && why.empty())
        __builtin_trap();
    if (meta && meta->files.size() != meta->info.size())
        __builtin_trap();
    return 0;
}
