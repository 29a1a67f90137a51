/*
 * Draws a fixed set of small line symbols and turns them into icons. paint maps a 16-unit square
 * onto the largest square centred in the box. It then hands off to one drawing routine per symbol,
 * each working purely in those units. icon renders paint into transparent pixmaps at the screen's
 * pixel ratio, one for the normal state and one for the selected state.
 */
#include "command_center/kit/symbol.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace korvel::Symbols {

namespace {

// Every symbol is drawn in a 16-unit square.
constexpr double unit = 16.0;

void waveform(QPainter& p, const QPen& pen)
{
    p.setPen(pen);
    // Six vertical strokes 2.2 units apart, from x 2.5 to 13.5, each centred on y 8 with the
    // listed height.
    const double heights[] = {4, 9, 13, 7, 10, 4};
    for (int i = 0; i < 6; ++i) {
        const double x = 2.5 + i * 2.2;
        p.drawLine(QPointF(x, 8 - heights[i] / 2), QPointF(x, 8 + heights[i] / 2));
    }
}

void chartBar(QPainter& p, const QPen& pen)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Three bars that share a baseline at y 14 and grow from left to right.
    p.drawRoundedRect(QRectF(2, 8.5, 3, 5.5), 0.8, 0.8);
    p.drawRoundedRect(QRectF(6.5, 5, 3, 9), 0.8, 0.8);
    p.drawRoundedRect(QRectF(11, 2, 3, 12), 0.8, 0.8);
}

void gearshape(QPainter& p, const QPen& pen, const QColor& color)
{
    QPen teeth = pen;
    teeth.setWidthF(2.4);
    // Flat caps make each tooth end square at radius 6.8 instead of a round cap reaching past it.
    teeth.setCapStyle(Qt::FlatCap);
    p.setPen(teeth);
    for (int i = 0; i < 8; ++i) {
        // Eight teeth, one every 45 degrees, running outward from the rim at radius 4.6.
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(8 + 4.6 * std::cos(a), 8 + 4.6 * std::sin(a)),
                   QPointF(8 + 6.8 * std::cos(a), 8 + 6.8 * std::sin(a)));
    }
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(8, 8), 4.6, 4.6);
    p.setBrush(color);
    // The filled hub uses the same colour as the strokes.
    p.drawEllipse(QPointF(8, 8), 1.2, 1.2);
}

void clockArrow(QPainter& p, const QPen& pen, const QColor& color)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Three quarters of a circle, open at the upper left where the arrow points back.
    p.drawArc(QRectF(2, 2, 12, 12), 100 * 16, -300 * 16);
    // The two hands meet at (8, 8.3): one points up, the other down and to the right.
    p.drawLine(QPointF(8, 5), QPointF(8, 8.3));
    p.drawLine(QPointF(8, 8.3), QPointF(10.3, 9.8));
    QPainterPath head;
    head.moveTo(1.0, 4.0);
    head.lineTo(4.8, 3.2);
    head.lineTo(3.2, 7.0);
    head.closeSubpath();
    // The arrowhead is filled with no pen, so it keeps exactly the shape of its three points.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(head);
}

void book(QPainter& p, const QPen& pen)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(3, 1.8, 10.5, 12.4), 1.5, 1.5);
    // The vertical line near the left edge marks the spine.
    p.drawLine(QPointF(5.3, 2), QPointF(5.3, 14));
    // A letter on the cover: the book holds words.
    p.drawLine(QPointF(7.6, 10), QPointF(9.4, 5));
    p.drawLine(QPointF(9.4, 5), QPointF(11.2, 10));
    p.drawLine(QPointF(8.3, 8.4), QPointF(10.5, 8.4));
}

void textBubble(QPainter& p, const QPen& pen)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1.5, 2, 13, 9.5), 2.5, 2.5);
    p.drawPath(bubble);
    // The tail path is left open, so only its two sides are stroked, and the bubble's bottom edge
    // at y 11.5 closes it.
    QPainterPath tail;
    tail.moveTo(4.2, 11.5);
    tail.lineTo(3.8, 14.5);
    tail.lineTo(7.4, 11.5);
    p.drawPath(tail);
    p.drawLine(QPointF(4.5, 5.4), QPointF(11.5, 5.4));
    p.drawLine(QPointF(4.5, 8.2), QPointF(9.5, 8.2));
}

void checkmarkCircle(QPainter& p, const QColor& color)
{
    // Takes no pen: the disc is filled in the symbol colour and the check is always white on top
    // of it.
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(8, 8), 7, 7);
    QPen mark(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(4.8, 8.2);
    check.lineTo(7.1, 10.5);
    check.lineTo(11.3, 5.8);
    p.drawPath(check);
}

void exclamationTriangle(QPainter& p, const QColor& color)
{
    QPainterPath triangle;
    triangle.moveTo(8, 1.2);
    triangle.lineTo(15.2, 14.2);
    triangle.lineTo(0.8, 14.2);
    triangle.closeSubpath();
    // Stroking the triangle in its own colour with round joins softens its corners.
    p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPath(triangle);
    // A white bar and dot form the exclamation mark on the filled triangle.
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 5.6), QPointF(8, 9.4));
    p.drawPoint(QPointF(8, 12));
}

} // namespace

void paint(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& color)
{
    // For a 40 by 20 box, side is 20, the origin moves to (10, 0) and the scale is 1.25, so the
    // 1.4-unit pen draws 1.75 pixels wide.
    const double side = std::min(box.width(), box.height());
    // Saved and restored so the transform, hint, pen and brush set here do not leak into the
    // caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / unit, side / unit);
    const QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // A symbol value not listed here draws nothing.
    switch (symbol) {
    case Symbol::Waveform: waveform(painter, pen); break;
    case Symbol::ChartBar: chartBar(painter, pen); break;
    case Symbol::Gearshape: gearshape(painter, pen, color); break;
    case Symbol::ClockArrow: clockArrow(painter, pen, color); break;
    case Symbol::Book: book(painter, pen); break;
    case Symbol::TextBubble: textBubble(painter, pen); break;
    case Symbol::CheckmarkCircleFill: checkmarkCircle(painter, color); break;
    case Symbol::ExclamationTriangleFill: exclamationTriangle(painter, color); break;
    }
    painter.restore();
}

QIcon icon(Symbol symbol, const QColor& color, const QColor& selected, int size)
{
    // Falls back to a ratio of 1 without an application object, and never goes below 1.
    const double ratio = std::max(1.0, qApp ? qApp->devicePixelRatio() : 1.0);
    auto draw = [&](const QColor& c) {
        // At size 16 and ratio 2 the pixmap has 32 by 32 pixels. The device pixel ratio lets paint
        // keep working in 16 logical units.
        QPixmap pixmap(QSize(size, size) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(painter, QRectF(0, 0, size, size), symbol, c);
        return pixmap;
    };
    QIcon result;
    // Only the Off state gets pixmaps; the selected colour is used when the icon is shown in
    // selected mode.
    result.addPixmap(draw(color), QIcon::Normal, QIcon::Off);
    result.addPixmap(draw(selected), QIcon::Selected, QIcon::Off);
    return result;
}

} // namespace korvel::Symbols
