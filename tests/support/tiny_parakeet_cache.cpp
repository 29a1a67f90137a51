/*
 * Sets up a hub-cache model repository holding a freshly made tiny model. It creates the snapshot
 * folder, points refs/main at a fixed commit name, and copies the maker's config and weights into
 * the snapshot. The shared v2 cache is built once per process, the first time it is asked for.
 */
#include "tests/support/tiny_parakeet_cache.h"

#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <fstream>

namespace korvel::testing {

std::filesystem::path installTinyParakeet(const QString& cache, const std::string& variant, int seed)
{
    namespace fs = std::filesystem;
    // The hub cache layout: refs/main names the commit whose snapshot holds the files.
    const fs::path repo = fs::path(cache.toStdString()) / ("models--mlx-community--parakeet-tdt-0.6b-" + variant);
    // Any fixed 40-character name works, because refs/main records the same string and the reader
    // follows it to the snapshot.
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path snapshot = repo / "snapshots" / commit;
    fs::create_directories(snapshot);
    fs::create_directories(repo / "refs");
    // The ref holds just the commit name, with no trailing newline.
    std::ofstream(repo / "refs" / "main") << commit;
    const fs::path tiny = makeTinyParakeet(variant, seed);
    for (const char* file : {"config.json", "model.safetensors"})
        fs::copy(tiny / file, snapshot / file, fs::copy_options::overwrite_existing);
    // Returns the maker's folder, not the snapshot, because the oracle reads the model from there.
    return tiny;
}

const TinySpeechCache& sharedTinyV2Cache()
{
    // A function-local static is initialised once, even when threads first call at the same time.
    static const TinySpeechCache shared = [] {
        TinySpeechCache made;
        made.cache = makeTempDir("hub");
        made.model = installTinyParakeet(made.cache, "v2", 4);
        return made;
    }();
    return shared;
}

} // namespace korvel::testing
