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
// `path` is untouched. The folder must exist.
std::optional<QString> write(const QString& path, const QByteArray& data, mode_t mode = 0600);

} // namespace korvel::AtomicFile
