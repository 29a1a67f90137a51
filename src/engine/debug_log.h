#pragma once

#include <QString>

namespace korvel::DebugLog {

// ~/Library/Logs/Korvel.log, worked out once per process.
QString url();
// The rotated copy, ~/Library/Logs/Korvel.1.log.
QString rotatedUrl();

// Appends "<ISO-8601 UTC time> <message>\n"; never fails towards the caller.
void write(const QString& message);

// Logs "Saved recording <name>", prunes the recordings folder that holds the file and returns
// the file's name. The pruning keeps the newest of Korvel's own recordings (by the time they were
// written) within 300,000,000 bytes, and the file just saved whatever its size; files of other
// names, links and a folder reached through a link are left as they are.
QString keepRecording(const QString& path);

inline constexpr qint64 rotationSize = 5'000'000;
inline constexpr qint64 recordingsBudget = 300'000'000;

} // namespace korvel::DebugLog
