/*
 * Splits the input at the first NUL into a spoken request and the field text; without a NUL the
 * request also serves as the field. A parsed fix must have a non-empty replacement that appears in
 * the applied text. An applied removal must shorten the field. Letter parsing runs on the
 * space-split request.
 */
#include "engine/spelling_fix.h"

#include <cstddef>
#include <cstdint>

// Input: the spoken request, a NUL, then the field text it is carried out on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QString request = QString::fromUtf8(split < 0 ? bytes : bytes.first(split));
    const QString field = split < 0 ? request : QString::fromUtf8(bytes.sliced(split + 1));

    if (const auto parsed = SpellingFix::parse(request)) {
        if (parsed->replacement.isEmpty())
            __builtin_trap();
        if (const auto applied = SpellingFix::apply(*parsed, field)) {
            if (!applied->text.contains(applied->replacement))
                __builtin_trap();
        }
    }
    if (const auto word = SpellingFix::removal(request)) {
        if (const auto removed = SpellingFix::remove(*word, field)) {
            if (removed->text.size() >= field.size())
                __builtin_trap();
        }
    }
    SpellingFix::letters(request.split(u' '));
    return 0;
}
