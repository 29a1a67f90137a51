#pragma once

#include "command_center/kit/center_palette.h"

namespace korvel {

// A widget that decides the colours of everything inside it, as the Command Center window does for
// its appearance. The widgets within find it through their parents (`CenterPalette::of`), so two
// windows in different appearances each paint with their own.
class CenterPaletteSource {
public:
    virtual const CenterPalette& centerPalette() const = 0;

protected:
    CenterPaletteSource() = default;
    CenterPaletteSource(const CenterPaletteSource&) = default;
    CenterPaletteSource& operator=(const CenterPaletteSource&) = default;
    ~CenterPaletteSource() = default;
};

} // namespace korvel
