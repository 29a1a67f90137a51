#pragma once

#include <QString>
#include <QStringList>

#include <cstdarg>

namespace korvel::DebugForm {

// A text between double quotation marks with backslash escapes (quotes, apostrophes, backslashes,
// tabs, line breaks, NUL; other control characters as \u{1B}), as the developer modes print texts.
QString quoted(const QString& text);
// The texts quoted, separated by ", ", between "[" and "]".
QString list(const QStringList& texts);
// printf formatting of the C library (its rounding included) read back as UTF-8; "%s" takes UTF-8.
QString format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace korvel::DebugForm
