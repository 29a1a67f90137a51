/*
 * Draws the History pane's small icons into a transparent square pixmap at the screen's pixel
 * ratio. Every shape is given as fractions of the side, so any size shows the same drawing.
 */
#include "command_center/history_pane_symbols.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace korvel::HistorySymbols {

QIcon icon(Kind kind, const QColor& color, int size)
{
    // Without a GUI application the ratio is 1. The bitmap is size times ratio pixels and is
    // tagged with the ratio so it draws at size logical pixels: 16 at ratio 2 gives a 32-pixel
    // bitmap.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    switch (kind) {
    case Kind::lock: {
        QPen pen(color, s * 0.11);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The shackle is the top half of an ellipse; angles count sixteenths of a degree, so 180 *
        // 16 is a half turn. The two short lines carry its legs down into the body.
        painter.drawArc(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.5), 0, 180 * 16);
        painter.drawLine(QPointF(s * 0.3, s * 0.35), QPointF(s * 0.3, s * 0.45));
        painter.drawLine(QPointF(s * 0.7, s * 0.35), QPointF(s * 0.7, s * 0.45));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(s * 0.18, s * 0.45, s * 0.64, s * 0.47), s * 0.1, s * 0.1);
        break;
    }
    case Kind::play: {
        QPainterPath path;
        path.moveTo(s * 0.25, s * 0.12);
        path.lineTo(s * 0.85, s * 0.5);
        path.lineTo(s * 0.25, s * 0.88);
        path.closeSubpath();
        // Stroking a round-joined outline over the fill rounds off the triangle's corners.
        painter.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(color);
        painter.drawPath(path);
        break;
    }
    case Kind::pause:
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // Two equal bars, with the same gap on each outer side (0.2 on the left, 1 - 0.58 - 0.22
        // on the right).
        painter.drawRoundedRect(QRectF(s * 0.2, s * 0.12, s * 0.22, s * 0.76), s * 0.06, s * 0.06);
        painter.drawRoundedRect(QRectF(s * 0.58, s * 0.12, s * 0.22, s * 0.76), s * 0.06, s * 0.06);
        break;
    }
    return QIcon(pixmap);
}

} // namespace korvel::HistorySymbols
