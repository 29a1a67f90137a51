/*
 * Draws the input level as 16 rounded segments and keeps an accessible name in step with it.
 * setLevel stores the fraction, refreshes the name and schedules a repaint. paintEvent then asks
 * toneOf for each segment's colour, and toneOf relies on isLit. Because those helpers are static,
 * the lighting rules can be used and tested without a widget.
 */
#include "command_center/kit/level_meter.h"

#include "command_center/kit/center_palette.h"

#include <QPainter>
#include <QPainterPath>

namespace korvel {

namespace {
constexpr double segmentWidth = 6;
constexpr double segmentHeight = 12;
constexpr double gap = 2;
constexpr double radius = 1.5;
} // namespace

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(accessibleText(level_));
}

void LevelMeter::setLevel(double level)
{
    // An unchanged level skips both the name update and the repaint.
    if (level == level_)
        return;
    level_ = level;
    setAccessibleName(accessibleText(level_));
    update();
}

bool LevelMeter::isLit(int segment, double level) { return double(segment) / segments < level; }

int LevelMeter::litCount(double level)
{
    int lit = 0;
    for (int i = 0; i < segments; ++i)
        lit += isLit(i, level) ? 1 : 0;
    return lit;
}

LevelMeter::Tone LevelMeter::toneOf(int segment, double level)
{
    if (!isLit(segment, level))
        return Tone::off;
    // Level 0.9 lights segments 0 to 14, since i must stay below 14.4: that is 11 green, 3 yellow
    // and one red segment.
    if (segment <= 10)
        return Tone::green;
    if (segment <= 13)
        return Tone::yellow;
    return Tone::red;
}

QString LevelMeter::accessibleText(double level)
{
    // Truncation toward zero: 0.29 reads 28, as 0.29 * 100 falls just short of 29.
    return QStringLiteral("Input level %1 percent").arg(static_cast<long long>(level * 100));
}

QSize LevelMeter::sizeHint() const
{
    // 16 segments of 6 plus 15 gaps of 2 give 126 by 12 pixels. minimumSizeHint returns the same,
    // and with the fixed size policy this is the widget's size.
    return QSize(int(segments * segmentWidth + (segments - 1) * gap), int(segmentHeight));
}

void LevelMeter::paintEvent(QPaintEvent*)
{
    const CenterPalette& palette = CenterPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Centres the segments vertically in a taller widget; at the hinted height top is 0.
    const double top = (height() - segmentHeight) / 2;
    for (int i = 0; i < segments; ++i) {
        QColor color;
        switch (toneOf(i, level_)) {
        case Tone::off: color = palette.meterOff; break;
        case Tone::green: color = palette.green; break;
        case Tone::yellow: color = palette.yellow; break;
        case Tone::red: color = palette.red; break;
        }
        painter.setBrush(color);
        // Segment i starts at x = i * 8, so the last one spans 120 to 126.
        painter.drawRoundedRect(QRectF(i * (segmentWidth + gap), top, segmentWidth, segmentHeight), radius, radius);
    }
}

} // namespace korvel
