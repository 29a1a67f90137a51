/*
 * Remembers the debug log's size as a byte offset, then reads only what was appended past it,
 * cutting each line's time stamp.
 */
#include "tests/support/log_lines.h"

#include "engine/debug_log.h"

#include <QFile>

namespace korvel::testing {

LogLines::LogLines() { restart(); }

void LogLines::restart()
{
    QFile log(DebugLog::url());
    // A missing log starts at 0, so all of a log created later is read.
    start_ = log.exists() ? log.size() : 0;
}

QStringList LogLines::messages() const
{
    QFile log(DebugLog::url());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    log.seek(start_);
    QStringList messages;
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
        messages << line.mid(21); // the time stamp and its space
    return messages;
}

} // namespace korvel::testing
