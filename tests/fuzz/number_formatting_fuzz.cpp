#include "engine/number_formatting.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString once = korvel::NumberFormatting::apply(text);
    // Its own output (digits next to words) is a text like any other.
    korvel::NumberFormatting::apply(once);
    return 0;
}
