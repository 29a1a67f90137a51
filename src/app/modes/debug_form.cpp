/*
 * Renders texts and printf output in the form the developer modes print them. quoted() escapes the
 * text code point by code point, list() joins quoted texts, and format() measures the printf
 * output, then writes it into a buffer of that size and reads it back as UTF-8.
 */
#include "app/modes/debug_form.h"

#include <cstdio>
#include <vector>

namespace korvel::DebugForm {

QString quoted(const QString& text)
{
    QString result = QStringLiteral("\"");
    // Walking code points rather than UTF-16 units keeps a character outside the BMP whole, so a
    // surrogate pair is never split or escaped.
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

QString list(const QStringList& texts)
{
    QStringList items;
    items.reserve(texts.size());
    for (const QString& text : texts)
        items.push_back(quoted(text));
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

QString format(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    // This first pass, with a null buffer, only measures. The copy taken earlier is needed because
    // a va_list cannot be reused once vsnprintf has consumed it.
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // A negative length, which vsnprintf returns on an encoding error, yields an empty string.
    std::vector<char> buffer(std::size_t(length > 0 ? length : 0) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), pattern, again);
    va_end(again);
    return QString::fromUtf8(buffer.data(), length > 0 ? length : 0);
}

} // namespace korvel::DebugForm
