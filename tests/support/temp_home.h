#pragma once

#include <QString>

namespace korvel::testing {

// Points HOME at a new temporary folder (removed at exit) and returns it.
QString useFreshHome();
// A new empty folder below the current home, for one test's files.
QString makeTempDir(const QString& name = "t");
// The path of a file in the source tree or the build tree.
QString sourcePath(const QString& relative);
QString binaryPath(const QString& relative);

} // namespace korvel::testing
