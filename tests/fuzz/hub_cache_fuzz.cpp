/*
 * Splits the input on NUL into a repository name, a revision, text for the cached "main" ref, and
 * requested file names. It then looks them up in a small offline cache under a temporary root.
 * Each resolved repository folder must lie under the root, and any found snapshot must lie under
 * the one prepared repository's snapshots folder.
 */
#include "inference/hub/hub.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <unistd.h>

// Input: NUL-separated fields: a repository name, a revision, the text of the cache's ref file
// for "main", then the files asked for. A lookup reads the cache only; whatever the names hold,
// it finds nothing outside the cache root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace fs = std::filesystem;
    using namespace korvel::hub;
    // The process id in the name keeps concurrent fuzzing processes from sharing one cache root.
    static const fs::path root = fs::temp_directory_path() / ("korvel-fuzz-hub-" + std::to_string(::getpid()));
    // The cache layout with one snapshot "abc" holding config.json is made once, and removed at
    // exit.
    static const bool made = [] {
        fs::create_directories(root / "models--owner--name" / "refs");
        fs::create_directories(root / "models--owner--name" / "snapshots" / "abc");
        std::ofstream(root / "models--owner--name" / "snapshots" / "abc" / "config.json") << "{}";
        std::atexit([] { std::error_code error; fs::remove_all(root, error); });
        return true;
    }();
    (void)made;

    const QList<QByteArray> fields = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    auto field = [&](qsizetype i) { return i < fields.size() ? fields[i].toStdString() : std::string(); };
    // The ref file is rewritten on every input, so "main" points wherever field 2 says, including
    // paths with separators or dots.
    std::ofstream(root / "models--owner--name" / "refs" / "main", std::ios::trunc) << field(2);
    std::vector<std::string> files;
    for (qsizetype i = 3; i < fields.size(); ++i)
        files.push_back(fields[i].toStdString());

    HubSettings settings;
    settings.cacheRoot = root;
    settings.offline = true;
    // Each fuzzed value is paired with the real repository and the real revision, so the fuzzed
    // ref text is also reached through the existing folder.
    for (const std::string& repo : {field(0), std::string("owner/name")})
        for (const std::string& revision : {field(1), std::string("main")}) {
            try {
                const fs::path folder = repoCacheFolder(repo, settings);
                // Compares against the root plus "/" so a sibling folder sharing the root's name
                // as a prefix does not pass.
                if (folder.lexically_normal().string().rfind(root.string() + "/", 0) != 0)
                    __builtin_trap();
                if (const auto snapshot = cachedSnapshot(repo, revision, files, settings)) {
                    const std::string inside = (root / "models--owner--name" / "snapshots").string() + "/";
                    // weakly_canonical resolves ".." and symlinks before the prefix check, so a
                    // snapshot reached through them is judged by where it really is.
                    if (fs::weakly_canonical(*snapshot).string().rfind(inside, 0) != 0)
                        __builtin_trap();
                }
            } catch (const HubError&) {
            }
        }
    return 0;
}
