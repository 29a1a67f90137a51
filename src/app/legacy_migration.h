#pragma once

#include <QString>

namespace korvel {
class UserDefaults;
}

// The one-time carry-over of the earlier edition's settings and files, run on the normal launch
// before the settings defaults are registered.
namespace korvel::LegacyMigration {

inline constexpr const char* earlierDomain = "local.stt.Hollin";

// Copies the earlier settings the user never set here, moves the earlier support folder, log folder
// and log files into Korvel's places, sets "migratedFromHollin" and logs what it carried over.
// Never fails; after the first run it does nothing.
void run();
// The same for given defaults (with the earlier domain's file in the same folder) and home folder.
void run(UserDefaults& defaults, const QString& home);

// Moves `source` to `destination` when that is missing, or the entries of a source folder that the
// destination folder lacks; true when something moved. Two files: nothing is touched.
bool merge(const QString& source, const QString& destination);

} // namespace korvel::LegacyMigration
