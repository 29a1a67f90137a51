#pragma once

#include <QString>

#include <ostream>

// GoogleTest shows a QString as its text in failure messages, not as its UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
