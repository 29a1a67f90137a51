#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace korvel {

// Running hashes of a word list that changes at its end, kept by the list's owner beside it:
// at(k) covers the first k words, so a reader that saw at(k) before learns in one comparison
// whether the list still begins with the same k words (but for a collision of 64-bit hashes),
// however long the list has grown.
class WordHashes {
public:
    // Brings the hashes in line with `words`, whose first `unchanged` words are those hashed
    // before; costs a hash for each word after them.
    void update(const QStringList& words, qsizetype unchanged);
    // k from 0 to size().
    quint64 at(qsizetype k) const { return hashes_[size_t(k)]; }
    // The number of words covered.
    qsizetype size() const { return qsizetype(hashes_.size()) - 1; }

private:
    std::vector<quint64> hashes_{0x9e3779b97f4a7c15ull};
};

} // namespace korvel
