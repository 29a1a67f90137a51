#pragma once

#include <QString>

namespace korvel {

// A text between double quotation marks with backslash escapes (quotes, apostrophes, backslashes,
// tabs, line breaks, NUL; other control characters as \u{1B}), as logs and the developer modes
// print texts.
QString quoted(const QString& text);

} // namespace korvel
