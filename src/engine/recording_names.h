#pragma once

#include <QDateTime>
#include <QString>

namespace korvel::RecordingNames {

// The name of a recording started at `start`: its ISO-8601 UTC time with every ":" made "-" and
// ".wav" after it. The second and later recordings of one second (`attempt` 2 and up) get "_002"
// and so on after the time, so that names still sort in the order the recordings were started.
QString make(const QDateTime& start, int attempt = 1);

// Whether a file name is one that make() gives: only such files in the recordings folder are
// Korvel's own; anything else there belongs to the user.
bool isOwn(const QString& name);

inline constexpr int perSecond = 999;

} // namespace korvel::RecordingNames
