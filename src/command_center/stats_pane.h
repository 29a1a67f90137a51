#pragma once

#include "command_center/kit/form_pane.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace korvel {

class HistoryStore;
class StatTile;

// The usage figures worked out from the whole history each time it changes or the pane is shown:
// four tiles, words per day over two weeks, the top applications and a few habits.
class StatsPane : public FormPane {
    Q_OBJECT
public:
    // `now` gives the current time; empty means the clock's.
    explicit StatsPane(HistoryStore& history, std::function<QDateTime()> now = {}, QWidget* parent = nullptr);

    // Rounded minutes: "59 min", "1 h 0 min", "2 h 5 min".
    static QString duration(double minutes);
    // The hour from `hour` to the next one on `today`, "11 PM–12 AM" or "23–00" as the locale
    // writes hours. An hour skipped by a clock change starts at the next existing time.
    static QString hourLabel(int hour, const QLocale& locale = QLocale(),
                             const QTimeZone& zone = QTimeZone::systemTimeZone(),
                             std::optional<QDate> today = std::nullopt);

    QList<StatTile*> tiles() const;
    // The names of the listed top applications, in order.
    QStringList topApps() const;
    // "Live vs on release" and its value, and so on.
    QList<std::pair<QString, QString>> habits() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    HistoryStore& history_;
    std::function<QDateTime()> now_;
    QList<std::pair<QString, QString>> habits_;
    QStringList topApps_;
};

} // namespace korvel
