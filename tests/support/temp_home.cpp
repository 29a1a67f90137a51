/*
 * Gives each test program a throwaway HOME. useFreshHome must run first, as the test main does,
 * because makeTempDir builds its folders under whatever HOME is set. The home's QTemporaryDir
 * lives in a function-local static and is released at exit.
 */
#include "tests/support/temp_home.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace korvel::testing {

namespace {
std::unique_ptr<QTemporaryDir>& homeDir()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
} // namespace

QString useFreshHome()
{
    // Assigning a new pointer destroys any earlier QTemporaryDir, which removes the earlier home.
    homeDir() = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/korvel-test-XXXXXX");
    const QString path = homeDir()->path();
    QDir(path).mkpath("Library/Logs");
    qputenv("HOME", path.toLocal8Bit());
    // Caches (packed speech weights) go below the fresh home too.
    qunsetenv("XDG_CACHE_HOME");
    // Never reach out for models in tests.
    qputenv("HF_HUB_OFFLINE", "1");
    // A handler is registered on each call, but resetting an already empty pointer does nothing.
    std::atexit([] { homeDir().reset(); });
    return path;
}

QString makeTempDir(const QString& name)
{
    static int counter = 0;
    // The counter grows for the whole process, so names repeat only across processes. Example:
    // "audio" twice gives audio-1, then audio-2.
    const QString path = QString::fromLocal8Bit(qgetenv("HOME")) + "/tmp/" + name + "-" + QString::number(++counter);
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString sourcePath(const QString& relative) { return QStringLiteral(KORVEL_SOURCE_DIR "/") + relative; }

QString binaryPath(const QString& relative) { return QStringLiteral(KORVEL_BINARY_DIR "/") + relative; }

} // namespace korvel::testing
