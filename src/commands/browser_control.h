#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace korvel::BrowserControl {

// The index of the candidate that best matches the query's words: the most query words found
// (as a word of the candidate or inside its words run together), at least half of them; between
// equal scores the shorter candidate, then the earlier. None when nothing qualifies.
std::optional<int> bestMatch(const QString& query, const QStringList& candidates);

} // namespace korvel::BrowserControl
