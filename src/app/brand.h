#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QtGlobal>

namespace korvel::Brand {

// The appearance a colour is resolved for; anything that is not dark gets the light values.
enum class Appearance { light, dark, other };

// A colour with a light and a dark value, resolved for an appearance each time it is used.
struct DynamicColor {
    quint32 light; // 0xRRGGBB
    quint32 dark;
    QColor resolve(Appearance appearance) const;
    QColor resolve() const; // for the current appearance
};

// A 24-bit 0xRRGGBB value as an opaque sRGB colour.
QColor rgb(quint32 value);
DynamicColor dynamic(quint32 light, quint32 dark);

// Dark when the palette's window is darker than its text.
Appearance appearanceOf(const QPalette& palette);
// The application palette's appearance (light without a GUI application).
Appearance currentAppearance();

const DynamicColor& violet();     // #5B21B6 / #7C3AED
const DynamicColor& accent();     // the violet
const DynamicColor& background(); // #FBFAFF / #0D0B1A
const DynamicColor& sidebar();    // #F3EEFF / #16132A

inline constexpr const char* logoName = "korvel";
// The sizes the logo is drawn at for the tray and the window, in pixels.
inline constexpr int logoSizes[] = {16, 18, 22, 24, 32, 36, 44, 48, 64};

// The menu-bar logo (holder and spark) drawn in `ink` on a transparent square of `pixels`.
QImage logoImage(int pixels, const QColor& ink = Qt::black);
// The same logo as a 22-unit square SVG document, for icon themes.
QByteArray logoSvg(const QColor& ink);
// The logo in black at every size of logoSizes. Linux trays do not tint template images, so
// callers that need another colour take tintedLogo().
const QIcon& menuBarLogo();
// The logo drawn in `ink` at every size of logoSizes (the violet in command mode).
QIcon tintedLogo(const QColor& ink);

} // namespace korvel::Brand
