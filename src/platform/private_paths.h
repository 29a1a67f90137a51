#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What holds the user's words is kept from other local users: folders 0700, files 0600.
namespace korvel::PrivatePaths {

// Creates the folder with any missing parents, each new one owner-only. True when it is a folder
// afterwards (one that already existed keeps its permissions).
bool makeFolder(const QString& path);

// Takes every permission for the group and others off an existing file or folder. Links are not
// followed; anything else (a socket, a device) is left alone. True when nothing is left to take.
bool tighten(const QString& path);

// At launch: the logs, recordings, support and preferences folders and the files directly in
// them, which Korvel made with looser permissions before. A folder that is a link is neither
// changed nor looked into (what it leads to is not Korvel's to change); answers a line for the
// debug log about each one.
QStringList tightenUserFiles();

// Why Korvel cannot keep its files in the home folder (it is missing or no folder, or Korvel's
// folders cannot be made or written in it), after making the logs, support and preferences
// folders; nothing when it can.
std::optional<QString> homeProblem();

} // namespace korvel::PrivatePaths
