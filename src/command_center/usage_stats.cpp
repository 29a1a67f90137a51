/*
 * Computes usage figures in one constructor pass over the history entries. Each entry's word count
 * feeds the totals and three tallies: per app, per local day and per hour. The derived figures are
 * then read from those tallies: median pace, minutes saved, sorted apps, busiest hour, the last 14
 * days and the streaks. Dates and hours are taken in the given zone, and now only fixes which day
 * is today.
 */
#include "command_center/usage_stats.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <vector>

namespace korvel {

namespace {

// Entries shorter than this say little about the speaking pace.
constexpr std::int64_t paceMinimumWords = 8;
constexpr double paceMinimumSeconds = 1.0;
constexpr int dailyDays = 14;

// With an even count the two middle values are averaged: {60, 90, 120, 150} gives 105. An empty
// list gives no median at all.
std::optional<double> median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2;
}

} // namespace

// Counts each change from white space (or the start) to a non-space character, so "  hi  there "
// gives 2, and an empty or all-blank text gives 0.
std::int64_t UsageStats::wordCount(const QString& text)
{
    std::int64_t count = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool space = c.isSpace();
        if (!space && !inWord)
            ++count;
        inWord = !space;
    }
    return count;
}

UsageStats::UsageStats(const QList<HistoryEntry>& entries, const QDateTime& now, const QTimeZone& zone)
{
    // With no entries every field keeps its default and daily stays empty; returning here also
    // avoids dividing by zero dictations below.
    if (entries.isEmpty())
        return;

    std::vector<double> paces;
    QHash<QString, std::int64_t> appTally;
    QHash<QDate, std::int64_t> dayTally;
    std::array<std::int64_t, 24> hourTally{};
    std::array<bool, 24> hourSeen{};
    std::int64_t live = 0;

    for (const HistoryEntry& entry : entries) {
        const std::int64_t count = wordCount(entry.text);
        words += count;
        longestDictation = std::max(longestDictation, count);
        // Words per minute: 120 words over 45 seconds gives 120 / 0.75 = 160.
        if (count >= paceMinimumWords && entry.duration > paceMinimumSeconds)
            paces.push_back(double(count) / (entry.duration / 60.0));
        appTally[entry.app] += count;
        // Each timestamp is converted to zone before its date and hour are taken, so an entry just
        // after local midnight lands on the local day.
        const QDateTime local = entry.date.toTimeZone(zone);
        dayTally[local.date()] += count;
        const int hour = local.time().hour();
        hourTally[hour] += count;
        hourSeen[hour] = true;
        if (entry.mode == QLatin1String(HistoryEntry::liveMode))
            ++live;
    }
    dictations = entries.size();
    liveShare = double(live) / double(dictations);

    pace = median(std::move(paces));
    if (pace) {
        // Minutes saved are words × (1/40 − 1/pace): 1200 words at a pace of 120 give 1200 ×
        // (0.025 − 0.00833) ≈ 20 minutes. A pace below 40 makes the value negative, and it is then
        // set to 0.
        const double saved = double(words) * (1.0 / typingWordsPerMinute - 1.0 / *pace);
        minutesSaved = saved > 0 ? saved : 0;
    }

    for (auto it = appTally.cbegin(); it != appTally.cend(); ++it) {
        // Applications whose entries held no words are left out of the list.
        if (it.value() >= 1)
            apps.append({it.key(), it.value()});
    }
    std::sort(apps.begin(), apps.end(), [](const AppWords& a, const AppWords& b) {
        return a.words != b.words ? a.words > b.words : a.app < b.app;
    });

    for (int hour = 0; hour < 24; ++hour) {
        // Strictly greater keeps the earliest of equally busy hours. hourSeen lets an hour whose
        // entries had zero words still win when no other hour has entries.
        if (hourSeen[hour] && (!busiestHour || hourTally[hour] > hourTally[*busiestHour]))
            busiestHour = hour;
    }

    const QDate today = now.toTimeZone(zone).date();
    // back runs from 13 down to 0, so daily is oldest first and ends with today; days without
    // entries get 0 words.
    for (int back = dailyDays - 1; back >= 0; --back) {
        const QDate day = today.addDays(-back);
        if (day.isValid())
            daily.append({day, dayTally.value(day, 0)});
    }

    QList<QDate> days = dayTally.keys();
    std::sort(days.begin(), days.end());
    std::int64_t run = 0;
    for (qsizetype i = 0; i < days.size(); ++i) {
        // A gap resets the run to 1. Days 1, 2, 3 and 5 give runs 1, 2, 3, 1 and a longest streak
        // of 3.
        run = (i > 0 && days[i - 1].addDays(1) == days[i]) ? run + 1 : 1;
        longestStreak = std::max(longestStreak, run);
    }

    // A streak still counts on the day after the last dictation.
    QDate day = dayTally.contains(today) ? today : today.addDays(-1);
    // Walks back one day at a time while each day has a key, and a day whose entries had no words
    // still has one. If neither today nor yesterday has entries, the streak stays 0.
    while (day.isValid() && dayTally.contains(day)) {
        ++streak;
        day = day.addDays(-1);
    }
}

} // namespace korvel
