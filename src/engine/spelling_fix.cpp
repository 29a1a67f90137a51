#include "engine/spelling_fix.h"

namespace korvel::SpellingFix {

std::optional<Request> parse(const QString&) { return std::nullopt; }
std::optional<Applied> apply(const Request&, const QString&) { return std::nullopt; }
std::optional<QString> removal(const QString&) { return std::nullopt; }
std::optional<Removed> remove(const QString&, const QString&) { return std::nullopt; }
std::optional<Range> find(const QString&, const QString&) { return std::nullopt; }
std::optional<QString> letters(const QStringList&) { return std::nullopt; }
QString normalize(const QString& text) { return text.toLower(); }

} // namespace korvel::SpellingFix
