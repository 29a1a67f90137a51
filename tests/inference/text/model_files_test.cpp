/*
 * Tests that a model repository is fetched from a hub over HTTP and that repository ids are
 * checked. A loopback server answers the revision listing, which gives a commit sha and each
 * file's name and size, and serves each file under a resolve path for that commit. HubEnvironment
 * points the hub client's environment at that server and at a fresh cache folder for the test's
 * lifetime, then turns offline mode back on. The download test resolves and loads the model,
 * resolves again to show the cache is used without requests, then deletes the weights to show they
 * are fetched again.
 */
#include "inference/tensor/thread_pool.h"
#include "inference/text/runtime.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <fstream>
#include <sstream>

using namespace korvel;
using namespace korvel::text;

namespace {

// Reads the file as raw bytes, so the body served and the size listed for it agree exactly.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Points the hub client at a loopback server and a fresh cache for one test.
struct HubEnvironment {
    explicit HubEnvironment(const std::string& endpoint)
    {
        cache = std::filesystem::path(korvel::testing::makeTempDir("hub-dl").toStdString());
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(endpoint));
        qputenv("HF_HUB_CACHE", QByteArray::fromStdString(cache.string()));
        qputenv("HF_HUB_OFFLINE", "0");
    }
    ~HubEnvironment()
    {
        qunsetenv("HF_ENDPOINT");
        qunsetenv("HF_HUB_CACHE");
        // Sets offline mode back to 1 rather than unsetting it, so later tests in the process do
        // not reach a hub.
        qputenv("HF_HUB_OFFLINE", "1");
    }
    std::filesystem::path cache;
};

} // namespace

// A model missing from the cache is downloaded with progress as a fraction of its bytes and
// then loads; once the snapshot is complete, it is used without any request to the hub.
TEST(ModelFilesTest, DownloadsOnceWithProgressThenUsesTheCache)
{
    korvel::testing::LoopbackHttpServer server;
    const std::string repo = "test/tiny-qwen3", commit = "1111111111111111111111111111111111111111";
    const auto model = korvel::testing::tinyTextModel();
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& entry : std::filesystem::directory_iterator(model)) {
        const std::string name = entry.path().filename().string(), body = readFile(entry.path());
        // These sizes are what the download progress is reported against, as a fraction of the
        // total bytes.
        siblings.push_back({{"rfilename", name}, {"size", body.size()}});
        server.route("/" + repo + "/resolve/" + commit + "/" + name, {.body = body});
    }
    server.route("/api/models/" + repo + "/revision/main",
                 {.body = nlohmann::json{{"sha", commit}, {"siblings", siblings}}.dump()});
    HubEnvironment environment(server.url());

    std::vector<double> progress;
    const auto folder = resolveModelFolder(repo, "main", [&](double f) { progress.push_back(f); });
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_NO_THROW(ModelContainer::load(folder, {}, tensor::ComputePool::shared()));

    // Taken before the second resolve: an unchanged count afterwards shows the complete snapshot
    // was served with no request at all.
    const std::size_t before = server.requestCount();
    progress.clear();
    EXPECT_EQ(resolveModelFolder(repo, "main", [&](double f) { progress.push_back(f); }), folder);
    EXPECT_EQ(server.requestCount(), before);
    EXPECT_TRUE(progress.empty());

    // A snapshot that lost its weights is not complete: they are fetched again.
    std::filesystem::remove(folder / "model.safetensors");
    EXPECT_EQ(resolveModelFolder(repo, "main", {}), folder);
    EXPECT_GT(server.requestCount(), before);
    EXPECT_TRUE(std::filesystem::exists(folder / "model.safetensors"));
}

TEST(ModelFilesTest, RepositoryIdsAreChecked)
{
    for (const char* bad : {"", "name", "a/b/c", "../x", "a/..", "-a/b", "a b/c", "a/b?c", "a--b/c"})
        EXPECT_THROW(checkRepositoryId(bad), std::invalid_argument) << bad;
    for (const char* good : {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "a/b", "A_1/b.c"})
        EXPECT_NO_THROW(checkRepositoryId(good)) << good;
}
