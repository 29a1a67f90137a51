#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace korvel {

// The small line drawings the Command Center uses in place of the desktop's icon theme, which
// differs from one desktop to the next.
enum class Symbol {
    Waveform,
    ChartBar,
    Gearshape,
    ClockArrow,
    Book,
    TextBubble,
    CheckmarkCircleFill,
    ExclamationTriangleFill,
};

namespace Symbols {

// Draws the symbol inside the square centred in `box`.
void paint(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& color);
// An icon of the symbol in `color`, and in `selected` when it stands on a selected row.
QIcon icon(Symbol symbol, const QColor& color, const QColor& selected, int size = 16);

} // namespace Symbols
} // namespace korvel
