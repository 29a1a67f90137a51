/*
 * Draws a checkable button as a pill-shaped track with a white knob. The checked state, kept by
 * QAbstractButton, picks both the track colour and the side the knob sits on.
 */
#include "command_center/kit/switch_button.h"

#include "command_center/kit/center_palette.h"

#include <QPainter>

namespace korvel {

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SwitchButton::sizeHint() const { return QSize(34, 20); }

void SwitchButton::paintEvent(QPaintEvent*)
{
    const CenterPalette& palette = CenterPalette::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 34 by 20, the track is 32 by 18 starting at (1,1), and its rounding radius of
    // 9 makes the ends fully round.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? palette.accent : palette.separator;
    // A disabled switch keeps its colour at half opacity.
    if (!isEnabled())
        fill.setAlphaF(0.5);
    // Only the off state gets an outline. A factor below 100 makes lighter() return a darker
    // colour, so dark palettes darken the secondary text and light ones brighten it.
    painter.setPen(isChecked() ? Qt::NoPen : QPen(palette.secondaryText.lighter(palette.dark ? 80 : 160), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double knob = track.height() - 4;
    // The knob is 14 across: it sits at x 3 when off and at 33 - 2 - 14 = 17 when on.
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0xFF, 0xFF));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

} // namespace korvel
