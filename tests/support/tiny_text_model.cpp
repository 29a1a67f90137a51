/*
 * Runs Python scripts from tools/ with /usr/bin/python3. It makes tiny text models once per set of
 * options and lays a model folder out in the hub-cache shape, with the snapshot files and
 * refs/main.
 */
#include "tests/support/tiny_text_model.h"

#include "tests/support/temp_home.h"

#include <QFile>
#include <QProcess>

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace korvel::testing {

std::string runTool(const QString& script, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    process.start("/usr/bin/python3", QStringList{sourcePath("tools/" + script)} + arguments);
    // Writing needs a running process, so a failed start throws before any input is sent.
    if (!process.waitForStarted())
        throw std::runtime_error("cannot start /usr/bin/python3");
    process.write(input);
    // Closing stdin lets a script that reads its input to the end finish, instead of waiting until
    // the 120-second timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error((script + " failed: ").toStdString() + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput().toStdString();
}

std::filesystem::path tinyTextModel(const QStringList& options)
{
    static std::mutex mutex;
    static std::map<QString, std::filesystem::path> made;
    // The lock stays held while the maker runs, so concurrent callers wait and each option set is
    // made only once.
    std::lock_guard lock(mutex);
    // The options are joined with spaces, so {"a b"} and {"a", "b"} share one key and one model.
    const QString key = options.join(' ');
    if (auto it = made.find(key); it != made.end())
        return it->second;
    const QString folder = makeTempDir("tiny-qwen3");
    runTool("make_tiny_qwen3.py", QStringList{folder} + options);
    return made[key] = std::filesystem::path(folder.toStdString());
}

void placeInHubCache(const std::filesystem::path& model, const std::filesystem::path& cacheRoot, const std::string& repo)
{
    std::string folderName = "models--" + repo;
    // Every slash becomes "--". Example: "mlx-community/x" gives "models--mlx-community--x".
    for (std::size_t at = folderName.find('/'); at != std::string::npos; at = folderName.find('/'))
        folderName.replace(at, 1, "--");
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const auto snapshot = cacheRoot / folderName / "snapshots" / commit;
    std::filesystem::create_directories(snapshot);
    std::filesystem::create_directories(cacheRoot / folderName / "refs");
    // Each entry at the model folder's top level is copied into the snapshot, replacing any file
    // already there.
    for (const auto& entry : std::filesystem::directory_iterator(model))
        std::filesystem::copy_file(entry.path(), snapshot / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    // The ref is written after the snapshot is filled.
    std::ofstream(cacheRoot / folderName / "refs" / "main") << commit;
}

} // namespace korvel::testing
