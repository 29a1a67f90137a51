#pragma once

#include <QString>

namespace korvel::Paths {

// The user's home folder: $HOME when set (tests point it at a temporary folder), else the
// account's home in the password database; empty when neither is known.
QString home();
// ~/Library/Logs: the debug log and its rotated copy.
QString logsFolder();
// ~/Library/Logs/Korvel: the kept recordings.
QString recordingsFolder();
// ~/Library/Application Support/Korvel: the history file and Korvel's own data files.
QString supportFolder();
// ~/Library/Preferences: one JSON file per user-defaults domain.
QString preferencesFolder();

} // namespace korvel::Paths
