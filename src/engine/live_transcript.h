#pragma once

#include "engine/word_hashes.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace korvel {

// Decides which words of a live dictation have settled: a word is committed once two successive
// hypotheses agree on it and on every word before it. A plain value, one per recording.
class LiveTranscript {
public:
    // The smallest change from one typed text to another: `erase` user-perceived characters
    // (extended grapheme clusters) from the end, then type `insert`.
    struct Edit {
        int erase = 0;
        QString insert;
        bool operator==(const Edit&) const = default;
    };

    explicit LiveTranscript(bool leadingSpace = false) : leadingSpace_(leadingSpace) {}

    // Takes the whole dictation's current hypothesis; returns the edit from the old typed text
    // to the new one.
    Edit update(const QString& hypothesis);
    // The same for the hypothesis as words (those with white space in them are split).
    Edit update(const QStringList& hypothesis);

    // Characters are compared by canonical equivalence, so a precomposed and a decomposed accent
    // are the same character.
    static Edit edit(const QString& from, const QString& to);
    // The same when the two texts are known to agree on their first `same` UTF-16 units: only
    // what follows the last word start before there is compared.
    static Edit edit(const QString& from, const QString& to, qsizetype same);

    const QString& typed() const { return typed_; }
    const QStringList& committed() const { return committed_; }
    // The running hashes of committed(), so a reader checks a long unchanged beginning at once.
    const WordHashes& committedHashes() const { return hashes_; }
    const QStringList& pending() const { return pending_; }
    const QStringList& previous() const { return previous_; }
    bool leadingSpace() const { return leadingSpace_; }

private:
    Edit updateWords(const QStringList& words);
    // The length of typed() up to the end of its first `words` committed words.
    qsizetype typedLength(qsizetype words) const;

    QString typed_;
    std::vector<qsizetype> wordEnds_; // where each committed word ends in typed_
    WordHashes hashes_;
    QStringList committed_;
    QStringList pending_;
    QStringList previous_;
    bool leadingSpace_ = false;
};

} // namespace korvel
