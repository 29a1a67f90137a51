/*
 * Tries suffix lengths from maxNgram down to 1 and returns the continuation of the first length
 * that recurs, cut to maxDraft tokens, with its start as source.
 */
#include "inference/text/prompt_lookup.h"

#include <algorithm>

namespace korvel::text {

Draft lookUpDraft(std::span<const int> context, int maxDraft, std::size_t from, int maxNgram)
{
    const std::ptrdiff_t size = std::ptrdiff_t(context.size());
    if (maxDraft <= 0)
        return {};
    // n stops at size - 1 so that an occurrence can end before the suffix; a context of 0 or 1
    // tokens yields no draft.
    for (std::ptrdiff_t n = std::min<std::ptrdiff_t>(maxNgram, size - 1); n >= 1; --n) {
        const auto suffix = context.subspan(std::size_t(size - n));
        // An occurrence ending at `end` (before the suffix itself) continues at context[end].
        auto occursAt = [&](std::ptrdiff_t end) {
            return std::equal(suffix.begin(), suffix.end(), context.begin() + (end - n));
        };
        std::ptrdiff_t chosen = -1;
        for (std::ptrdiff_t end = std::max<std::ptrdiff_t>(n, std::ptrdiff_t(std::min(from, context.size()))); end < size && chosen < 0; ++end)
            if (occursAt(end))
                chosen = end;
        if (chosen < 0) {
            // Latest first: in a repeating run the earlier occurrences continue longer.
            std::ptrdiff_t best = 0;
            // E.g. context 1 2 3 1 2 3 1 2, n = 2, maxDraft 4, from = 6: the forward scan finds
            // nothing; ends 5 and 2 match, giving 3 and 4 tokens, so end 2 wins with 3 1 2 3.
            for (std::ptrdiff_t end = size - 1; end >= n && best < maxDraft; --end)
                if (occursAt(end) && std::min<std::ptrdiff_t>(maxDraft, size - end) > best) {
                    best = std::min<std::ptrdiff_t>(maxDraft, size - end);
                    chosen = end;
                }
        }
        if (chosen >= 0) {
            const std::ptrdiff_t length = std::min<std::ptrdiff_t>(maxDraft, size - chosen);
            return {std::vector<int>(context.begin() + chosen, context.begin() + chosen + length), std::size_t(chosen)};
        }
    }
    return {};
}

} // namespace korvel::text
