#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace korvel {

// The text a rendering builds for its segment, with the voice commands' undo kept as the edits
// made since each snapshot (where, what was removed, how much was inserted) instead of as copies
// of the whole text: a snapshot costs nothing and an undo costs what it takes back, so a long
// dictation renders in time linear in its length. Positions are UTF-16 offsets.
class SegmentText {
public:
    const QString& str() const { return text_; }
    qsizetype size() const { return text_.size(); }
    bool isEmpty() const { return text_.isEmpty(); }

    void append(QStringView more);
    // Keeps the first `length` units.
    void truncate(qsizetype length);
    void replace(qsizetype from, qsizetype length, QStringView with);
    void clear() { truncate(0); }

    // Remembers the current text for a later undo().
    void snapshot();
    // Restores the text of the latest snapshot not yet undone; false (and no change) when there
    // is none.
    bool undo();

    // The lowest position any change since the last resetLowWater() touched (size() when none).
    qsizetype lowWater() const { return lowWater_; }
    void resetLowWater() { lowWater_ = text_.size(); }

private:
    struct Edit {
        qsizetype from = 0;
        QString removed;
        qsizetype inserted = 0;
    };
    bool recording() const { return !marks_.empty(); }
    // The last edit, when it was made after the latest snapshot and may grow.
    Edit* openEdit();
    void touched(qsizetype at) { lowWater_ = std::min(lowWater_, at); }

    QString text_;
    std::vector<Edit> journal_;
    std::vector<size_t> marks_; // journal sizes at each snapshot, oldest first
    qsizetype lowWater_ = 0;
};

} // namespace korvel
