/*
 * Reads history.json whole; an unreadable file, or JSON that is not an array, yields an empty
 * array.
 */
#include "tests/support/history_file_entries.h"

#include "platform/paths.h"

#include <QFile>
#include <QJsonDocument>

namespace korvel::testing {

QJsonArray historyEntries()
{
    QFile file(Paths::supportFolder() + "/history.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace korvel::testing
