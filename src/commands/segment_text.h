#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace korvel {

// The text a rendering builds for its segment, with the voice commands' undo kept as the edits
// made since each snapshot (where, what was removed, how much was inserted) instead of as copies
// of the whole text: a snapshot costs nothing and an undo costs what it takes back, so a long
// dictation renders in time linear in its length. Positions are UTF-16 offsets.
//
// A rendering that only tries words on a kept text (the live loop's next pass) borrows it with a
// change log instead of copying it: every change after startLog() can be taken back to any
// earlier point of the log, at the cost of what changed, however long the text is.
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

    // A place in the change log, with the low water at that moment.
    struct LogPoint {
        size_t entries = 0;
        qsizetype lowWater = 0;
    };
    // Starts (or restarts, empty) the change log.
    void startLog();
    LogPoint logPoint() const { return {log_.size(), lowWater_}; }
    // Takes back every change made after `point`, text, undo state and low water alike.
    void rollBack(LogPoint point);
    // Ends the log, keeping the changes.
    void stopLog();

private:
    struct Edit {
        qsizetype from = 0;
        QString removed;
        qsizetype inserted = 0;
    };
    // How to take back one change.
    struct Inverse {
        enum class Kind { text, journalPushed, journalPopped, journalBackChanged, journalCleared, markPushed, markPopped };
        Kind kind = Kind::text;
        Edit edit; // text: replace `inserted` units at `from` by `removed`; popped/changed: the old edit
        std::vector<Edit> journal;
        size_t mark = 0;
    };

    bool recording() const { return !marks_.empty(); }
    // The last edit, when it was made after the latest snapshot and may grow.
    Edit* openEdit();
    void touched(qsizetype at) { lowWater_ = std::min(lowWater_, at); }

    // The primitive changes, each logged while the log runs.
    void changeText(qsizetype from, qsizetype length, QStringView with);
    void pushEdit(Edit edit);
    void popEdit();
    Edit& changeLastEdit();
    void pushMark(size_t mark);
    size_t popMark();
    void clearJournal();

    QString text_;
    std::vector<Edit> journal_;
    std::vector<size_t> marks_; // journal sizes at each snapshot, oldest first
    qsizetype lowWater_ = 0;
    bool logging_ = false;
    std::vector<Inverse> log_;
};

} // namespace korvel
