#pragma once

#include <QString>

#include <optional>

namespace korvel::DamagedFile {

// A name beside `path` that nothing uses yet: "<path>.corrupt-<UTC time>", with "-2", "-3"...
// when that name is taken. Nothing when none is free.
std::optional<QString> asideName(const QString& path);

// Renames a file that could not be read to asideName(path), so that nothing ever writes over what
// it holds. Answers the new path, or nothing when the rename failed.
std::optional<QString> keepAside(const QString& path);

} // namespace korvel::DamagedFile
