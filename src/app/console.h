#pragma once

#include <QString>

namespace korvel::Console {

// One result line on standard output, flushed at once: a file or pipe that standard output goes
// to keeps every line even when a signal ends the process.
void printLine(const QString& line);
// Progress, timing and error text straight to the standard-error handle, UTF-8, unbuffered.
void writeError(const QString& text);
// "error: <description>\n" on standard error.
void reportError(const QString& description);

} // namespace korvel::Console
