#include "commands/segment_text.h"

namespace korvel {

SegmentText::Edit* SegmentText::openEdit()
{
    if (journal_.empty() || journal_.size() <= marks_.back())
        return nullptr;
    return &journal_.back();
}

void SegmentText::append(QStringView more)
{
    if (more.isEmpty())
        return;
    touched(text_.size());
    if (recording()) {
        // Consecutive growth at the end is one edit.
        Edit* last = openEdit();
        if (last && last->from + last->inserted == text_.size())
            last->inserted += more.size();
        else
            journal_.push_back({text_.size(), QString(), more.size()});
    }
    text_.append(more);
}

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
            last->inserted -= own;
            cut -= own;
            if (last->inserted == 0 && last->removed.isEmpty())
                journal_.pop_back();
        }
        if (cut > 0)
            journal_.push_back({length, text_.mid(length, cut), 0});
    }
    text_.truncate(length);
}

void SegmentText::replace(qsizetype from, qsizetype length, QStringView with)
{
    touched(from);
    if (recording())
        journal_.push_back({from, text_.mid(from, length), with.size()});
    text_.replace(from, length, with.toString());
}

void SegmentText::snapshot()
{
    if (marks_.empty())
        journal_.clear();
    marks_.push_back(journal_.size());
}

bool SegmentText::undo()
{
    if (marks_.empty())
        return false;
    const size_t mark = marks_.back();
    marks_.pop_back();
    while (journal_.size() > mark) {
        const Edit& edit = journal_.back();
        touched(edit.from);
        text_.replace(edit.from, edit.inserted, edit.removed);
        journal_.pop_back();
    }
    return true;
}

} // namespace korvel
