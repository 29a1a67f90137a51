#pragma once

#include <QString>
#include <QStringList>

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

    // Characters are compared by canonical equivalence, so a precomposed and a decomposed accent
    // are the same character.
    static Edit edit(const QString& from, const QString& to);

    const QString& typed() const { return typed_; }
    const QStringList& committed() const { return committed_; }
    const QStringList& pending() const { return pending_; }
    const QStringList& previous() const { return previous_; }
    bool leadingSpace() const { return leadingSpace_; }

private:
    QString typed_;
    QStringList committed_;
    QStringList pending_;
    QStringList previous_;
    bool leadingSpace_ = false;
};

} // namespace korvel
