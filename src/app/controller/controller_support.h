#pragma once

// Small helpers shared by the controller's files.

#include "platform/user_defaults.h"

#include <QString>

namespace korvel::ControllerSupport {

inline bool setting(const char* key) { return UserDefaults::standard().boolValue(key); }
inline double number(const char* key) { return UserDefaults::standard().doubleValue(key); }

// A text as a double-quoted literal with quotes, backslashes and control characters escaped.
QString quoted(const QString& text);
// " (\"<instruction>\")", the tail of the command-mode lines.
QString instructionTail(const QString& trimmed);
// Splits on white space, empty pieces dropped.
QStringList words(const QString& text);
// Splits on single spaces, empty pieces dropped.
QStringList spaceSeparated(const QString& text);
// White space and line feeds removed at both ends; blank means nothing is left.
bool isBlank(const QString& text);

} // namespace korvel::ControllerSupport
