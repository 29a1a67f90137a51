/*
 * Shows usage figures that UsageStats works out from the HistoryStore's entries: four tiles, a
 * words-per-day chart, the top apps with share bars, a list of habits and a note that the figures
 * stay on this computer. rebuild drops every section and builds them all again. It runs at
 * construction, whenever the history's entries change and each time the pane is shown. The clock
 * passed as now decides the current time for the figures and for the busiest-hour label. tiles,
 * topApps and habits report what the last rebuild showed.
 */
#include "command_center/stats_pane.h"

#include "app/history_store.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/form_section.h"
#include "command_center/stats_daily_chart.h"
#include "command_center/stats_tile.h"
#include "command_center/usage_stats.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace korvel {

namespace {

// Only the first five apps of UsageStats::apps get a row.
constexpr int topAppCount = 5;

QLabel* textLabel(const QString& text, const QFont& font, bool secondary = false)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    // Plain text, so app names are shown as written and never read as rich text.
    label->setTextFormat(Qt::PlainText);
    if (secondary)
        label->setProperty("role", "secondary");
    return label;
}

// A capsule as wide as its share of the row.
class ShareBar : public QWidget {
public:
    explicit ShareBar(double share) : share_(share) { setFixedHeight(5); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = CenterPalette::of(this).accent;
        fill.setAlphaF(0.7);
        // The width is the share of the row, at least 4 pixels so a tiny share still shows, and a
        // radius of half the height rounds the ends. Example: share 0.25 in a 200-pixel row draws
        // 50 pixels.
        const double barWidth = std::max(4.0, double(width()) * share_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(0, 0, barWidth, height()), height() / 2.0, height() / 2.0);
    }

private:
    double share_;
};

QWidget* lockedNote(const QColor& ink)
{
    // Drawn at twice the size with device pixel ratio 2, so the 12 by 12 icon stays sharp on
    // high-density screens.
    const qreal ratio = 2;
    QPixmap lock(QSize(12, 12) * ratio);
    lock.setDevicePixelRatio(ratio);
    lock.fill(Qt::transparent);
    {
        // The painter lives in its own block, so painting ends before the pixmap is handed to the
        // label.
        QPainter painter(&lock);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ink, 1.2));
        // The shackle: an upper half arc with two short legs reaching down to the body drawn
        // below.
        painter.drawArc(QRectF(3.5, 1, 5, 6), 0, 180 * 16);
        painter.drawLine(QPointF(3.5, 4), QPointF(3.5, 5.5));
        painter.drawLine(QPointF(8.5, 4), QPointF(8.5, 5.5));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawRoundedRect(QRectF(2, 5.5, 8, 6), 1.2, 1.2);
    }
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* icon = new QLabel(box);
    icon->setPixmap(lock);
    layout->addWidget(icon);
    layout->addWidget(textLabel(QStringLiteral("Worked out from your History, on this computer only."),
                                CenterFonts::caption(), true));
    layout->addStretch(1);
    return box;
}

} // namespace

StatsPane::StatsPane(HistoryStore& history, std::function<QDateTime()> now, QWidget* parent)
    : FormPane(QStringLiteral("Stats"), parent), history_(history), now_(std::move(now))
{
    // Rebuilding on each change keeps the figures current even while the pane is shown.
    connect(&history_, &HistoryStore::entriesChanged, this, &StatsPane::rebuild);
    rebuild();
}

void StatsPane::showEvent(QShowEvent* event)
{
    // Also rebuilt on show, so the figures are worked out again from the clock's current time.
    rebuild();
    FormPane::showEvent(event);
}

QString StatsPane::duration(double minutes)
{
    // Rounded to whole minutes first: 59.4 gives "59 min", 59.6 rounds to 60 and gives "1 h 0
    // min", and 135 gives "2 h 15 min".
    const long long rounded = std::llround(minutes);
    if (rounded <= 59)
        return QStringLiteral("%1 min").arg(rounded);
    return QStringLiteral("%1 h %2 min").arg(rounded / 60).arg(rounded % 60);
}

QString StatsPane::hourLabel(int hour, const QLocale& locale, const QTimeZone& zone, std::optional<QDate> today)
{
    // Without a given date, today in zone is used.
    const QDate day = today.value_or(QDateTime::currentDateTime().toTimeZone(zone).date());
    QDateTime start(day, QTime(hour, 0), zone);
    // A skipped hour: the first time that exists after it.
    for (int minutes = 1; !start.isValid() && minutes <= 180; ++minutes)
        start = QDateTime(day, QTime(hour, 0).addSecs(minutes * 60), zone);
    // If no valid time turns up within three hours, the label is empty. Example: where clocks jump
    // from 02:00 to 03:00, hour 2 first becomes valid at 03:00 and reads "03–04".
    if (!start.isValid())
        return {};
    const QDateTime end = start.addSecs(3600);
    const QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A short time format with an a or A (an AM/PM marker) gives labels such as "3 PM–4 PM";
    // otherwise two-digit hours such as "15–16".
    const bool twelveHour = timeFormat.contains(u'a', Qt::CaseInsensitive);
    const QString format = twelveHour ? QStringLiteral("h AP") : QStringLiteral("HH");
    return locale.toString(start.time(), format) + QStringLiteral("–") + locale.toString(end.time(), format);
}

void StatsPane::rebuild()
{
    // Everything from the last build is dropped first, including the lists behind topApps and
    // habits.
    clearSections();
    habits_.clear();
    topApps_.clear();
    const QDateTime now = now_ ? now_() : QDateTime::currentDateTime();
    const UsageStats stats(history_.entries(), now);
    const QLocale locale;

    // With no dictations only a centred message is shown, and topApps and habits stay empty.
    if (stats.dictations == 0) {
        auto* empty = textLabel(QStringLiteral("Stats appear after your first dictation."), CenterFonts::body(), true);
        empty->setAlignment(Qt::AlignCenter);
        empty->setMinimumHeight(300);
        addWidget(empty);
        return;
    }

    // The tiles.
    auto* tiles = new QWidget;
    auto* grid = new QGridLayout(tiles);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    // Without a pace, the tile shows a dash.
    const QString pace = stats.pace ? QString::number(std::llround(*stats.pace)) : QStringLiteral("–");
    const QList<StatTile*> made{
        new StatTile(locale.toString(qlonglong(stats.words)), QStringLiteral("Words dictated"),
                     QStringLiteral("in ") + locale.toString(qlonglong(stats.dictations)) + QStringLiteral(" dictations")),
        new StatTile(pace, QStringLiteral("Words per minute"), QStringLiteral("median, pauses included")),
        new StatTile(duration(stats.minutesSaved), QStringLiteral("Time saved"),
                     QStringLiteral("vs typing at %1 wpm").arg(UsageStats::typingWordsPerMinute)),
        new StatTile(QString::number(stats.streak), stats.streak == 1 ? QStringLiteral("Day streak") : QStringLiteral("Days streak"),
                     QStringLiteral("best %1 %2").arg(stats.longestStreak).arg(stats.longestStreak == 1 ? QStringLiteral("day") : QStringLiteral("days"))),
    };
    // One row of four columns with equal stretch.
    for (int i = 0; i < made.size(); ++i) {
        grid->addWidget(made[i], 0, i);
        grid->setColumnStretch(i, 1);
    }
    addWidget(tiles);

    FormSection* chart = addSection(QStringLiteral("Words per day · last 2 weeks"));
    auto* chartBox = new QWidget;
    auto* chartLayout = new QVBoxLayout(chartBox);
    chartLayout->setContentsMargins(14, 6, 14, 10);
    chartLayout->addWidget(new StatsDailyChart(stats.daily));
    chart->addRow(chartBox);

    // Top applications and habits, side by side.
    auto* boxes = new QWidget;
    auto* boxesLayout = new QHBoxLayout(boxes);
    boxesLayout->setContentsMargins(0, 0, 0, 0);
    boxesLayout->setSpacing(12);

    auto* apps = new FormSection(QStringLiteral("Top apps"));
    auto* appsBox = new QWidget;
    auto* appsLayout = new QVBoxLayout(appsBox);
    appsLayout->setContentsMargins(14, 10, 14, 12);
    appsLayout->setSpacing(8);
    // Shares are measured against the first listed app, so its bar fills the row. The floor of 1
    // avoids dividing by zero when it has no words. Example: 400 words first and 100 here give a
    // share of 0.25.
    const std::int64_t first = stats.apps.isEmpty() ? 1 : std::max<std::int64_t>(stats.apps.first().words, 1);
    for (qsizetype i = 0; i < std::min<qsizetype>(topAppCount, stats.apps.size()); ++i) {
        const UsageStats::AppWords& app = stats.apps[i];
        topApps_ << app.app;
        auto* row = new QWidget;
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(3);
        auto* line = new QHBoxLayout;
        QLabel* name = textLabel(app.app, CenterFonts::callout());
        // A small minimum width lets a long name shrink instead of widening the box.
        name->setMinimumWidth(10);
        line->addWidget(name, 1);
        line->addWidget(textLabel(locale.toString(qlonglong(app.words)) + QStringLiteral(" words"), CenterFonts::callout(), true));
        rowLayout->addLayout(line);
        rowLayout->addWidget(new ShareBar(double(app.words) / double(first)));
        appsLayout->addWidget(row);
    }
    appsLayout->addStretch(1);
    apps->addRow(appsBox);
    boxesLayout->addWidget(apps, 1, Qt::AlignTop);

    // Example: liveShare 0.634 rounds to 63 and reads "63% / 37%"; the two parts always add up to
    // 100.
    const long long live = std::llround(stats.liveShare * 100);
    habits_ << std::pair{QStringLiteral("Live vs on release"), QStringLiteral("%1% / %2%").arg(live).arg(100 - live)};
    habits_ << std::pair{QStringLiteral("Longest dictation"), locale.toString(qlonglong(stats.longestDictation)) + QStringLiteral(" words")};
    // Listed only when UsageStats found a busiest hour. The date comes from the pane's clock in
    // the system zone, so the label follows that day's clock changes.
    if (stats.busiestHour)
        habits_ << std::pair{QStringLiteral("Most active"),
                             hourLabel(*stats.busiestHour, locale, QTimeZone::systemTimeZone(),
                                       now.toTimeZone(QTimeZone::systemTimeZone()).date())};
    auto* habits = new FormSection(QStringLiteral("Habits"));
    auto* habitsBox = new QWidget;
    auto* habitsLayout = new QVBoxLayout(habitsBox);
    habitsLayout->setContentsMargins(14, 10, 14, 12);
    habitsLayout->setSpacing(8);
    for (const auto& [title, value] : habits_) {
        auto* line = new QHBoxLayout;
        line->addWidget(textLabel(title, CenterFonts::callout()), 1);
        line->addWidget(textLabel(value, CenterFonts::callout(), true));
        habitsLayout->addLayout(line);
    }
    habitsLayout->addStretch(1);
    habits->addRow(habitsBox);
    boxesLayout->addWidget(habits, 1, Qt::AlignTop);
    addWidget(boxes);

    // The lock and the note's text take the palette's secondary text colour.
    addWidget(lockedNote(CenterPalette::of(this).secondaryText));
}

// Every StatTile under the pane's content widget, found by searching its children.
QList<StatTile*> StatsPane::tiles() const { return widget()->findChildren<StatTile*>(); }

QStringList StatsPane::topApps() const { return topApps_; }

QList<std::pair<QString, QString>> StatsPane::habits() const { return habits_; }

} // namespace korvel
