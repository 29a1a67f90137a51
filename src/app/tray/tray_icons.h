#pragma once

#include "app/status_item.h"

#include <QIcon>
#include <QImage>

namespace korvel::TrayIcons {

// The tray picture of a state: the logo (red while recording, violet in command mode, in the
// panel's ink otherwise), or the desktop theme's loading, more and warning icons, drawn here
// when the theme has none.
QIcon icon(StatusItem::Icon state, bool darkPanel);
// The drawn fallback of a themed icon, at one size (loading, transcribing and failed only).
QImage drawn(StatusItem::Icon state, int pixels, const QColor& ink);

// The theme names tried for the themed states, first match wins.
QStringList themeNames(StatusItem::Icon state);

} // namespace korvel::TrayIcons
