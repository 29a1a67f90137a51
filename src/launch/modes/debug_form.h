#pragma once

#include <QString>
#include <QStringList>

#include <cstdarg>

namespace korvel::DebugForm {

// The texts quoted (quoted() of engine/quoted_text.h), separated by ", ", between "[" and "]".
QString list(const QStringList& texts);
// printf formatting of the C library (its rounding included) read back as UTF-8; "%s" takes UTF-8.
QString format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace korvel::DebugForm
