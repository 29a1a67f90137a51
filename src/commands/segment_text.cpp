/*
 * Holds the segment text with an undo journal of edits and a stack of marks, each the journal size
 * at a snapshot. append, truncate and replace record an Edit only while a mark exists, then change
 * the text; undo replays edits backward down to the latest mark. Every change to text_, journal_
 * or marks_ goes through the primitive helpers, which, while logging_, push an Inverse to log_
 * that rollBack pops back to a LogPoint. lowWater_ tracks the lowest position touched.
 */
#include "commands/segment_text.h"

namespace korvel {

// Reads marks_.back(), so it needs at least one mark; the callers reach it only inside
// recording().
SegmentText::Edit* SegmentText::openEdit()
{
    if (journal_.empty() || journal_.size() <= marks_.back())
        return nullptr;
    return &journal_.back();
}

void SegmentText::changeText(qsizetype from, qsizetype length, QStringView with)
{
    // Logs the inverse before changing: at `from`, `with.size()` units will stand where `removed`
    // was.
    if (logging_)
        log_.push_back({Inverse::Kind::text, {from, text_.mid(from, length), with.size()}, {}, 0});
    if (length == 0 && from == text_.size())
        text_.append(with);
    else if (with.isEmpty() && from + length == text_.size())
        text_.truncate(from);
    else
        text_.replace(from, length, with.toString());
}

void SegmentText::pushEdit(Edit edit)
{
    journal_.push_back(std::move(edit));
    if (logging_)
        log_.push_back({Inverse::Kind::journalPushed, {}, {}, 0});
}

void SegmentText::popEdit()
{
    // The edit is moved into the log before the pop, so rollBack can push it back.
    if (logging_)
        log_.push_back({Inverse::Kind::journalPopped, std::move(journal_.back()), {}, 0});
    journal_.pop_back();
}

SegmentText::Edit& SegmentText::changeLastEdit()
{
    // A copy of the edit as it was is logged, because the caller changes it through the returned
    // reference.
    if (logging_)
        log_.push_back({Inverse::Kind::journalBackChanged, journal_.back(), {}, 0});
    return journal_.back();
}

void SegmentText::pushMark(size_t mark)
{
    marks_.push_back(mark);
    if (logging_)
        log_.push_back({Inverse::Kind::markPushed, {}, {}, 0});
}

size_t SegmentText::popMark()
{
    const size_t mark = marks_.back();
    marks_.pop_back();
    if (logging_)
        log_.push_back({Inverse::Kind::markPopped, {}, {}, mark});
    return mark;
}

void SegmentText::clearJournal()
{
    if (logging_)
        log_.push_back({Inverse::Kind::journalCleared, {}, std::move(journal_), 0});
    journal_.clear();
}

// Growth at the end extends the open edit. For example, text "x", a snapshot, then append " hi"
// records {1, "", 3}; a following append " yo" finds 1 + 3 == 4 == size() and makes it {1, "", 6}.
void SegmentText::append(QStringView more)
{
    if (more.isEmpty())
        return;
    touched(text_.size());
    if (recording()) {
        // Consecutive growth at the end is one edit.
        Edit* last = openEdit();
        if (last && last->from + last->inserted == text_.size())
            changeLastEdit().inserted += more.size();
        else
            pushEdit({text_.size(), QString(), more.size()});
    }
    changeText(text_.size(), 0, more);
}

// Example: open edit {10, "", 6} on a text of 16. truncate(13) cuts 3 of its own units, leaving
// inserted 3 and no new edit. truncate(8) instead takes its 6 units, pops the now empty edit, and
// records {8, the 2 older units, 0}.
void SegmentText::truncate(qsizetype length)
{
    if (length >= text_.size())
        return;
    touched(length);
    if (recording()) {
        qsizetype cut = text_.size() - length;
        // Taking back what the open edit appended needs no record of its own.
        Edit* last = openEdit();
        if (last && last->from + last->inserted == text_.size()) {
            const qsizetype own = std::min(cut, last->inserted);
            Edit& changed = changeLastEdit();
            changed.inserted -= own;
            cut -= own;
            if (changed.inserted == 0 && changed.removed.isEmpty())
                popEdit();
        }
        if (cut > 0)
            pushEdit({length, text_.mid(length, cut), 0});
    }
    changeText(length, text_.size() - length, {});
}

void SegmentText::replace(qsizetype from, qsizetype length, QStringView with)
{
    touched(from);
    if (recording())
        pushEdit({from, text_.mid(from, length), with.size()});
    changeText(from, length, with);
}

void SegmentText::snapshot()
{
    // With no marks left, the remaining journal entries have no snapshot to return to, so they are
    // dropped and the new mark starts at 0.
    if (marks_.empty() && !journal_.empty())
        clearJournal();
    pushMark(journal_.size());
}

bool SegmentText::undo()
{
    if (marks_.empty())
        return false;
    const size_t mark = popMark();
    // Edits are reversed newest first, so each one's offsets still match the text as it stood
    // right after it.
    while (journal_.size() > mark) {
        const Edit& edit = journal_.back();
        touched(edit.from);
        changeText(edit.from, edit.inserted, edit.removed);
        popEdit();
    }
    return true;
}

void SegmentText::startLog()
{
    // Earlier LogPoints refer to the discarded entries and must not be passed to rollBack
    // afterwards.
    log_.clear();
    logging_ = true;
}

void SegmentText::stopLog()
{
    log_.clear();
    logging_ = false;
}

void SegmentText::rollBack(LogPoint point)
{
    // Inverses are applied newest first, each on the state right after its own change. lowWater_
    // is not logged, so it is restored from the point.
    while (log_.size() > point.entries) {
        Inverse& inverse = log_.back();
        switch (inverse.kind) {
        case Inverse::Kind::text: {
            const Edit& e = inverse.edit;
            if (e.inserted == 0 && e.from == text_.size())
                text_.append(e.removed);
            else
                text_.replace(e.from, e.inserted, e.removed);
            break;
        }
        case Inverse::Kind::journalPushed: journal_.pop_back(); break;
        case Inverse::Kind::journalPopped: journal_.push_back(std::move(inverse.edit)); break;
        case Inverse::Kind::journalBackChanged: journal_.back() = std::move(inverse.edit); break;
        case Inverse::Kind::journalCleared: journal_ = std::move(inverse.journal); break;
        case Inverse::Kind::markPushed: marks_.pop_back(); break;
        case Inverse::Kind::markPopped: marks_.push_back(inverse.mark); break;
        }
        log_.pop_back();
    }
    lowWater_ = point.lowWater;
}

} // namespace korvel
