#pragma once

#include <QList>
#include <QString>

namespace korvel {

// One word of the compared text and whether it differs from the text it is compared with.
struct DiffItem {
    QString word;
    bool changed = false;
    bool operator==(const DiffItem&) const = default;
};

// Lines `other` up against `base` word by word and marks the words of `other` that are not part
// of the longest common word sequence. Words are split at spaces only and compared lower-cased,
// without punctuation at their ends and in composed form; the result holds every word of `other`
// as written, in order. Where two alignments are equally long, a word of `base` is passed over
// rather than a word of `other` marked, so a word is marked only when no longest alignment keeps it.
QList<DiffItem> diffWords(const QString& base, const QString& other);

} // namespace korvel
