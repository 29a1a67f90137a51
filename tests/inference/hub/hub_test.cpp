/*
 * Tests snapshotDownload and cachedSnapshot against a loopback HTTP server and a per-test
 * temporary cache folder. The Hub fixture points HubSettings at both. Its helpers register the
 * metadata route and per-file routes keyed by revision, and count requests by path suffix, so a
 * test can prove the cache answered without the network. Cases cover redirects, resuming from
 * .part files, progress callbacks that throw, cleanup after failures, offline mode, link-based
 * snapshot layouts, name checks, settings taken from the environment, and the SHA-256 helper.
 */
#include "src/inference/hub/hub.h"
#include "src/inference/hub/sha256.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

namespace korvel::hub {
namespace {

namespace fs = std::filesystem;
using korvel::testing::HttpRoute;
using korvel::testing::LoopbackHttpServer;

const std::string kRepo = "acme/tiny-model";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// A file that cannot be opened reads as an empty string rather than throwing, so a comparison
// against expected content simply fails.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& content)
{
    // Parent folders are created first, so tests can seed cache paths that do not exist yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string randomBytes(std::size_t size, unsigned seed)
{
    // Seeded, so a given seed yields the same bytes on every run. Distinct seeds give distinct
    // content, which the digest-mismatch case relies on.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string sha256Of(const std::string& data)
{
    Sha256 hash;
    hash.update(data);
    return hash.hexDigest();
}

// Returns the HubError message, or "(no error)" when nothing was thrown. Any other exception type
// propagates and fails the test.
std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const HubError& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<fs::path> filesBelow(const fs::path& root)
{
    std::vector<fs::path> found;
    std::error_code error;
    // An error such as a missing root ends the walk quietly, so a cache folder that was never
    // created lists as empty.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_directory()) {
            found.push_back(fs::relative(it->path(), root));
        }
    }
    // Paths are made relative to root and sorted, so tests can compare against a fixed, ordered
    // list.
    std::sort(found.begin(), found.end());
    return found;
}

class Hub : public ::testing::Test {
protected:
    // Also called again by table tests, for a fresh server and cache per case.
    void SetUp() override
    {
        // A new server for each call drops the routes and request log of any earlier table case.
        server = std::make_unique<LoopbackHttpServer>();
        settings = HubSettings{};
        // cacheRoot is a subfolder not yet created inside a fresh temporary folder. This lets
        // tests check that a rejected call created nothing at all.
        settings.cacheRoot = fs::path(korvel::testing::makeTempDir("hub").toStdString()) / "cache";
        settings.endpoint = server->url();
        // Set explicitly, so every case starts online whatever HubSettings defaults to.
        settings.offline = false;
    }

    // The cache folder is "models--" followed by the repo with its '/' written as "--".
    fs::path repoDir() const { return settings.cacheRoot / "models--acme--tiny-model"; }
    fs::path snapshot(const std::string& commit = kCommit) const { return repoDir() / "snapshots" / commit; }

    void serveFile(const std::string& file, HttpRoute route, const std::string& revision = kCommit)
    {
        server->route("/" + kRepo + "/resolve/" + revision + "/" + file, std::move(route));
    }
    // The repository's metadata: each file with its size, and with its SHA-256 when it is "LFS".
    void serveMetadata(const std::vector<std::tuple<std::string, std::string, bool>>& files)
    {
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& [name, content, lfs] : files) {
            nlohmann::json sibling = {{"rfilename", name}, {"size", content.size()}};
            if (lfs) {
                // The digest is computed from the content given here, so a case can announce one
                // content and serve another.
                sibling["lfs"] = {{"sha256", sha256Of(content)}, {"size", content.size()}};
            }
            siblings.push_back(sibling);
        }
        // Only revision "main" gets metadata, answering with kCommit. Any other revision, such as
        // "v2", is left unrouted, which the tests see as HTTP 404.
        server->route("/api/models/" + kRepo + "/revision/main",
                     HttpRoute{.body = nlohmann::json{{"sha", kCommit}, {"siblings", siblings}}.dump()});
    }
    std::size_t requestsFor(const std::string& file) const
    {
        std::size_t count = 0;
        for (const auto& r : server->requests()) {
            // Adds 1 for each request whose path ends with file. The size check comes first, so
            // compare never starts before the path's beginning.
            count += r.path.size() >= file.size() && r.path.compare(r.path.size() - file.size(), file.size(), file) == 0;
        }
        return count;
    }

    std::unique_ptr<LoopbackHttpServer> server;
    HubSettings settings;
};

TEST_F(Hub, DownloadsThroughRedirectsThenAnswersFromTheCacheWithoutAnyRequest)
{
    const std::string config = R"({"model": "tiny"})";
    const std::string weights = randomBytes(300000, 1);
    // README.md is listed by the server but not requested, and the exact file list below shows it
    // never reaches the cache.
    serveMetadata({{"config.json", config, false}, {"model.safetensors", weights, true}, {"README.md", "x", false}});
    serveFile("config.json", {.body = config});
    // The weights arrive through a redirect to /cdn/blob-1, so the downloader has to follow
    // Location.
    serveFile("model.safetensors", {.status = 302, .location = "/cdn/blob-1"});
    server->route("/cdn/blob-1", {.body = weights});

    std::vector<double> progress;
    const fs::path folder =
        snapshotDownload(kRepo, "main", {"config.json", "model.safetensors"}, [&](double f) { progress.push_back(f); },
                         settings);
    EXPECT_EQ(folder, snapshot());
    EXPECT_EQ(readFile(folder / "config.json"), config);
    EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
    EXPECT_EQ(readFile(repoDir() / "refs" / "main"), kCommit);
    // Only refs/main and the two requested files remain. No blob folder, .part file or unrequested
    // file is left behind.
    EXPECT_EQ(filesBelow(repoDir()), (std::vector<fs::path>{"refs/main", "snapshots/" + kCommit + "/config.json",
                                                             "snapshots/" + kCommit + "/model.safetensors"}));
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    const auto requests = server->requests();
    // Four requests: metadata, config.json, the redirected weights URL and the CDN blob.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/api/models/" + kRepo + "/revision/main?blobs=true");

    // The second call must answer wholly from the cache: one progress report of exactly 1.0 and no
    // new request.
    const std::size_t before = server->requestCount();
    progress.clear();
    EXPECT_EQ(snapshotDownload(kRepo, "main", {"config.json", "model.safetensors"}, [&](double f) { progress.push_back(f); },
                               settings),
              folder);
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {"config.json"}, settings), folder);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(server->requestCount(), before);
    // A file never downloaded makes cachedSnapshot return nullopt, even though the snapshot folder
    // exists.
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {"config.json", "tokenizer.json"}, settings), std::nullopt);
}

TEST_F(Hub, TakesTheFileListFromTheServerWhenNoneIsGiven)
{
    serveMetadata({{"config.json", "{}", false}, {"sub/tokenizer.json", "[1]", false}});
    serveFile("config.json", {.body = "{}"});
    serveFile("sub/tokenizer.json", {.status = 500}); // the first try fails half way through the list
    // The error names the failing file and the HTTP status.
    EXPECT_NE(errorOf([&] { snapshotDownload(kRepo, "main", {}, {}, settings); }).find("sub/tokenizer.json: download failed: HTTP 500"),
              std::string::npos);
    // A half-done snapshot is not taken for a whole one.
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {}, settings), std::nullopt);

    // The retry serves the file, and the call with no list then fetches whatever the first attempt
    // did not finish.
    serveFile("sub/tokenizer.json", {.body = "[1]"});
    const fs::path folder = snapshotDownload(kRepo, "main", {}, {}, settings);
    EXPECT_EQ(readFile(folder / "sub/tokenizer.json"), "[1]");
    const std::size_t before = server->requestCount();
    // Once the snapshot is complete, even a call with no file list answers from the cache, with no
    // metadata request.
    EXPECT_EQ(snapshotDownload(kRepo, "main", {}, {}, settings), folder);
    EXPECT_EQ(server->requestCount(), before);
}

TEST_F(Hub, UsesTheRevisionWhenTheMetadataCallFails)
{
    // No metadata route exists, so the metadata call fails and the file is fetched and stored
    // under the revision name "main" rather than a commit.
    serveFile("config.json", {.body = "{}"}, "main");
    const fs::path folder = snapshotDownload(kRepo, "main", {"config.json"}, {}, settings);
    EXPECT_EQ(folder, snapshot("main"));
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
    const std::size_t before = server->requestCount();
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {"config.json"}, settings), folder);
    EXPECT_EQ(snapshotDownload(kRepo, "main", {"config.json"}, {}, settings), folder);
    EXPECT_EQ(server->requestCount(), before);
    // Without metadata there is no file list to fall back on.
    EXPECT_NE(errorOf([&] { snapshotDownload(kRepo, "v2", {}, {}, settings); }).find("cannot list the repository's files: HTTP 404"),
              std::string::npos);
}

TEST_F(Hub, ContinuesAfterAConnectionDroppedHalfWay)
{
    const std::string weights = randomBytes(200000, 2);
    struct Case {
        const char* label;
        bool announced; // size and digest in the metadata
        bool ignoreRange;
    };
    // Three servers: one that honours Range, one that ignores it and resends from the start, and
    // one with no metadata, so size and digest are unknown. Each drops the first connection after
    // 80000 bytes.
    for (const Case c : {Case{"resumed", true, false}, Case{"restarted", true, true}, Case{"unannounced", false, false}}) {
        SCOPED_TRACE(c.label);
        // SetUp runs again per case, giving each one a fresh server and cache.
        SetUp();
        if (c.announced) {
            serveMetadata({{"model.safetensors", weights, true}});
        }
        // Without metadata the download is addressed by "main", not by the commit.
        serveFile("model.safetensors", {.body = weights, .ignoreRange = c.ignoreRange, .dropTimes = 1, .dropAfter = 80000},
                  c.announced ? kCommit : "main");
        const fs::path folder = snapshotDownload(kRepo, "main", {"model.safetensors"}, {}, settings);
        EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
        // On success the .part file is gone and only the final name remains.
        EXPECT_FALSE(fs::exists(folder / "model.safetensors.part"));
        const auto requests = server->requests();
        // Exactly two requests: the dropped one and a single resume that asks from byte 80000.
        ASSERT_EQ(requestsFor("model.safetensors"), 2u);
        EXPECT_EQ(requests.back().range, "bytes=80000-");
    }
}

TEST_F(Hub, AProgressCallbackMayStopTheDownloadAndTheNextCallResumes)
{
    struct Stop {};
    const std::string weights = randomBytes(400000, 5);
    serveMetadata({{"model.safetensors", weights, true}});
    serveFile("model.safetensors", {.body = weights});
    // A callback that throws stops the download, and the exception reaches the caller as its own
    // type, not as a HubError.
    EXPECT_THROW(snapshotDownload(kRepo, "main", {"model.safetensors"},
                                  [](double f) {
                                      if (f > 0.3) {
                                          throw Stop{};
                                      }
                                  },
                                  settings),
                 Stop);
    EXPECT_FALSE(fs::exists(snapshot() / "model.safetensors"));
    // The partial data stays in the .part file, strictly between empty and complete, while the
    // final name does not exist.
    const auto kept = fs::file_size(snapshot() / "model.safetensors.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, weights.size());

    // The next call resumes: its last request asks for the bytes from the kept size onward.
    EXPECT_EQ(readFile(snapshotDownload(kRepo, "main", {"model.safetensors"}, {}, settings) / "model.safetensors"), weights);
    EXPECT_EQ(server->requests().back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Hub, FailedDownloadsLeaveNoFileInPlace)
{
    const std::string weights = randomBytes(50000, 3);
    struct Case {
        const char* label;
        HttpRoute route;
        std::string announced; // the content the metadata describes
        std::string expected;
    };
    // Four failures: a 404; a body of 40000 bytes while the metadata says 50000; 50000 other bytes
    // whose digest differs from the announced one; and a Content-Length 1000 bytes past the body.
    const std::vector<Case> cases = {
        {"not found", {.status = 404}, "", "model.safetensors: download failed: HTTP 404 (http://127.0.0.1:"},
        {"shorter than the metadata says", {.body = weights.substr(0, 40000)}, weights,
         "downloaded 40000 bytes, but the file has 50000"},
        {"other content than announced", {.body = randomBytes(50000, 4)}, weights, "SHA-256"},
        {"shorter than its Content-Length", {.body = weights, .announceExtra = 1000}, "", "download failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        // A token is set so the checks below can prove it is neither sent over plain http nor
        // echoed into error text.
        settings.token = "secret-token";
        if (!c.announced.empty()) {
            serveMetadata({{"model.safetensors", c.announced, true}});
        }
        serveFile("model.safetensors", c.route, c.announced.empty() ? "main" : kCommit);
        const std::string error = errorOf([&] { snapshotDownload(kRepo, "main", {"model.safetensors"}, {}, settings); });
        // Every error names the repo as well as the case's reason.
        EXPECT_NE(error.find(kRepo), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find("secret-token"), std::string::npos);
        // At most three requests for the file, so retrying stops.
        EXPECT_LE(requestsFor("model.safetensors"), 3u);
        for (const auto& r : server->requests()) {
            EXPECT_EQ(r.authorization, ""); // never sent over plain http
        }
        // No file named model.safetensors may exist anywhere under the cache, whatever .part files
        // remain.
        const auto left = filesBelow(settings.cacheRoot);
        EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const fs::path& p) { return p.filename() == "model.safetensors"; }));
        // No ref is written for a failed download, so nothing later takes the snapshot as
        // resolved.
        EXPECT_FALSE(fs::exists(repoDir() / "refs"));
        EXPECT_EQ(cachedSnapshot(kRepo, "main", {"model.safetensors"}, settings), std::nullopt);
    }

    // Once the server sends the whole file, the next call completes it, whatever .part was left.
    serveFile("model.safetensors", {.body = weights}, "main");
    // The last case's server and settings are still in place, so this call meets whatever .part
    // that case left and must still produce the full file.
    EXPECT_EQ(readFile(snapshotDownload(kRepo, "main", {"model.safetensors"}, {}, settings) / "model.safetensors"), weights);
}

TEST_F(Hub, OfflineModeNamesTheMissingFileAndSendsNothing)
{
    settings.offline = true;
    // Offline mode is given one of the two requested files.
    writeFile(snapshot("main") / "config.json", "{}");
    const std::string error =
        errorOf([&] { snapshotDownload(kRepo, "main", {"config.json", "model.safetensors"}, {}, settings); });
    // The error names the repo, the missing file and the environment setting that turned offline
    // mode on.
    EXPECT_NE(error.find(kRepo + ": model.safetensors is not in the model cache"), std::string::npos) << error;
    EXPECT_NE(error.find("HF_HUB_OFFLINE=1"), std::string::npos) << error;
    EXPECT_EQ(snapshotDownload(kRepo, "main", {"config.json"}, {}, settings), snapshot("main"));
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(Hub, FindsSnapshotsMadeOfLinksIntoBlobs)
{
    // As other tools lay a snapshot out: files are relative links to content-named blobs.
    writeFile(repoDir() / "blobs" / "aa11", "{}");
    writeFile(repoDir() / "blobs" / "bb22", "weights");
    // The ref ends with a newline, which has to be dropped to find the commit folder.
    writeFile(repoDir() / "refs" / "main", kCommit + "\n");
    fs::create_directories(snapshot() / "sub");
    fs::create_symlink("../../blobs/aa11", snapshot() / "config.json");
    // The nested file needs one more "../" to reach the same blobs folder.
    fs::create_symlink("../../../blobs/bb22", snapshot() / "sub" / "model.safetensors");
    // A link whose blob is missing counts as an absent file.
    fs::create_symlink("../../blobs/gone", snapshot() / "dangling.json");

    settings.endpoint = "http://127.0.0.1:9"; // nothing may be asked
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {"config.json", "sub/model.safetensors"}, settings), snapshot());
    EXPECT_EQ(snapshotDownload(kRepo, "main", {"config.json", "sub/model.safetensors"}, {}, settings), snapshot());
    // Asking by the commit id itself finds the snapshot folder directly, without reading refs.
    EXPECT_EQ(cachedSnapshot(kRepo, kCommit, {"config.json"}, settings), snapshot());
    EXPECT_EQ(readFile(snapshot() / "sub/model.safetensors"), "weights");
    EXPECT_EQ(cachedSnapshot(kRepo, "main", {"dangling.json"}, settings), std::nullopt);
    // A revision with no ref and no folder is not in the cache.
    EXPECT_EQ(cachedSnapshot(kRepo, "other", {"config.json"}, settings), std::nullopt);
}

TEST_F(Hub, RejectsUnsafeNamesBeforeTouchingDiskOrNetwork)
{
    struct Case {
        std::string repo, revision, file;
    };
    // Repos must be exactly owner and name; "--" is refused because the cache folder name uses it
    // as a separator. Revisions and files must not be empty, absolute, contain "..", backslashes,
    // doubled or trailing slashes, or be "." or contain a newline.
    const std::vector<Case> cases = {
        {"../evil", "main", "a"},      {"/abs/name", "main", "a"},   {"a/b/c", "main", "a"},
        {"a\\b", "main", "a"},         {"", "main", "a"},            {"a//b", "main", "a"},
        {"owner/..", "main", "a"},     {"own--er/x", "main", "a"},   {"owner/na me", "main", "a"},
        {kRepo, "../main", "a"},       {kRepo, "main/../x", "a"},    {kRepo, "", "a"},
        {kRepo, "/main", "a"},         {kRepo, "ma\\in", "a"},       {kRepo, "main", "../a"},
        {kRepo, "main", "/etc/passwd"}, {kRepo, "main", "a/../b"},   {kRepo, "main", "a\\b"},
        {kRepo, "main", "a//b"},       {kRepo, "main", ""},          {kRepo, "main", "dir/"},
        {kRepo, "main", "."},          {kRepo, "main", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + " | " + c.revision + " | " + c.file);
        // Both entry points must reject each case with a HubError.
        EXPECT_THROW(cachedSnapshot(c.repo, c.revision, {c.file}, settings), HubError);
        EXPECT_THROW(snapshotDownload(c.repo, c.revision, {c.file}, {}, settings), HubError);
    }
    // After all the rejections, no request was sent and the cache root was never created.
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_FALSE(fs::exists(settings.cacheRoot));

    // A file list from the server is outside input too.
    serveMetadata({{"../../escape.txt", "x", false}});
    EXPECT_NE(errorOf([&] { snapshotDownload(kRepo, "main", {}, {}, settings); }).find("\"../../escape.txt\" is not a safe"),
              std::string::npos);
    // Only the metadata request was made. The listed name was refused before any file was fetched.
    EXPECT_EQ(server->requestCount(), 1u);
    // Nothing was written anywhere under the temporary folder, not even the cache root.
    EXPECT_TRUE(filesBelow(settings.cacheRoot.parent_path()).empty());
}

TEST(HubSettings, ComeFromTheEnvironment)
{
    // The six variables are saved and cleared first. They are restored at the end so later tests
    // in the same process see the original environment; EXPECT failures do not abort, so the
    // restoring still runs.
    const char* names[] = {"HF_HUB_CACHE", "HF_HOME", "HF_ENDPOINT", "HF_HUB_OFFLINE", "HF_TOKEN", "HOME"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    ::setenv("HOME", "/home/someone", 1);
    // With only HOME set, the cache root is HOME/.cache/huggingface/hub, the endpoint is the
    // public default, the mode is online and there is no token.
    auto s = HubSettings::fromEnvironment();
    EXPECT_EQ(s.cacheRoot, "/home/someone/.cache/huggingface/hub");
    EXPECT_EQ(s.endpoint, "https://huggingface.co");
    EXPECT_FALSE(s.offline);
    EXPECT_EQ(s.token, "");

    ::setenv("HF_HOME", "/data/hf", 1);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:8080/", 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    ::setenv("HF_TOKEN", "t", 1);
    // HF_HOME moves the cache to HF_HOME/hub, the endpoint loses its trailing slash and
    // HF_HUB_OFFLINE=1 turns offline mode on.
    s = HubSettings::fromEnvironment();
    EXPECT_EQ(s.cacheRoot, "/data/hf/hub");
    EXPECT_EQ(s.endpoint, "http://127.0.0.1:8080");
    EXPECT_TRUE(s.offline);
    EXPECT_EQ(s.token, "t");

    ::setenv("HF_HUB_CACHE", "/fast/cache", 1);
    ::setenv("HF_HUB_OFFLINE", "0", 1);
    // HF_HUB_CACHE takes precedence over HF_HOME, and "0" means online.
    s = HubSettings::fromEnvironment();
    EXPECT_EQ(s.cacheRoot, "/fast/cache");
    EXPECT_FALSE(s.offline);

    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

TEST(Sha256, MatchesPublishedDigestsWhateverTheChunking)
{
    const std::string million(1000000, 'a');
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, digest] : vectors) {
        // The chunk sizes 1, 63, 64 and 1000, plus one longer than the text, split the input
        // across the 64-byte block boundary in different ways. For the empty text no update runs
        // at all.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, text.size() + 1}) {
            // Byte-by-byte hashing is skipped for the million-byte input.
            if (chunk == 1 && text.size() > 1000) {
                continue;
            }
            Sha256 hash;
            for (std::size_t at = 0; at < text.size(); at += chunk) {
                hash.update(std::string_view(text).substr(at, chunk));
            }
            EXPECT_EQ(hash.hexDigest(), digest) << text.size() << " bytes in chunks of " << chunk;
        }
    }
    // sha256File must give the same digest from a file on disk as the in-memory hash of "abc".
    const auto path = fs::path(korvel::testing::makeTempDir("sha").toStdString()) / "a";
    writeFile(path, "abc");
    EXPECT_EQ(sha256File(path), vectors[1].second);
}

} // namespace
} // namespace korvel::hub
