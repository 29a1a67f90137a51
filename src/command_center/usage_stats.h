#pragma once

#include "app/history_entry.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace korvel {

// The figures of the Stats pane, worked out in one pass over the history. Days and hours are
// those of `zone`. Keeps nothing and reads no file.
struct UsageStats {
    struct DayWords {
        QDate day;
        std::int64_t words = 0;
        bool operator==(const DayWords&) const = default;
    };
    struct AppWords {
        QString app;
        std::int64_t words = 0;
        bool operator==(const AppWords&) const = default;
    };

    // Typing speed the time saved is measured against, in words per minute.
    static constexpr int typingWordsPerMinute = 40;

    std::int64_t words = 0;
    std::int64_t dictations = 0;
    std::optional<double> pace; // median words per minute of the entries long enough to judge
    double minutesSaved = 0;    // never negative
    std::int64_t streak = 0;
    std::int64_t longestStreak = 0;
    QList<DayWords> daily; // the last 14 days, oldest first; empty without entries
    QList<AppWords> apps;  // applications with words, most first (equal counts by name)
    double liveShare = 0;
    std::int64_t longestDictation = 0;
    std::optional<int> busiestHour; // 0...23; the earliest of equally busy hours

    UsageStats(const QList<HistoryEntry>& entries, const QDateTime& now,
               const QTimeZone& zone = QTimeZone::systemTimeZone());

    // Pieces of the text between Unicode white space.
    static std::int64_t wordCount(const QString& text);
};

} // namespace korvel
