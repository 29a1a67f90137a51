/*
 * Text helpers for developer-mode output: a bracketed, quoted list, and printf-style formatting
 * into a QString.
 */
#include "launch/modes/debug_form.h"

#include "engine/quoted_text.h"

#include <cstdio>
#include <vector>

namespace korvel::DebugForm {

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
    // A null buffer makes vsnprintf return the length only. That pass consumes args, which is why
    // the copy is used for the second pass. For example, "%.1f" with 1.5 measures 3, and the
    // buffer holds 4 bytes including the terminator.
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // A negative length, which vsnprintf returns on an error, yields an empty string.
    std::vector<char> buffer(std::size_t(length > 0 ? length : 0) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), pattern, again);
    va_end(again);
    return QString::fromUtf8(buffer.data(), length > 0 ? length : 0);
}

} // namespace korvel::DebugForm
