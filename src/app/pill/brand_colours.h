#pragma once

#include <QColor>

// The brand violet for the pill, in one place so that it follows the shared brand colours.
namespace korvel::BrandColours {

inline QColor violet(bool dark) { return dark ? QColor(0x7c, 0x3a, 0xed) : QColor(0x5b, 0x21, 0xb6); }

} // namespace korvel::BrandColours
