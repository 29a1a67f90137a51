#pragma once

#include <QString>

namespace korvel::NumberFormatting {

// Writes the spoken numbers of a finished text as digits: cardinals, digit strings, clock
// times, decimals, paired years, percentages and dollar amounts. Pure and thread-safe; a text
// without numbers comes back unchanged, spacing included.
QString apply(const QString& text);

} // namespace korvel::NumberFormatting
