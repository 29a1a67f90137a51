#pragma once

#include "app/history_entry.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace korvel::HistoryTexts {

// Whole seconds, rounded to the nearest, as "m:ss": 0.4 s reads 0:00, 59.6 s 1:00, 125 s 2:05.
QString duration(double seconds);
// Words split at the space character only, empty pieces dropped (a tab or line break joins).
int wordCount(const QString& text);
// The entry's mode with its gesture lower-cased: "Live (tap)", "Command (hold)".
QString modeLine(const HistoryEntry& entry);
// How long ago, in words: "now", "5 minutes ago", "yesterday", "last week", "in 2 hours".
QString relativeDate(const QDateTime& date, const QDateTime& now);
// The abbreviated date and short time in the local time zone: "Dec 15, 2026 at 1:05 PM".
QString mediumDate(const QDateTime& date, const QLocale& locale = QLocale());

} // namespace korvel::HistoryTexts
