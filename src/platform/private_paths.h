#pragma once

#include <QString>

// What holds the user's words is kept from other local users: folders 0700, files 0600.
namespace korvel::PrivatePaths {

// Creates the folder with any missing parents, each new one owner-only. True when it is a folder
// afterwards (one that already existed keeps its permissions).
bool makeFolder(const QString& path);

// Takes every permission for the group and others off an existing file or folder. Links are not
// followed; anything else (a socket, a device) is left alone. True when nothing is left to take.
bool tighten(const QString& path);

// At launch: the logs, recordings, support and preferences folders and the files directly in
// them, which Korvel made with looser permissions before.
void tightenUserFiles();

} // namespace korvel::PrivatePaths
