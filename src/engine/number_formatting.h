#pragma once

#include <QString>
#include <QStringView>

namespace korvel::NumberFormatting {

// Writes the spoken numbers of a finished text as digits: cardinals, digit strings, clock
// times, decimals, paired years, percentages and dollar amounts. Pure and thread-safe; a text
// without numbers comes back unchanged, spacing included.
QString apply(const QString& text);

// Whether the word could take part in a spoken number ("twenty-five", "oh", "point", "and").
// Between two words neither of which can, no run and no look at a neighbouring word reaches
// across, so a text cut there formats as its two parts do.
bool mayBelongToNumber(QStringView word);

} // namespace korvel::NumberFormatting
