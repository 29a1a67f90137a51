#pragma once

#include <QColor>
#include <QIcon>

namespace korvel::HistorySymbols {

enum class Kind { lock, play, pause };

// The History pane's own line drawings: the privacy line's lock and the replay button's states.
QIcon icon(Kind kind, const QColor& color, int size = 16);

} // namespace korvel::HistorySymbols
