#include "inference/text/prompt_lookup.h"

#include <algorithm>

namespace korvel::text {

std::vector<int> lookUpDraft(std::span<const int> context, int maxDraft, int maxNgram)
{
    const std::ptrdiff_t size = std::ptrdiff_t(context.size());
    if (maxDraft <= 0)
        return {};
    for (std::ptrdiff_t n = std::min<std::ptrdiff_t>(maxNgram, size - 1); n >= 1; --n) {
        const auto suffix = context.subspan(std::size_t(size - n));
        std::ptrdiff_t bestEnd = -1, bestLength = 0;
        // Occurrences ending before the suffix itself, latest first; in a repeating run the
        // earlier ones have the longer continuation.
        for (std::ptrdiff_t end = size - 1; end >= n; --end) {
            if (!std::equal(suffix.begin(), suffix.end(), context.begin() + (end - n)))
                continue;
            const std::ptrdiff_t length = std::min<std::ptrdiff_t>(maxDraft, size - end);
            if (length > bestLength) {
                bestEnd = end;
                bestLength = length;
                if (length == maxDraft)
                    break;
            }
        }
        if (bestEnd >= 0)
            return std::vector<int>(context.begin() + bestEnd, context.begin() + bestEnd + bestLength);
    }
    return {};
}

} // namespace korvel::text
