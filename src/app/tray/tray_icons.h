#pragma once

#include "app/status_item.h"

#include <QIcon>
#include <QImage>
#include <QString>

namespace korvel::TrayIcons {

// The tray picture of a state: the logo (red while recording, violet in command mode, in the
// panel's ink otherwise), or the desktop theme's loading, more and warning icons, drawn here
// when the theme has none.
QIcon icon(StatusItem::Icon state, bool darkPanel);
// The drawn fallback of a themed icon, at one size (loading, transcribing and failed only).
QImage drawn(StatusItem::Icon state, int pixels, const QColor& ink);

// The theme names tried for the themed states, first match wins.
QStringList themeNames(StatusItem::Icon state);

// The idle logo's name in the icon theme. Panels recolour a "-symbolic" icon to their own text
// colour, which only they know; the pixels sent beside the name serve trays that do not.
inline constexpr const char* symbolicName = "korvel-symbolic";
// Where the symbolic logo is installed: the user's hicolor theme, which trays search by default.
QString symbolicIconPath();
// Writes the symbolic logo there unless it is already there as drawn now; the reason when it
// cannot be written.
QString installSymbolicIcon();

} // namespace korvel::TrayIcons
