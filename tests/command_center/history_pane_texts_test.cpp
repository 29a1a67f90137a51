// The History pane's texts: durations, word counts, mode lines and dates.
#include "command_center/history_pane_texts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvel {
namespace {

// Seconds round to the nearest whole second, with a half rounding up. So 0.5 shows as 0:01, and
// 59.6 becomes 60, shown as 1:00. An hour shows as 60:00 rather than moving into hours, and
// negative and NaN inputs show 0:00.
TEST(HistoryTexts, DurationsRoundToWholeSeconds)
{
    const std::pair<double, const char*> cases[] = {
        {0.0, "0:00"}, {0.4, "0:00"}, {0.5, "0:01"}, {59.4, "0:59"},  {59.6, "1:00"},
        {125.0, "2:05"}, {125.4, "2:05"}, {3600.0, "60:00"}, {-3.0, "0:00"}, {std::nan(""), "0:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(HistoryTexts::duration(seconds), QString(text)) << seconds;
}

// Only spaces split words, and a run of spaces counts as one gap. So "one  two\nthree" is "one"
// and "two\nthree", and " a b\tc " keeps "b\tc" as a single word.
TEST(HistoryTexts, WordsAreSplitAtSpacesOnly)
{
    const std::pair<const char*, int> cases[] = {
        {"", 0}, {"   ", 0}, {"one", 1}, {"one  two\nthree", 2}, {" a b\tc ", 2}, {"don't re-run", 2},
    };
    for (const auto& [text, count] : cases)
        EXPECT_EQ(HistoryTexts::wordCount(QString::fromUtf8(text)), count) << text;
}

TEST(HistoryTexts, RelativeDatesNameTheNearOnesAndCountTheRest)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), Qt::LocalTime);
    struct Case {
        QDateTime date;
        const char* text;
    };
    // The case at 23:00 on the previous day is 13 hours back and is counted in hours. Only the
    // case exactly one day back reads as yesterday. Future dates use "in" or tomorrow.
    const Case cases[] = {
        {now, "now"},
        {now.addSecs(-1), "1 second ago"},
        {now.addSecs(-59), "59 seconds ago"},
        {now.addSecs(-60), "1 minute ago"},
        {now.addSecs(-7200), "2 hours ago"},
        {now.addDays(-1), "yesterday"},
        {QDateTime(QDate(2026, 3, 9), QTime(23, 0), Qt::LocalTime), "13 hours ago"},
        {now.addDays(-3), "3 days ago"},
        {now.addDays(-7), "last week"},
        {now.addDays(-20), "2 weeks ago"},
        {now.addMonths(-1), "last month"},
        {now.addMonths(-5), "5 months ago"},
        {now.addYears(-1), "last year"},
        {now.addYears(-3), "3 years ago"},
        {now.addSecs(300), "in 5 minutes"},
        {now.addDays(1), "tomorrow"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryTexts::relativeDate(c.date.toUTC(), now.toUTC()), QString(c.text)) << c.text;
}

TEST(HistoryTexts, TheMediumDateAndTheModeLine)
{
    // The input is converted to UTC, yet the expected text shows the local 13:05, so mediumDate
    // prints local time.
    const QDateTime date = QDateTime(QDate(2026, 12, 15), QTime(13, 5), Qt::LocalTime).toUTC();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(HistoryTexts::mediumDate(date, english),
              "Dec 15, 2026 at " + english.toString(QTime(13, 5), QLocale::ShortFormat));
    // A locale whose short time keeps the seconds loses them here.
    EXPECT_EQ(HistoryTexts::mediumDate(date, QLocale::c()), QString("Dec 15, 2026 at 13:05"));
    HistoryEntry entry;
    // The mode line is the mode's title with the gesture in parentheses, except for recovered
    // entries, whose line leaves the gesture out.
    entry.mode = HistoryEntry::onReleaseMode;
    entry.gesture = HistoryEntry::holdGesture;
    EXPECT_EQ(HistoryTexts::modeLine(entry), QString("On release (hold)"));
    // How a recording found after a crash was made is not known: the line says where it came from.
    entry.mode = HistoryEntry::recoveredMode;
    entry.gesture = HistoryEntry::menuGesture;
    EXPECT_EQ(HistoryTexts::modeLine(entry), QString("Recovered after a crash"));
}

} // namespace
} // namespace korvel
