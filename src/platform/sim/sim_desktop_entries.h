/*
 * A list of installed applications that a test sets and the code reads back, with a count of how
 * many times it was read.
 */
#pragma once

#include "platform/desktop_entries.h"

#include <QList>

namespace korvel {

// Installed applications that a test lists.
class SimDesktopEntries final : public DesktopEntries {
public:
    void set(QList<DesktopEntry> entries) { entries_ = std::move(entries); }
    QList<DesktopEntry> applications() override { ++reads_; return entries_; }
    int reads() const { return reads_; }

private:
    QList<DesktopEntry> entries_;
    int reads_ = 0;
};

} // namespace korvel
