#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Replacing a whole file so that a failure at any step leaves the old file as it was.
namespace korvel::AtomicFile {

// Writes `data` to a new file beside `path` (created owner-only, then given `mode`), checks every
// write, syncs it to the disk, renames it over `path` and syncs the folder. Answers nothing on
// success, else why it failed ("No space left on device"); on failure the new file is removed and
// `path` is untouched. The folder must exist. Something at `path` that is not a regular file (a
// named pipe, a folder) is never replaced: the answer then says what it is. A link is replaced by
// the new file, never written through.
std::optional<QString> write(const QString& path, const QByteArray& data, mode_t mode = 0600);

// Removes the new files that writes of `path` left behind when the process ended before their
// rename (a crash, a power cut): regular files of this user named as write() names them. Only
// while nothing else writes `path`. Answers how many were removed.
int removeLeftovers(const QString& path);

} // namespace korvel::AtomicFile
