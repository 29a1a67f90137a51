/*
 * Exercises the safetensors reader and writer and the float to half and bfloat16 converters. Files
 * come either from writeSafeTensors or from writeRaw, which puts an 8-byte length before an
 * arbitrary header and data so that headers the writer would never produce can be built.
 * SafeTensorsFile::open then parses them, and errorOf turns a thrown SafeTensorsError into its
 * message so that each rejection can be checked for both the file path and the tensor it names.
 * The conversion tests pin exact bit patterns and round-to-nearest-even ties, and for halves they
 * compare against the compiler's _Float16 over every 16-bit pattern and many random floats.
 */
#include "src/inference/tensor/safetensors.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

namespace korvel::tensor {
namespace {

// Joins name onto a directory from korvel::testing::makeTempDir, which is called again on every
// use.
std::filesystem::path tempFile(const std::string& name)
{
    return std::filesystem::path(korvel::testing::makeTempDir("st").toStdString()) / name;
}

// A file from raw parts, for headers that the writer would never produce.
void writeRaw(const std::filesystem::path& path, const std::string& header, const std::string& data,
              std::optional<std::uint64_t> declaredLength = {})
{
    std::ofstream out(path, std::ios::binary);
    // declaredLength lets a case state a header size that differs from the real one (1000, or
    // 2^64-1 below), while the real header text still follows.
    const std::uint64_t length = declaredLength.value_or(header.size());
    // The 8 bytes are copied from the integer's own memory, the same way the round-trip test reads
    // them back with memcpy.
    out.write(reinterpret_cast<const char*>(&length), 8);
    // No padding is written, so the data section begins right after the header, and the
    // data_offsets in each header count from that point.
    out << header << data;
}

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the message of a SafeTensorsError, or "(no error)" if fn returns normally. Other
// exception types are not caught and fail the test, so a case that throws the wrong type cannot
// pass as a match.
std::string errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const SafeTensorsError& e) {
        return e.what();
    }
    return "(no error)";
}

// Each dtype is tried with a scalar (empty shape, one element), a tensor with a zero dimension and
// a 4-D one, plus a raw U32 tensor that is compared byte for byte.
TEST(SafeTensors, RoundTripsEveryFloatDtypeAndShapeWithMetadata)
{
    // Values exact in every dtype, so what comes back must be bit-identical.
    const std::vector<std::vector<std::int64_t>> shapes = {{}, {3}, {2, 0, 4}, {1, 8, 5, 32}};
    for (const DType dtype : {DType::F32, DType::F16, DType::BF16}) {
        SCOPED_TRACE(dtypeName(dtype));
        std::map<std::string, TensorData> tensors;
        std::map<std::string, std::vector<float>> expected;
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            // count is the product of the dims: {} gives 1, {2,0,4} gives 0 and {1,8,5,32} gives
            // 1280.
            std::int64_t count = 1;
            for (const auto d : shapes[s]) {
                count *= d;
            }
            std::vector<float> values(static_cast<std::size_t>(count));
            for (std::size_t k = 0; k < values.size(); ++k) {
                // k % 61 runs over 0..60, so values go from -7.5 to 7.5 in steps of 0.25. Each
                // needs only a few mantissa bits and is exact in F16 and BF16 alike.
                values[k] = (static_cast<float>(k % 61) - 30.0f) * 0.25f;
            }
            // s = 0 gives t4 and the last shape gives t1, so names are made in reverse. The
            // names() check below then shows that the file lists them sorted.
            const std::string name = "t" + std::to_string(shapes.size() - s); // not in insertion order
            tensors[name] = TensorData::fromFloats(values, shapes[s], dtype);
            expected[name] = values;
        }
        std::vector<std::byte> raw = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5},
                                      std::byte{6}, std::byte{7}, std::byte{8}};
        // Two U32 elements from eight raw bytes; no float conversion applies, so bytes() must give
        // them back unchanged.
        tensors["a.u32"] = TensorData{DType::U32, {2}, raw};
        const std::map<std::string, std::string> metadata = {{"format", "mlx"}, {"note", "ü"}};

        const auto path = tempFile("round.safetensors");
        writeSafeTensors(path, tensors, metadata);
        const std::string bytes = readAll(path);
        std::uint64_t headerLength = 0;
        std::memcpy(&headerLength, bytes.data(), 8);
        // The writer pads the header so that the 8-byte prefix plus the header ends on a multiple
        // of 8, which starts the data section on an 8-byte boundary.
        EXPECT_EQ((8 + headerLength) % 8, 0u);

        const auto file = SafeTensorsFile::open(path);
        EXPECT_EQ(file->metadata(), metadata);
        EXPECT_EQ(file->names(), (std::vector<std::string>{"a.u32", "t1", "t2", "t3", "t4"}));
        // Data laid out in name order.
        EXPECT_EQ(file->info("a.u32").offset, 0u);
        EXPECT_LT(file->info("t1").offset, file->info("t2").offset);
        for (const auto& [name, values] : expected) {
            EXPECT_EQ(file->info(name).dtype, dtype);
            // floats() with the original shape converts F16 and BF16 back to float. The values
            // were chosen to be exact, so plain vector equality holds.
            EXPECT_EQ(file->floats(name, tensors[name].shape), values) << name;
        }
        const auto u32 = file->bytes("a.u32");
        EXPECT_TRUE(std::equal(u32.begin(), u32.end(), raw.begin(), raw.end()));
    }
}

// Covers a tensor at an odd offset, a header that ends in spaces, and a null __metadata__ that
// must read as empty metadata.
TEST(SafeTensors, ReadsUnalignedDataAndSpacePaddedHeaders)
{
    const float values[2] = {1.5f, -2.25f};
    std::string data(1, 'x'); // one byte of padding makes the tensor start at an odd address
    data.append(reinterpret_cast<const char*>(values), sizeof values);
    const auto path = tempFile("odd.safetensors");
    // data_offsets [1, 9] skip the padding byte and cover the 8 bytes of the two floats. The three
    // trailing spaces after the JSON must still be accepted.
    writeRaw(path, R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[1,9]},"__metadata__":null}   )", data);
    const auto file = SafeTensorsFile::open(path);
    EXPECT_EQ(file->floats("w"), (std::vector<float>{1.5f, -2.25f}));
    // Starting at offset 1, the F32 data has no in-place view, yet floats() above still returns a
    // copy of it.
    EXPECT_EQ(file->floatsInPlace("w"), std::nullopt);
    EXPECT_TRUE(file->metadata().empty());

    // What the writer makes is aligned, so F32 tensors can be used where they lie.
    const auto aligned = tempFile("aligned.safetensors");
    writeSafeTensors(aligned, {{"a", TensorData::fromFloats({1, 2, 3, 4}, {4})},
                               {"h", TensorData::fromFloats({1, 2}, {2}, DType::F16)}});
    const auto alignedFile = SafeTensorsFile::open(aligned);
    const auto inPlace = alignedFile->floatsInPlace("a");
    ASSERT_TRUE(inPlace.has_value());
    EXPECT_EQ(std::vector<float>(inPlace->begin(), inPlace->end()), (std::vector<float>{1, 2, 3, 4}));
    // F16 still needs conversion, so it gets no in-place view even when it is aligned.
    EXPECT_EQ(alignedFile->floatsInPlace("h"), std::nullopt);
}

// Each case is written raw, and opening it must fail with a message that holds both the file path
// and the expected phrase.
TEST(SafeTensors, RejectsMalformedFilesNamingFileAndTensor)
{
    // Eight zero bytes serve as the data section for the cases whose offsets need one.
    const std::string eight(8, '\0');
    struct Case {
        const char* label;
        std::string header;
        std::string data;
        std::optional<std::uint64_t> declaredLength;
        std::string expected;
    };
    // In "begin after end", shape [0] needs 0 bytes, so only the reversed offsets [8, 4] can be at
    // fault. In "size differs from shape", 3 F16 values need 6 bytes but 8 are given. In the
    // overflow case, 2^62 times 2 is 2^63, past the int64 range, before the trailing 0 is reached.
    const std::vector<Case> cases = {
        {"header length past the end", "{}", "", 1000, "header length 1000 is larger than the file"},
        {"header length near 2^64", "{}", "", std::numeric_limits<std::uint64_t>::max(), "larger than the file"},
        {"not JSON", "{\"w\": ", "", {}, "not valid JSON"},
        {"not an object", "[1,2]", "", {}, "not a JSON object"},
        {"offsets past the data", R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234", {},
         "tensor 'w': data_offsets [0, 8] lie outside the data section of 4 bytes"},
        {"begin after end", R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", eight, {}, "tensor 'w': data_offsets"},
        {"size differs from shape", R"({"w":{"dtype":"F16","shape":[3],"data_offsets":[0,8]}})", eight, {},
         "tensor 'w': 8 bytes of data, but shape [3] of F16 needs 6"},
        {"unknown dtype", R"({"w":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", eight, {}, "tensor 'w': unknown dtype 'F8'"},
        {"negative dimension", R"({"w":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", eight, {}, "tensor 'w': the shape"},
        // No bytes, yet multiplying the shape out in order overflows before the zero.
        {"element count overflowing", R"({"w":{"dtype":"U8","shape":[4611686018427387904,2,0],"data_offsets":[0,0]}})", "",
         {}, "tensor 'w': the shape [4611686018427387904, 2, 0] is too large"},
        {"overlapping tensors",
         R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[4],"data_offsets":[2,6]}})", eight,
         {}, "tensor 'b': its data overlaps tensor 'a'"},
        {"metadata not strings", R"({"__metadata__":{"n":1}})", "", {}, "__metadata__ entry 'n' is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = tempFile("bad.safetensors");
        writeRaw(path, c.header, c.data, c.declaredLength);
        const std::string error = errorOf([&] { SafeTensorsFile::open(path); });
        // The path must appear in every message, not only the phrase, so that a failure can be
        // traced to its file.
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }

    // A valid file cut short loses its last tensor's bytes.
    const auto path = tempFile("cut.safetensors");
    writeSafeTensors(path, {{"w", TensorData::fromFloats({1, 2, 3, 4}, {4})}});
    // Removing 3 bytes leaves a 13-byte data section, short of the 16 bytes that four F32 values
    // need.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
    EXPECT_NE(errorOf([&] { SafeTensorsFile::open(path); }).find("tensor 'w': data_offsets [0, 16] lie outside"),
              std::string::npos);
    // Five bytes cannot even hold the 8-byte length prefix, so this is reported as truncated.
    std::filesystem::resize_file(path, 5);
    EXPECT_NE(errorOf([&] { SafeTensorsFile::open(path); }).find("truncated"), std::string::npos);
    EXPECT_NE(errorOf([&] { SafeTensorsFile::open(path.string() + ".missing"); }).find("cannot open"), std::string::npos);
}

// floats() checks the stored shape against the one asked for, refuses integer dtypes and reports
// unknown names. writeSafeTensors checks the byte count against the shape before writing.
TEST(SafeTensors, FloatRequestsCheckTensorShapeAndDtype)
{
    const auto path = tempFile("req.safetensors");
    writeSafeTensors(path, {{"w", TensorData::fromFloats({1, 2, 3, 4, 5, 6}, {2, 3})},
                            {"ids", TensorData{DType::I32, {1}, std::vector<std::byte>(4)}}});
    const auto file = SafeTensorsFile::open(path);
    EXPECT_NE(errorOf([&] { file->floats("w", {3, 2}); }).find("tensor 'w': shape [2, 3], expected [3, 2]"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { file->floats("ids"); }).find("tensor 'ids': dtype I32 cannot be read as floats"),
              std::string::npos);
    const std::string missing = errorOf([&] { file->floats("nope"); });
    EXPECT_NE(missing.find(path.string()), std::string::npos);
    EXPECT_NE(missing.find("tensor 'nope': not in the file"), std::string::npos);
    EXPECT_FALSE(file->contains("nope"));
    // Two F32 elements need 8 bytes, so a 4-byte buffer must be refused by the writer.
    EXPECT_NE(errorOf([&] { writeSafeTensors(tempFile("x"), {{"w", TensorData{DType::F32, {2}, std::vector<std::byte>(4)}}}); })
                  .find("tensor 'w': 4 bytes of data do not fit shape [2]"),
              std::string::npos);
}

// Comparing bit patterns tells -0.0 apart from 0.0, which float equality treats as equal.
std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(HalfConversion, SpecialValuesAndRoundingToNearestEven)
{
    struct Case {
        float value;
        std::uint16_t half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // These values convert both ways to the same bits; the rounded cases below go only from float
    // to half.
    const std::vector<Case> exact = {
        {0.0f, 0x0000},          {-0.0f, 0x8000},       {1.0f, 0x3C00},           {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},      {0x1p-24f, 0x0001},    {1023 * 0x1p-24f, 0x03FF}, {0x1p-14f, 0x0400},
        {inf, 0x7C00},           {-inf, 0xFC00},
    };
    for (const auto& c : exact) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
        EXPECT_EQ(bitsOf(halfToFloat(c.half)), bitsOf(c.value)) << c.value;
    }
    // Near 1, halves are 2^-10 apart. So 1 + 2^-11 sits exactly between 0x3C00 and 0x3C01 and goes
    // to the even 0x3C00, while 1 + 3*2^-11 sits between 0x3C01 and 0x3C02 and goes to 0x3C02. The
    // smallest subnormal half is 2^-24, so 2^-25 is a tie with zero and rounds down, and anything
    // slightly above it rounds up.
    const std::vector<Case> rounded = {
        {1.0f + 0x1p-11f, 0x3C00},      // tie, down to even
        {1.0f + 3 * 0x1p-11f, 0x3C02},  // tie, up to even
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
        {65519.0f, 0x7BFF},             {65520.0f, 0x7C00}, // the tie above the largest half overflows
        {0x1p-25f, 0x0000},             {0x1p-25f * 1.0000001f, 0x0001}, {3 * 0x1p-25f, 0x0002},
        {0x1p-14f - 0x1p-25f, 0x0400},  // rounds up from subnormal into the smallest normal
        {1e-30f, 0x0000},               {-1e-30f, 0x8000}, {1e30f, 0x7C00},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    for (const auto& c : rounded) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
    // Only the low mantissa bits are set, and a shift dropping float's 13 extra mantissa bits
    // would lose them all and leave the infinity pattern. The test requires the result to stay
    // NaN.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::bit_cast<float>(0x7F800001u))))); // low payload only
    EXPECT_TRUE(std::isnan(halfToFloat(0x7C01)));
}

// Both loops use ASSERT, so the first mismatch stops the test instead of reporting thousands of
// failures.
TEST(HalfConversion, AgreesWithTheCompilersHalfType)
{
    // Every half survives a round trip, and random floats round as the compiler's _Float16 does.
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
        const auto bits = static_cast<std::uint16_t>(b);
        const float f = halfToFloat(bits);
        // NaN patterns are skipped, so their payload bits are not required to survive a round
        // trip.
        if (std::isnan(f)) {
            continue;
        }
        ASSERT_EQ(bitsOf(f), bitsOf(static_cast<float>(std::bit_cast<_Float16>(bits)))) << b;
        ASSERT_EQ(floatToHalf(f), bits) << b;
    }
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        // Exponents concentrated on the half range, where the rounding happens.
        const std::uint32_t x = (random() & 0x807FFFFF) | ((100 + random() % 60) << 23);
        const float f = std::bit_cast<float>(x);
        ASSERT_EQ(floatToHalf(f), std::bit_cast<std::uint16_t>(static_cast<_Float16>(f))) << std::hex << x;
    }
}

TEST(Bfloat16Conversion, SpecialValuesAndRoundingToNearestEven)
{
    const float inf = std::numeric_limits<float>::infinity();
    // BF16 keeps float's exponent and 7 mantissa bits, so values near 1 are 2^-7 apart: 1.0078125
    // is 1 + 2^-7, and 1 + 2^-8 is a tie.
    EXPECT_EQ(floatToBfloat16(1.0078125f), 0x3F81);
    EXPECT_EQ(floatToBfloat16(1.0f + 0x1p-8f), 0x3F80);     // tie, down to even
    EXPECT_EQ(floatToBfloat16(1.0f + 3 * 0x1p-8f), 0x3F82); // tie, up to even
    EXPECT_EQ(floatToBfloat16(-0.0f), 0x8000);
    EXPECT_EQ(floatToBfloat16(inf), 0x7F80);
    // The largest float rounds up past the largest finite bfloat16 and becomes infinity.
    EXPECT_EQ(floatToBfloat16(std::numeric_limits<float>::max()), 0x7F80);
    // 2^-133 is 2^-126 times 2^-7, the subnormal with only the last mantissa bit set.
    EXPECT_EQ(floatToBfloat16(0x1p-133f), 0x0001); // subnormal
    EXPECT_EQ(bitsOf(bfloat16ToFloat(0x0001)), bitsOf(0x1p-133f));
    EXPECT_EQ(bitsOf(bfloat16ToFloat(0xFF80)), bitsOf(-inf));
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::bit_cast<float>(0x7F800001u)))));
    // Every non-NaN bfloat16 pattern must convert back to itself.
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
        const float f = bfloat16ToFloat(static_cast<std::uint16_t>(b));
        if (!std::isnan(f)) {
            ASSERT_EQ(floatToBfloat16(f), b);
        }
    }
}

} // namespace
} // namespace korvel::tensor
