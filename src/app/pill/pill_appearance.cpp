/*
 * Builds the pill's colours for the light or the dark appearance. Background, label and red are
 * fixed per appearance, and the brand violet is resolved for that appearance. Secondary and
 * tertiary are the label colour at 60% and 35% opacity. colour() maps a composer tone to one of
 * these colours.
 */
#include "app/pill/pill_appearance.h"

#include "app/brand.h"

#include <QPalette>

namespace korvel {

PillAppearance PillAppearance::of(bool dark)
{
    PillAppearance a;
    a.dark = dark;
    a.violet = Brand::violet().resolve(dark ? Brand::Appearance::dark : Brand::Appearance::light);
    a.command = a.violet;
    if (dark) {
        a.background = QColor(0x1e, 0x1b, 0x2b);
        a.label = QColor(0xf5, 0xf4, 0xfa);
        a.red = QColor(0xff, 0x45, 0x3a);
        a.command = QColor(0xa7, 0x8b, 0xfa); // the dark violet is too dim for text on the dark pill
    } else {
        a.background = QColor(0xf7, 0xf6, 0xfb);
        a.label = QColor(0x1c, 0x1a, 0x24);
        a.red = QColor(0xff, 0x3b, 0x30);
    }
    a.secondary = a.label;
    a.secondary.setAlphaF(0.6f);
    a.tertiary = a.label;
    a.tertiary.setAlphaF(0.35f);
    return a;
}

bool PillAppearance::isDark(const QPalette& palette) { return Brand::appearanceOf(palette) == Brand::Appearance::dark; }

QColor PillAppearance::colour(PillComposer::Tone tone) const
{
    switch (tone) {
    case PillComposer::Tone::label: return label;
    case PillComposer::Tone::secondary: return secondary;
    case PillComposer::Tone::tertiary: return tertiary;
    case PillComposer::Tone::command: return command;
    }
    // Reached only with a value outside the enum's four tones, and falls back to the label colour.
    return label;
}

} // namespace korvel
