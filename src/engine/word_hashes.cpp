#include "engine/word_hashes.h"

#include <QHash>

#include <algorithm>

namespace korvel {

namespace {

// A 64-bit finaliser: every bit of the word's hash and of the hash before reaches every bit.
quint64 mixed(quint64 x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

} // namespace

void WordHashes::update(const QStringList& words, qsizetype unchanged)
{
    unchanged = std::clamp<qsizetype>(unchanged, 0, std::min(size(), words.size()));
    hashes_.resize(size_t(unchanged) + 1);
    for (qsizetype k = unchanged; k < words.size(); ++k)
        hashes_.push_back(mixed(hashes_.back() + quint64(qHash(words[k], 0x51ed270b)) + quint64(words[k].size())));
}

} // namespace korvel
