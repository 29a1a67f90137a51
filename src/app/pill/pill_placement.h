#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace korvel::PillPlacement {

// The pill's size, and how far its bottom edge stays above the bottom of the usable area.
inline constexpr QSize pillSize{640, 56};
inline constexpr int bottomMargin = 80;

struct Screen {
    QString name;    // as the log and the developer mode show it
    QRect frame;     // the whole screen, in desktop coordinates
    QRect available; // without panels and docks
};

// The screen the pill belongs on: the one that overlaps the focused window most (the earlier one
// wins ties), else the one under the pointer, else the primary screen; none without screens.
std::optional<qsizetype> activeScreen(const QList<Screen>& screens, std::optional<QRect> focusedWindow,
                                      QPoint pointer, qsizetype primary);

// Top-left corner of the pill: centred across the usable area, its bottom 80 above the area's.
QPoint origin(const QRect& available, QSize size = pillSize);

} // namespace korvel::PillPlacement
