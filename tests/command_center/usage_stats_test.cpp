/*
 * Checks UsageStats, the numbers the stats pane is built from, and two StatsPane formatting
 * helpers. Each entry is made at a New York wall-clock time and stored in UTC. Every UsageStats is
 * built from a list of entries, a 'now', and the time zone whose calendar decides days and hours.
 * The chosen days sit around the spring and autumn clock changes, so 23- and 25-hour days and a
 * repeated hour are covered.
 */
#include "app/history_entry.h"
#include "command_center/stats_pane.h"
#include "command_center/usage_stats.h"

#include <QTimeZone>

using namespace korvel;

namespace {

// The calendar zone passed to every UsageStats here and used by at() and nyTime().
const QTimeZone newYork("America/New_York");

// An entry at a New York wall-clock time.
HistoryEntry at(const QDate& day, int hour, int minute, QString text, double duration = 10,
                QString app = "Editor", QString mode = HistoryEntry::liveMode)
{
    HistoryEntry entry = HistoryEntry::make(std::move(app), std::move(mode), HistoryEntry::tapGesture, duration,
                                            std::move(text));
    // The wall-clock time is fixed in New York first, then converted to UTC as stored entries are.
    // For example, 23:30 there on the spring-forward day is already the next day in UTC.
    entry.date = QDateTime(day, QTime(hour, minute), newYork).toUTC();
    return entry;
}

QString words(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("w%1").arg(i);
    // Distinct tokens w0 … w(count−1) joined by single spaces, so the text has exactly count
    // words.
    return list.join(' ');
}

QDateTime nyTime(const QDate& day, int hour) { return QDateTime(day, QTime(hour, 0), newYork); }

const QDate march9(2026, 3, 9); // the day after clocks went forward in New York

} // namespace

TEST(UsageStats, NoEntriesGiveZeroesAndNothingElse)
{
    // With no entries at all, daily is empty. This differs from
    // OldEntriesStillFillFourteenEmptyDays, where one old entry yields fourteen empty days.
    const UsageStats stats({}, nyTime(march9, 12), newYork);
    EXPECT_EQ(stats.words, 0);
    EXPECT_EQ(stats.dictations, 0);
    EXPECT_FALSE(stats.pace);
    EXPECT_EQ(stats.minutesSaved, 0);
    EXPECT_EQ(stats.streak, 0);
    EXPECT_EQ(stats.longestStreak, 0);
    EXPECT_TRUE(stats.daily.isEmpty());
    EXPECT_TRUE(stats.apps.isEmpty());
    EXPECT_EQ(stats.liveShare, 0);
    EXPECT_FALSE(stats.busiestHour);
}

TEST(UsageStats, WordsAreRunsBetweenUnicodeWhiteSpace)
{
    for (const auto& [text, count] : std::vector<std::pair<QString, int>>{
             {"one  two\nthree", 3}, {"", 0}, {" \t\n ", 0}, {QString::fromUtf8("a\u00A0b\u2003c\u2028d"), 4},
             {"  lead trail  ", 2}, {QString::fromUtf8("naïve café"), 2}}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(UsageStats::wordCount(text), count);
    }
}

TEST(UsageStats, PaceIsTheMedianOfEntriesLongEnoughToJudge)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> entries; // words, seconds
        std::optional<double> pace;
    };
    // Each entry's pace is words ÷ minutes, so 8 words over 4 s is 120 wpm. In the second case, 7
    // words is too few and 50 words in 1 s is too short, so there is no pace. The paces 90, 100,
    // 110 and 200 are an even count and give (100 + 110) ÷ 2 = 105.
    const std::vector<Case> cases{
        {"8 words over 4 s", {{8, 4.0}}, 120.0},
        {"7 words or 1 s do not count", {{7, 60.0}, {50, 1.0}}, std::nullopt},
        {"even count: mean of the middle two", {{90, 60}, {200, 60}, {100, 60}, {110, 60}}, 105.0},
        {"two paces", {{100, 60}, {140, 60}}, 120.0},
        {"odd count: the middle", {{10, 60}, {300, 60}, {20, 60}}, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<HistoryEntry> entries;
        for (const auto& [count, seconds] : c.entries)
            entries << at(march9, 9, 0, words(count), seconds);
        const UsageStats stats(entries, nyTime(march9, 12), newYork);
        ASSERT_EQ(stats.pace.has_value(), c.pace.has_value());
        if (c.pace) {
            EXPECT_NEAR(*stats.pace, *c.pace, 1e-9);
        }
    }
}

TEST(UsageStats, TimeSavedCountsAllWordsAndIsNeverNegative)
{
    // 1,200 words at a median of 120 wpm; the 5-word entry has no pace but its words count.
    QList<HistoryEntry> entries{at(march9, 9, 0, words(600), 300), at(march9, 9, 5, words(595), 297.5),
                                at(march9, 9, 10, words(5), 2)};
    // Both long entries run at 120 wpm, so the median pace is 120. The saving is 1,200 words at 40
    // wpm (30 min) minus 1,200 words at 120 wpm (10 min), which is 20 minutes.
    EXPECT_NEAR(UsageStats(entries, nyTime(march9, 12), newYork).minutesSaved, 20, 1e-9);

    const UsageStats slow({at(march9, 9, 0, words(40), 60), at(march9, 9, 0, words(20), 60)}, nyTime(march9, 12),
                          newYork);
    // Paces of 40 and 20 give a median of 30, slower than the 40 wpm typing baseline, so the
    // negative saving is clamped to 0.
    EXPECT_EQ(slow.minutesSaved, 0);

    const UsageStats short5({at(march9, 9, 0, words(5), 3), at(march9.addDays(-1), 9, 0, words(5), 3)},
                            nyTime(march9, 12), newYork);
    EXPECT_FALSE(short5.pace);
    // With no pace there is nothing to compare against, so no time is saved. Both 5-word entries
    // still count toward the words, a two-day streak and one app.
    EXPECT_EQ(short5.minutesSaved, 0);
    EXPECT_EQ(short5.words, 10);
    EXPECT_EQ(short5.streak, 2);
    EXPECT_EQ(short5.apps.size(), 1);
}

TEST(UsageStats, StreaksCountCalendarDaysAcrossAClockChange)
{
    // Clocks went forward at 2:00 on March 8 and back at 2:00 on November 1, 2026 in New York.
    struct Case {
        const char* name;
        QList<QDate> days;
        QDate today;
        int hour; // of "now"
        std::int64_t streak, longest;
    };
    const QDate march8(2026, 3, 8);
    const QDate november1(2026, 11, 1);
    // Each entry is at 23:30 local time. A streak that ends yesterday still counts, and a gap
    // before yesterday gives a current streak of 0 but keeps the longest. In the short-day case
    // now is 00:00, before the 23:30 entry, yet that entry still counts for today's calendar day.
    // Two entries on one day make a streak of 1.
    const std::vector<Case> cases{
        {"today, yesterday, three days ago", {march9, march9.addDays(-1), march9.addDays(-3)}, march9, 20, 2, 2},
        {"yesterday and the day before", {march9.addDays(-1), march9.addDays(-2)}, march9, 20, 2, 2},
        {"last two days ago", {march9.addDays(-2), march9.addDays(-3), march9.addDays(-4)}, march9, 20, 0, 3},
        {"through the short day", {march8.addDays(-1), march8, march9}, march9, 0, 3, 3},
        {"through the long day", {november1.addDays(-1), november1, november1.addDays(1)}, november1.addDays(1), 23, 3, 3},
        {"one day twice", {march9, march9}, march9, 12, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<HistoryEntry> entries;
        for (const QDate& day : c.days)
            entries << at(day, 23, 30, "hello there");
        const UsageStats stats(entries, nyTime(c.today, c.hour), newYork);
        EXPECT_EQ(stats.streak, c.streak);
        EXPECT_EQ(stats.longestStreak, c.longest);
    }
}

TEST(UsageStats, DaysAndHoursAreThoseOfTheCalendarsZone)
{
    // 23:30 on March 8 in New York is already March 9 in UTC.
    const QList<HistoryEntry> entries{at(QDate(2026, 3, 8), 23, 30, "late night words"),
                                      at(QDate(2026, 3, 8), 3, 30, "just after the jump"),
                                      at(QDate(2026, 1, 1), 10, 0, "long ago")};
    // now is 01:00 on march9, so the 14-day window ends on march9 and starts 13 days earlier. The
    // January entry falls outside it.
    const UsageStats stats(entries, nyTime(march9, 1), newYork);
    ASSERT_EQ(stats.daily.size(), 14);
    EXPECT_EQ(stats.daily.last().day, march9);
    EXPECT_EQ(stats.daily.first().day, march9.addDays(-13));
    EXPECT_EQ(stats.daily.last().words, 0);
    // The 23:30 entry counts on its local day although UTC puts it on the next. Its 3 words plus 4
    // from the 3:30 entry make 7, and the last day has none.
    EXPECT_EQ(stats.daily[12].words, 7); // both March 8 entries
    for (int i = 1; i < stats.daily.size(); ++i)
        EXPECT_EQ(stats.daily[i - 1].day.addDays(1), stats.daily[i].day);
    EXPECT_EQ(stats.busiestHour, 3);
    // The latest entry falls on yesterday's date, so the streak is 1.
    EXPECT_EQ(stats.streak, 1);

    // Both 1:30s of the repeated hour are hour 1: 05:30 UTC is 1:30 EDT, 06:30 UTC 1:30 EST.
    const QDateTime firstOne(QDate(2026, 11, 1), QTime(5, 30), QTimeZone::utc());
    HistoryEntry a = at(QDate(2026, 11, 1), 9, 0, "one two");
    HistoryEntry b = at(QDate(2026, 11, 1), 9, 0, "three four");
    a.date = firstOne;
    // This is an hour later in UTC, but the clocks have gone back, so it also reads 1:30 locally.
    // Hour 1 then holds two entries against one at hour 12.
    b.date = firstOne.addSecs(3600);
    const HistoryEntry c = at(QDate(2026, 11, 1), 12, 0, "a b c");
    EXPECT_EQ(UsageStats({a, b, c}, nyTime(QDate(2026, 11, 1), 20), newYork).busiestHour, 1);
}

TEST(UsageStats, OldEntriesStillFillFourteenEmptyDays)
{
    // The only entry is more than a year old, yet the daily list still has 14 days, all with 0
    // words.
    const UsageStats stats({at(QDate(2025, 1, 1), 9, 0, "old words")}, nyTime(march9, 12), newYork);
    ASSERT_EQ(stats.daily.size(), 14);
    for (const UsageStats::DayWords& day : stats.daily)
        EXPECT_EQ(day.words, 0);
}

TEST(UsageStats, ApplicationsLiveShareAndLongestDictation)
{
    // Words total 3 + 5 + 0 + 1 + 2 + 0 + 3 + 1 = 15, and the longest is 5. The mode 'live' in
    // lower case does not match liveMode, so 4 of the 8 entries count as live.
    const QList<HistoryEntry> entries{
        at(march9, 9, 0, "a b c", 5, "Mail", HistoryEntry::liveMode),
        at(march9, 9, 1, "a b c d e", 5, "Editor", HistoryEntry::onReleaseMode),
        at(march9, 9, 2, "", 5, "Silent", HistoryEntry::liveMode),
        at(march9, 9, 3, "a", 5, "mail", HistoryEntry::commandMode),
        at(march9, 9, 4, "a b", 5, "Mail", "live"),
        at(march9, 9, 5, "   ", 5, "Silent", HistoryEntry::onReleaseMode),
        at(march9, 9, 6, "x y z", 5, "Terminal", HistoryEntry::liveMode),
        at(march9, 9, 7, "q", 5, "Editor", HistoryEntry::liveMode),
    };
    const UsageStats stats(entries, nyTime(march9, 12), newYork);
    EXPECT_EQ(stats.dictations, 8);
    EXPECT_EQ(stats.words, 15);
    EXPECT_EQ(stats.longestDictation, 5);
    EXPECT_DOUBLE_EQ(stats.liveShare, 4.0 / 8.0);
    // "Silent" has only empty texts; "mail" is not "Mail"; equal counts by name.
    const QList<UsageStats::AppWords> apps{{"Editor", 6}, {"Mail", 5}, {"Terminal", 3}, {"mail", 1}};
    EXPECT_EQ(stats.apps, apps);
}

TEST(StatsFormatting, DurationRoundsHalvesUp)
{
    // Minutes round to the nearest whole minute with halves up before splitting into hours. So
    // 59.5 becomes 60 and reads '1 h 0 min', while anything below 60 shows only minutes.
    for (const auto& [minutes, text] : std::vector<std::pair<double, const char*>>{
             {0, "0 min"}, {0.49, "0 min"}, {0.5, "1 min"}, {59.4, "59 min"}, {59.5, "1 h 0 min"},
             {125, "2 h 5 min"}, {1440, "24 h 0 min"}}) {
        EXPECT_EQ(StatsPane::duration(minutes), text) << minutes;
    }
}

TEST(StatsFormatting, HourLabelFollowsTheLocalesClock)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale germany(QLocale::German, QLocale::Germany);
    const QTimeZone berlin("Europe/Berlin");
    const QDate day(2026, 6, 1);
    // Each label spans the hour and the next one in the locale's own time format, joined by an en
    // dash. The 24-hour German clock gives two-digit hours.
    EXPECT_EQ(StatsPane::hourLabel(23, us, newYork, day), QString::fromUtf8("11 PM–12 AM"));
    EXPECT_EQ(StatsPane::hourLabel(0, us, newYork, day), QString::fromUtf8("12 AM–1 AM"));
    EXPECT_EQ(StatsPane::hourLabel(9, germany, berlin, day), QString::fromUtf8("09–10"));
    // 2:00 does not exist on the day clocks go forward: the hour starts at 3:00.
    EXPECT_EQ(StatsPane::hourLabel(2, us, newYork, QDate(2026, 3, 8)), QString::fromUtf8("3 AM–4 AM"));
}
