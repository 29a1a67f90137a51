#pragma once

#include "app/pill/pill_composer.h"

#include <QColor>

class QPalette;

namespace korvel {

// The pill's colours in the light or the dark appearance.
struct PillAppearance {
    bool dark = false;
    QColor background;
    QColor label;
    QColor secondary;
    QColor tertiary;
    QColor command; // recognised commands
    QColor violet;  // the command-mode badge and border
    QColor red;     // the recording dot

    static PillAppearance of(bool dark);
    // Whether a palette is the dark appearance (Qt 6.4 has no colour-scheme hint of its own).
    static bool isDark(const QPalette& palette);
    QColor colour(PillComposer::Tone tone) const;
};

} // namespace korvel
