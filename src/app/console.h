#pragma once

#include <QString>

namespace korvel::Console {

// One result line on standard output (buffered, as the standard print is).
void printLine(const QString& line);
// Progress, timing and error text straight to the standard-error handle, UTF-8, unbuffered.
void writeError(const QString& text);
// "error: <description>\n" on standard error.
void reportError(const QString& description);

} // namespace korvel::Console
