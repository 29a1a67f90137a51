#pragma once

#include <QJsonArray>

namespace korvel::testing {

// The entries of the history file in the current home as they are on disk; none when the file
// is missing or is not a JSON array.
QJsonArray historyEntries();

} // namespace korvel::testing
