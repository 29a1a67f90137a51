#pragma once

#include <QFrame>

class QLabel;

namespace korvel {

// One figure of the Stats pane on a rounded card: the figure, what it counts, and a line of detail.
class StatTile : public QFrame {
    Q_OBJECT
public:
    StatTile(const QString& value, const QString& label, const QString& detail, QWidget* parent = nullptr);

    QString value() const;
    QString label() const;
    QString detail() const;

private:
    QLabel* value_ = nullptr;
    QLabel* label_ = nullptr;
    QLabel* detail_ = nullptr;
};

} // namespace korvel
