#pragma once

#include <QDateTime>
#include <QStyledItemDelegate>

#include <functional>

namespace korvel {

// Draws one entry of the History list: the application with the "Wrong" badge when flagged and
// how long ago on the first line, the mode below, then up to two lines of the text.
class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The item data the list fills in.
    enum Role { idRole = Qt::UserRole + 1, appRole, flaggedRole, dateRole, modeRole, textRole };

    explicit HistoryRowDelegate(std::function<QDateTime()> now, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr const char* wrongBadge = "Wrong";

private:
    std::function<QDateTime()> now_;
};

} // namespace korvel
