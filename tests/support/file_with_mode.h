#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace korvel::testing {

// Writes a whole file (making its folder) and gives it `mode`; a failure fails the test.
void writeFileWithMode(const QString& path, const QByteArray& data, mode_t mode = 0600);

// The type and permission bits of what is at the path, the link itself for a link; 0 for nothing.
mode_t typeAndModeOf(const QString& path);

} // namespace korvel::testing
