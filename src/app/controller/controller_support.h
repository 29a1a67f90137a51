#pragma once

// Small helpers shared by the controller's files.

#include "platform/user_defaults.h"

#include <QString>

namespace korvel::ControllerSupport {

// Counts the model operations (on executors of their own) the controller is waiting for, so a
// caller on the main thread can tell "waiting for a timer" from "waiting for work elsewhere".
struct Awaiting {
    explicit Awaiting(int& count) : count_(count) { ++count_; }
    ~Awaiting() { --count_; }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

private:
    int& count_;
};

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
