#pragma once

#include "app/history_entry.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Reading dictations back from debug-log lines: "Recording into <id>, ..." sets the application,
// "Saved recording <name>" the recording of the next entry, and each summary line
// "[<seconds>s audio, ...] <words>" dated by its first 20 characters becomes one entry.
namespace korvel::HistoryLog {

// An application identifier's display name, or nothing when no installed application has it.
using ApplicationNames = std::function<std::optional<QString>(const QString& identifier)>;
// The entry text of a summary line's words (the words joined with spaces when empty).
using Render = std::function<QString(const QStringList& words)>;

// The entries of the log texts (oldest text first; the running values carry from one to the
// next), newest first.
QList<HistoryEntry> parse(const QList<QByteArray>& texts, const ApplicationNames& names, const Render& render);

// The application identifier that the start line of a recording begun at `start` names
// ("Recording into <id>, ..." or "Command mode into <id>, ..."): the first such line dated at or
// after `start`, unless a later launch ("Launched. ...") comes first, which means the recording's
// own start line was never written (a launch in the start's own second may be the recording's). Nothing when there is no such line or it names none ("?").
std::optional<QString> startedInto(const QList<QByteArray>& texts, const QDateTime& start);

} // namespace korvel::HistoryLog
