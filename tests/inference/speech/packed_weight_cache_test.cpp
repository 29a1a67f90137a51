/*
 * Checks the packed-weight cache end to end. A tiny generated model is loaded once without a cache
 * to get reference encoder values and tokens. It is then loaded through a cache folder, and every
 * load must reproduce the reference bit for bit. Each cached load captures stderr and calls
 * PackedWeightCache::waitForWrites before the folder is inspected, so the tests can check both
 * that a good file is used silently and that each damaged, foreign or stale file is reported on
 * one line naming the file and then rebuilt. Separate tests call defaultFolder, identify, write
 * and open directly to cover folder choice, keying, owner expiry and cleanup of temporary files.
 */
#include "inference/speech/encoder.h"
#include "inference/speech/features.h"
#include "inference/speech/packed_weight_cache.h"
#include "inference/speech/packed_weight_file.h"
#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace korvel::speech {
namespace {

namespace fs = std::filesystem;

// What a model gives, compared bit for bit: the encoder's output and the tokens.
struct Output {
    std::vector<float> encoder;
    std::vector<int> tokens;
    // memcmp compares raw bits, so a different NaN payload or a sign of zero also counts as a
    // difference.
    bool operator==(const Output& o) const
    {
        return encoder.size() == o.encoder.size()
               && std::memcmp(encoder.data(), o.encoder.data(), encoder.size() * sizeof(float)) == 0
               && tokens == o.tokens;
    }
};

// The static keeps the synthesized speech to one computation per process.
const std::vector<float>& speechSamples()
{
    static const auto samples = testing::espeakSamples("The cat sat on the mat.");
    return samples;
}

// The tokens are flattened into triples of id, frame and duration, so a change in timing also
// breaks equality.
Output run(const ParakeetModel& model)
{
    Output out;
    const Features features = FeatureExtractor(model.config().preprocessor).compute(speechSamples());
    out.encoder = encode(model, features).values;
    for (const auto& t : recognize(model, speechSamples()).tokens)
        out.tokens.insert(out.tokens.end(), {t.id, t.frame, t.duration});
    return out;
}

// A listing error ends the listing quietly, so a missing folder gives an empty list.
std::vector<fs::path> cacheFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    return files;
}

std::vector<std::byte> readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Truncating first means a shorter edited image leaves none of the old bytes behind.
void writeAll(const fs::path& file, const std::vector<std::byte>& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts a header field back together with a valid checksum, so that the check behind it is the
// one that must catch the change.
void reseal(std::vector<std::byte>& file)
{
    // Reads 4 bytes at offset 12 as the checksummed length and clamps it to the file size. It then
    // stores the recomputed sum at checksumOffset.
    std::uint32_t headerBytes = 0;
    std::memcpy(&headerBytes, file.data() + 12, 4);
    const std::uint64_t sum = packed_file::checksum(std::span(file).first(std::min<std::size_t>(headerBytes, file.size())));
    std::memcpy(file.data() + packed_file::checksumOffset, &sum, 8);
}

// Where fields of a sound file's header are: the entry count, and the first entry's n (then
// k, offset, bytes).
struct Fields {
    std::size_t count = 0, firstN = 0;
};
// If decoding fails, the expectation fails and both offsets are returned as zero.
Fields fieldsOf(const std::vector<std::byte>& file)
{
    const auto header = packed_file::decode(file, nullptr);
    EXPECT_TRUE(header);
    if (!header)
        return {};
    Fields f;
    // The offset skips 32 bytes, then 4 bytes plus the key's length, then 4 bytes plus the
    // layout's length.
    f.count = 32 + 4 + header->key.size() + 4 + header->layout.size();
    // From count, the offset skips two 4-byte fields, then the first entry's name and layout with
    // a 4-byte length before each. The byte at firstN - 1 is therefore the last byte of the
    // entry's layout.
    f.firstN = f.count + 4 + 4 + header->entries[0].name.size() + 4 + header->entries[0].layout.size();
    return f;
}

struct Kind {
    std::string dtype; // of the weights file
    bool bf16;         // the application's kernels: a BF16 encoder (gated) beside an FP32 decoder
};

class PackedWeightCacheTest : public ::testing::TestWithParam<Kind> {
protected:
    // Every test gets a fresh model and cache folder, plus a reference computed with an empty
    // packCache path.
    void SetUp() override
    {
        if (!PackedWeight::supported())
            GTEST_SKIP() << "the packed kernel needs AVX-512";
        model = testing::makeTinyParakeet("v2", 6, GetParam().dtype);
        // The cache folder is a subfolder that does not exist yet, so the first load has to create
        // it, with the mode checked below.
        cache = fs::path(testing::makeTempDir("packed").toStdString()) / "korvel";
        reference = run(*ParakeetModel::load(model, options({})));
        ASSERT_FALSE(reference.tokens.empty());
    }

    // Loads with the cache, returning what it gave and what it logged.
    std::pair<Output, std::string> load()
    {
        ::testing::internal::CaptureStderr();
        // Only this loaded model's output is compared; the captured log is returned alongside it.
        const auto loaded = ParakeetModel::load(model, options(cache));
        Output out = run(*loaded);
        PackedWeightCache::waitForWrites();
        return {std::move(out), ::testing::internal::GetCapturedStderr()};
    }

    static LoadOptions options(const fs::path& cache)
    {
        LoadOptions o;
        o.bf16 = GetParam().bf16;
        o.packCache = cache;
        return o;
    }

    fs::path model, cache;
    Output reference;
};

TEST_P(PackedWeightCacheTest, FirstLoadWritesAPrivateFileTheSecondMapsIt)
{
    const auto [first, firstLog] = load();
    EXPECT_EQ(firstLog, ""); // no file yet is not damage
    EXPECT_TRUE(first == reference);
    const auto files = cacheFiles(cache);
    ASSERT_EQ(files.size(), 1u);
    // The folder must be accessible only to its owner (0700) and the file readable and writable
    // only by its owner (0600).
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(cache.c_str(), &folder), 0);
    ASSERT_EQ(::stat(files[0].c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    const auto [second, secondLog] = load();
    EXPECT_EQ(secondLog, "");
    EXPECT_TRUE(second == reference);
    struct stat again {};
    ASSERT_EQ(::stat(files[0].c_str(), &again), 0);
    // An unchanged inode shows the second load read the existing file rather than replacing it.
    EXPECT_EQ(again.st_ino, file.st_ino) << "the second load rewrote the file instead of using it";
    EXPECT_EQ(cacheFiles(cache).size(), 1u);
}

TEST_P(PackedWeightCacheTest, ADamagedOrForeignFileIsLoggedAndRebuilt)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* logged; // part of the one line logged
    };
    // Each returned spoiler reads the whole file, applies the change and writes it back.
    const auto edit = [](std::function<void(std::vector<std::byte>&)> change) {
        return [change](const fs::path& file) {
            auto bytes = readAll(file);
            change(bytes);
            writeAll(file, bytes);
        };
    };
    // The patches copy host-order bytes into the image at the given offset.
    const auto patch32 = [](std::vector<std::byte>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    const auto patch64 = [](std::vector<std::byte>& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
    // The damaged header case flips a byte without resealing, so the checksum catches it. The same
    // flip with a reseal passes the checksum and must instead fail the lookup of the entry.
    const Case cases[] = {
        {"zero-length", [](const fs::path& f) { fs::resize_file(f, 0); }, "is empty"},
        {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, "truncated"},
        {"shorter than a header", [](const fs::path& f) { fs::resize_file(f, 20); }, "shorter than its header"},
        {"wrong magic", edit([](auto& b) { b[0] = std::byte{'X'}; }), "not a packed-weight file"},
        {"wrong version", edit([&](auto& b) { patch32(b, 8, 99); reseal(b); }), "another format version"},
        {"damaged header", edit([&](auto& b) { b[fieldsOf(b).firstN - 1] ^= std::byte{1}; }), "checksum"},
        {"entry past the end",
         edit([&](auto& b) { patch64(b, fieldsOf(b).firstN + 8, b.size() + 64); reseal(b); }), "outside its data"},
        {"entry longer than the file",
         edit([&](auto& b) { patch64(b, fieldsOf(b).firstN + 16, ~0ull); reseal(b); }), "outside its data"},
        {"table longer than the header",
         edit([&](auto& b) { patch32(b, fieldsOf(b).count, 0x7fffffff); reseal(b); }), "table longer"},
        {"another shape", edit([&](auto& b) { patch32(b, fieldsOf(b).firstN, 3); reseal(b); }), "has no weight"},
        {"a weight in another layout",
         edit([&](auto& b) { b[fieldsOf(b).firstN - 1] ^= std::byte{1}; reseal(b); }), "has no weight"},
        {"another layout",
         edit([&](auto& b) {
             const auto h = packed_file::decode(b, nullptr);
             b[32 + 4 + h->key.size() + 4] = std::byte{'\n'}; // and the log stays one line
             reseal(b);
         }),
         "another kernel layout"},
        {"another model's key",
         edit([&](auto& b) { b[32 + 4] ^= std::byte{1}; reseal(b); }), "another model"},
        {"a FIFO in its place",
         [](const fs::path& f) { fs::remove(f); ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
    };
    // The first load creates the one file that every case below spoils.
    ASSERT_TRUE(load().first == reference);
    const fs::path file = cacheFiles(cache).at(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils the file rebuilt after the previous case.
        c.spoil(file);
        const auto [out, log] = load();
        EXPECT_TRUE(out == reference);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find(file.string()), std::string::npos) << log;
        // Exactly one newline means the report is a single line, even when a spoiled field holds a
        // newline.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        // Rebuilt: the next load uses it quietly.
        const auto [again, quiet] = load();
        EXPECT_TRUE(again == reference);
        EXPECT_EQ(quiet, "");
    }
    // Rebuilding must replace the file in place, leaving one entry in the folder.
    EXPECT_EQ(cacheFiles(cache).size(), 1u) << "a temporary file was left behind";
}

TEST_P(PackedWeightCacheTest, NewWeightsUnderTheSameFolderAreNotServedFromTheOldFile)
{
    ASSERT_TRUE(load().first == reference);
    // Other weights of the same shapes, written where the old ones were.
    const fs::path other = testing::makeTinyParakeet("v2", 11, GetParam().dtype);
    fs::copy_file(other / "model.safetensors", model / "model.safetensors", fs::copy_options::overwrite_existing);
    // The expected output comes from loading the other model with no cache at all.
    const Output expected = run(*ParakeetModel::load(other, options({})));
    ASSERT_FALSE(expected == reference);
    const auto [out, log] = load();
    EXPECT_TRUE(out == expected);
    EXPECT_NE(log.find("another model or of an older copy"), std::string::npos) << log;
}

// The generated test names append _bf16_kernels when the BF16 kernels are on, for example
// F32_bf16_kernels.
INSTANTIATE_TEST_SUITE_P(Kinds, PackedWeightCacheTest,
                         ::testing::Values(Kind{"F32", false}, Kind{"BF16", false}, Kind{"F32", true}),
                         [](const auto& info) { return info.param.dtype + (info.param.bf16 ? "_bf16_kernels" : ""); });

TEST(PackedWeightCacheFolder, FollowsXdgCacheHomeOnlyWhenAbsolute)
{
    const std::string home = std::getenv("HOME");
    const char* before = std::getenv("XDG_CACHE_HOME");
    const std::string saved = before ? before : "";
    struct Case {
        const char* xdg; // nullptr: unset
        fs::path expected;
    };
    // Only an absolute XDG_CACHE_HOME is used; an unset, relative or empty value falls back to
    // HOME/.cache/korvel.
    const Case cases[] = {{nullptr, fs::path(home) / ".cache/korvel"},
                          {"/var/tmp/c", "/var/tmp/c/korvel"},
                          {"relative/c", fs::path(home) / ".cache/korvel"},
                          {"", fs::path(home) / ".cache/korvel"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        c.xdg ? ::setenv("XDG_CACHE_HOME", c.xdg, 1) : ::unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(PackedWeightCache::defaultFolder(), c.expected);
    }
    // The variable is restored to how it was before, so later tests see the original environment.
    before ? ::setenv("XDG_CACHE_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
}

TEST(PackedWeightCacheFolder, ASnapshotIsKeyedByItsRepositoryAndCommit)
{
    const fs::path root = testing::makeTempDir("hub").toStdString();
    const fs::path a = root / "models--o--m/snapshots/aaaa", b = root / "models--o--m/snapshots/bbbb";
    const fs::path plain = root / "plain";
    for (const auto& d : {a, b, plain}) {
        fs::create_directories(d);
        std::ofstream(d / "model.safetensors") << "x";
    }
    // b is given with a trailing slash, which must not change its file or its key.
    const auto ia = PackedWeightCache::identify("/c", a, "L"), ib = PackedWeightCache::identify("/c", b / "", "L"),
               ip = PackedWeightCache::identify("/c", plain, "L");
    // One file per model: a newer commit replaces the older one's file, under another key.
    EXPECT_EQ(ia.file, ib.file);
    EXPECT_NE(ia.key, ib.key);
    EXPECT_NE(ib.key.find("models--o--m@bbbb"), std::string::npos) << ib.key;
    EXPECT_NE(ia.key.find("models--o--m@aaaa"), std::string::npos) << ia.key;
    EXPECT_NE(ip.file, ia.file);
    EXPECT_EQ(ia.file.parent_path(), fs::path("/c"));
    // Another layout string must give another file for the same model.
    EXPECT_NE(PackedWeightCache::identify("/c", a, "other").file, ia.file);
}

TEST(PackedWeightCacheFolder, AWriteWhoseModelWentLeavesNothing)
{
    if (!PackedWeight::supported())
        GTEST_SKIP() << "the packed kernel needs AVX-512 or AVX2";
    const fs::path folder = fs::path(testing::makeTempDir("gone").toStdString()) / "korvel";
    const std::vector<float> values(64 * 8, 0.5f);
    const PackedWeight weight = PackedWeight::pack(values.data(), 64, 8);
    const PackedWeightCache::Weights weights = {{"w", &weight}};
    // The owner is released at the end of the block, leaving gone expired before the write starts.
    std::weak_ptr<const void> gone;
    {
        const auto owner = std::make_shared<int>(0);
        gone = owner;
    }
    // With an expired owner the write must fail and leave nothing in the folder, not even a
    // temporary file.
    EXPECT_FALSE(PackedWeightCache::write(folder / "m.packed", "key", "L", weights, &gone));
    EXPECT_TRUE(cacheFiles(folder).empty());
    // And with an owner that lives, the file is there and gives the weight back as it was.
    const auto owner = std::make_shared<int>(0);
    const std::weak_ptr<const void> alive = owner;
    ASSERT_TRUE(PackedWeightCache::write(folder / "m.packed", "key", "L", weights, &alive));
    std::string why;
    const auto cache = PackedWeightCache::open(folder / "m.packed", "key", "L", &why);
    ASSERT_TRUE(cache) << why;
    const PackedWeight back = cache->find("w", 64, 8, weight.layout(), false);
    ASSERT_FALSE(back.empty());
    ASSERT_EQ(back.storage().size(), weight.storage().size());
    EXPECT_EQ(std::memcmp(back.storage().data(), weight.storage().data(), weight.storage().size()), 0);
    // The gated flag is part of the lookup, so the same name and shape with gating finds nothing.
    EXPECT_TRUE(cache->find("w", 64, 8, weight.layout(), true).empty()) << "a gated weight is another weight";
    EXPECT_EQ(cacheFiles(folder).size(), 1u);
}

TEST(PackedWeightCacheFolder, AWriteRemovesTheTemporaryOfAWriteCutShortLongAgoOnly)
{
    if (!PackedWeight::supported())
        GTEST_SKIP() << "the packed kernel needs AVX-512 or AVX2";
    const fs::path folder = fs::path(testing::makeTempDir("stale").toStdString()) / "korvel";
    fs::create_directories(folder);
    // The old temporary is an hour old and belongs to m.packed, so it is removed. The recent one
    // belongs to the same file but is too young. The other one matches by age but belongs to
    // n.packed.
    const fs::path old = folder / ".m.packed.abc123", recent = folder / ".m.packed.def456",
                   other = folder / ".n.packed.abc123";
    for (const auto& f : {old, recent, other})
        std::ofstream(f) << "part of a write";
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(old, hourAgo);
    fs::last_write_time(other, hourAgo);
    const std::vector<float> values(32 * 4, 1.0f);
    const PackedWeight weight = PackedWeight::pack(values.data(), 32, 4);
    ASSERT_TRUE(PackedWeightCache::write(folder / "m.packed", "key", "L", {{"w", &weight}}));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent)) << "a write may still be running";
    EXPECT_TRUE(fs::exists(other)) << "another file's temporary is not this write's to remove";
}

} // namespace
} // namespace korvel::speech
