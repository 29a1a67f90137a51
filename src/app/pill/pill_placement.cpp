/*
 * Chooses the pill's screen and its position there. activeScreen ranks screens by how much they
 * overlap the focused window, then by whether they contain the pointer, then falls back to the
 * primary index. origin centres the pill horizontally and sets it above the bottom margin of the
 * usable area.
 */
#include "app/pill/pill_placement.h"

namespace korvel::PillPlacement {

std::optional<qsizetype> activeScreen(const QList<Screen>& screens, std::optional<QRect> focusedWindow,
                                      QPoint pointer, qsizetype primary)
{
    if (screens.isEmpty())
        return std::nullopt;
    if (focusedWindow && focusedWindow->isValid()) {
        qint64 best = 0;
        std::optional<qsizetype> found;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const QRect overlap = screens.at(i).frame.intersected(*focusedWindow);
            const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
            // A focused window that overlaps no screen leaves found empty, so the pointer decides.
            if (area > best) {
                best = area;
                found = i;
            }
        }
        if (found)
            return found;
    }
    for (qsizetype i = 0; i < screens.size(); ++i) {
        if (screens.at(i).frame.contains(pointer))
            return i;
    }
    // An out-of-range primary, such as -1, gives the first screen.
    return primary >= 0 && primary < screens.size() ? primary : 0;
}

QPoint origin(const QRect& available, QSize size)
{
    // Desktop coordinates grow downwards, so the bottom margin is measured up from the bottom edge.
    const int x = available.x() + (available.width() - size.width()) / 2;
    // Example: with available (0, 0, 1920×1040) and a 640×56 pill, x = 640 and y = 1040 − 80 − 56
    // = 904.
    const int y = available.y() + available.height() - bottomMargin - size.height();
    return {x, y};
}

} // namespace korvel::PillPlacement
