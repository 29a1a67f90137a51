/*
 * Wraps a text in double quotes, escaping backslashes, quotes, apostrophes and common control
 * characters so the whole text prints on one visible line.
 */
#include "engine/quoted_text.h"

#include <QList>

namespace korvel {

QString quoted(const QString& text)
{
    QString result = QStringLiteral("\"");
    // Iterating by code point keeps a character outside the basic plane whole instead of splitting
    // it into two surrogates.
    for (const char32_t c : text.toUcs4()) {
        switch (c) {
        case U'\\': result += QStringLiteral("\\\\"); break;
        case U'"': result += QStringLiteral("\\\""); break;
        case U'\'': result += QStringLiteral("\\'"); break;
        case U'\0': result += QStringLiteral("\\0"); break;
        case U'\n': result += QStringLiteral("\\n"); break;
        case U'\r': result += QStringLiteral("\\r"); break;
        case U'\t': result += QStringLiteral("\\t"); break;
        default:
            if (c < 0x20 || c == 0x7F)
                result += QStringLiteral("\\u{") + QString::number(uint(c), 16).toUpper() + u'}';
            else
                result += QString::fromUcs4(&c, 1);
        }
    }
    return result + u'"';
}

} // namespace korvel
