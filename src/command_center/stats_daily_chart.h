#pragma once

#include "command_center/usage_stats.h"

#include <QWidget>

namespace korvel {

// Words per day as bars in the accent colour, the days along the bottom (every second one named),
// the words up the right side.
class StatsDailyChart : public QWidget {
    Q_OBJECT
public:
    explicit StatsDailyChart(QList<UsageStats::DayWords> days, QWidget* parent = nullptr);

    // The abbreviated month and the day of the month in the locale's order ("Dec 15", "15 Dez.").
    static QString dayLabel(const QDate& day, const QLocale& locale = QLocale());
    // The step between the lines of the word scale: 1, 2 or 5 times a power of ten, giving at most
    // four steps up to `largest`.
    static std::int64_t scaleStep(std::int64_t largest);

    QSize sizeHint() const override { return QSize(480, 160); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<UsageStats::DayWords> days_;
};

} // namespace korvel
