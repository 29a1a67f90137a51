/*
 * Draws a bar chart of words per day from a fixed list of UsageStats::DayWords given at
 * construction. paintEvent picks a step with scaleStep and rounds the largest day up to a whole
 * number of steps. It draws the scale lines with their values on the right, then one rounded bar
 * per day and a date label under every second day, ending with the last. dayLabel also builds the
 * accessible description.
 */
#include "command_center/stats_daily_chart.h"

#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace korvel {

StatsDailyChart::StatsDailyChart(QList<UsageStats::DayWords> days, QWidget* parent)
    : QWidget(parent), days_(std::move(days))
{
    setFixedHeight(160);
    setMinimumWidth(200);
    setAccessibleName(QStringLiteral("Words per day"));
    QStringList description;
    // Gives one entry per day in list order, such as "Day Dec 15: Words 120".
    for (const UsageStats::DayWords& day : days_)
        description << QStringLiteral("Day %1: Words %2").arg(dayLabel(day.day)).arg(day.words);
    setAccessibleDescription(description.join(QStringLiteral("; ")));
}

QString StatsDailyChart::dayLabel(const QDate& day, const QLocale& locale)
{
    const QString order = locale.dateFormat(QLocale::ShortFormat);
    // If the short format has no 'd', indexOf gives -1 and the day goes first. Example: "M/d/yy"
    // has M at 0 and d at 2, giving "MMM d".
    const bool dayFirst = order.indexOf(u'd') < order.indexOf(u'M');
    return locale.toString(day, dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d"));
}

std::int64_t StatsDailyChart::scaleStep(std::int64_t largest)
{
    std::int64_t power = 1;
    while (true) {
        // Tries 1, 2, 5, 10, 20, 50 and so on, returning the first step of which four reach
        // largest. Example: 37 passes 5 (20 < 37) and gets 10.
        for (const std::int64_t factor : {1, 2, 5}) {
            const std::int64_t step = factor * power;
            if (step * 4 >= largest)
                return step;
        }
        power *= 10;
    }
}

void StatsDailyChart::paintEvent(QPaintEvent*)
{
    const CenterPalette& palette = CenterPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = CenterFonts::caption();
    painter.setFont(font);
    const QFontMetricsF metrics(font);

    std::int64_t largest = 0;
    for (const UsageStats::DayWords& day : days_)
        largest = std::max(largest, day.words);
    // At least 1 is passed, so a chart where every day is zero still gets step 1.
    const std::int64_t step = scaleStep(std::max<std::int64_t>(largest, 1));
    // Rounds largest up to a multiple of step: 37 with step 10 gives top 40, drawn as lines at 0,
    // 10, 20, 30 and 40.
    const std::int64_t top = std::max<std::int64_t>(step, ((largest + step - 1) / step) * step);

    const QLocale locale;
    const double scaleWidth = metrics.horizontalAdvance(locale.toString(qlonglong(top))) + 8;
    // Leaves 6 pixels above, a text line and margins below for the dates, and scaleWidth on the
    // right for the values.
    const QRectF plot(0, 6, width() - scaleWidth, height() - 6 - metrics.height() - 6);

    // The word scale.
    painter.setPen(QPen(palette.separator, 1));
    for (std::int64_t value = 0; value <= top; value += step) {
        const double y = plot.bottom() - plot.height() * double(value) / double(top);
        painter.setPen(QPen(palette.separator, 1, value == 0 ? Qt::SolidLine : Qt::DashLine));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(palette.secondaryText);
        painter.drawText(QRectF(plot.right() + 6, y - metrics.height() / 2, scaleWidth, metrics.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, locale.toString(qlonglong(value)));
    }

    if (days_.isEmpty())
        return;
    const double slot = plot.width() / double(days_.size());
    // Bars take 62% of their slot but never less than 2 pixels.
    const double barWidth = std::max(2.0, slot * 0.62);
    for (qsizetype i = 0; i < days_.size(); ++i) {
        const double centre = plot.left() + slot * (double(i) + 0.5);
        const double barHeight = plot.height() * double(days_[i].words) / double(top);
        if (barHeight > 0) {
            QPainterPath bar;
            const QRectF box(centre - barWidth / 2, plot.bottom() - barHeight, barWidth, barHeight);
            // Capped at half the shorter side, so a short bar still gets a valid rounded shape.
            const double radius = std::min(3.0, std::min(box.width(), box.height()) / 2);
            bar.addRoundedRect(box, radius, radius);
            painter.fillPath(bar, palette.accent);
        }
        // Every second day is named, ending with today.
        if ((days_.size() - 1 - i) % 2 == 0) {
            painter.setPen(palette.secondaryText);
            const QString text = dayLabel(days_[i].day, locale);
            const double textWidth = metrics.horizontalAdvance(text);
            // Keeps a label from running past either edge of the plot near the first and last
            // days.
            const double left = std::clamp(centre - textWidth / 2, 0.0, plot.right() - textWidth);
            painter.drawText(QRectF(left, plot.bottom() + 4, textWidth + 1, metrics.height()),
                             Qt::AlignLeft | Qt::AlignTop, text);
        }
    }
}

} // namespace korvel
