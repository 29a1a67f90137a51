#pragma once

#include <QString>

#include <optional>

namespace korvel::DamagedFile {

// Renames a file that could not be read to "<path>.corrupt-<UTC time>" (with "-2", "-3"... when
// that name is taken), so that nothing ever writes over what it holds. Answers the new path, or
// nothing when the rename failed.
std::optional<QString> keepAside(const QString& path);

} // namespace korvel::DamagedFile
