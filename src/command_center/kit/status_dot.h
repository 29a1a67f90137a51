/*
 * Declares a fixed-size dot widget whose colour is its only state.
 */
#pragma once

#include <QColor>
#include <QWidget>

namespace korvel {

// A filled circle 8 pixels across.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    // Matches the fixed size set in the constructor.
    QSize sizeHint() const override { return QSize(8, 8); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

} // namespace korvel
