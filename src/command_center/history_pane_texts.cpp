/*
 * Turns stored history values into the short texts the History pane shows: durations, word counts,
 * mode lines and dates relative to now or in full.
 */
#include "command_center/history_pane_texts.h"

#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace korvel::HistoryTexts {

QString duration(double seconds)
{
    // Non-finite and negative seconds read as 0:00. Minutes are not capped at 59, so 3725 s reads
    // 62:05.
    const long long whole = std::isfinite(seconds) ? std::llround(std::max(seconds, 0.0)) : 0;
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

int wordCount(const QString& text)
{
    return int(text.split(QChar(u' '), Qt::SkipEmptyParts).size());
}

QString modeLine(const HistoryEntry& entry)
{
    // A recovered entry shows a fixed line in place of its mode and gesture.
    if (entry.mode == QLatin1String(HistoryEntry::recoveredMode))
        return QStringLiteral("Recovered after a crash");
    return entry.mode + QStringLiteral(" (") + entry.gesture.toLower() + QStringLiteral(")");
}

namespace {

// The unit takes an "s" unless the count is exactly 1, so 0 reads "0 seconds".
QString counted(long long count, const char* unit, bool past)
{
    const QString amount =
        QString::number(count) + QChar(u' ') + QString::fromLatin1(unit) + (count == 1 ? QString() : QStringLiteral("s"));
    return past ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
}

// A calendar unit: one of them is named ("yesterday", "last week", "next month"), more are counted.
QString named(long long count, const char* unit, bool past, const char* lastOne, const char* nextOne)
{
    if (count == 1)
        return QString::fromLatin1(past ? lastOne : nextOne);
    return counted(count, unit, past);
}

} // namespace

QString relativeDate(const QDateTime& date, const QDateTime& now)
{
    // secsTo is positive when date is before now, so zero and positive spans count as the past.
    const long long seconds = date.secsTo(now);
    const bool past = seconds >= 0;
    const long long span = past ? seconds : -seconds;
    if (span < 1)
        return QStringLiteral("now");
    if (span < 60)
        return counted(span, "second", past);
    if (span < 3600)
        return counted(span / 60, "minute", past);
    if (span < 86400)
        return counted(span / 3600, "hour", past);
    // Days and longer count calendar days in the local time zone, so "yesterday" is the day before.
    const QDate day = date.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    // Kept at least 1, so a span of a day or more never reads as 0 days, even when both times fall
    // on the same local date.
    const long long days = std::max<long long>(std::llabs(day.daysTo(today)), 1);
    const QDate from = past ? day : today;
    const QDate to = past ? today : day;
    // Counts whole months from the earlier date to the later one, minus one when the later day of
    // the month has not reached the earlier one. Jan 31 to Feb 28 gives 0 months, so it falls
    // through to days: 28 / 7 reads "4 weeks ago".
    const long long months =
        (to.year() - from.year()) * 12LL + (to.month() - from.month()) - (to.day() < from.day() ? 1 : 0);
    if (months >= 12)
        return named(months / 12, "year", past, "last year", "next year");
    if (months >= 1)
        return named(months, "month", past, "last month", "next month");
    if (days >= 7)
        return named(days / 7, "week", past, "last week", "next week");
    return named(days, "day", past, "yesterday", "tomorrow");
}

QString mediumDate(const QDateTime& date, const QLocale& locale)
{
    const QDateTime local = date.toLocalTime();
    // Some locales (C among them) keep seconds in their short time; the shortened time has none.
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // Removes the seconds field together with its separator, so "HH:mm:ss" becomes "HH:mm".
    time.remove(QRegularExpression(QStringLiteral("[:.]s+")));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
           locale.toString(local.time(), time);
}

} // namespace korvel::HistoryTexts
