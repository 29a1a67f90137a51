/*
 * Paints an 8-by-8 filled circle in the colour given to setColor, which repaints only when the
 * colour actually changes.
 */
#include "command_center/kit/status_dot.h"

#include <QPainter>

namespace korvel {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

void StatusDot::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
}

} // namespace korvel
