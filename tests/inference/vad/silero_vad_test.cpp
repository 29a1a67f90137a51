/*
 * Checks the voice-activity detector and its ONNX weight reader against the installed weights
 * file. The reader is tested on the real file, on cut or corrupted bytes, and on small hand-built
 * protobuf messages. The loader is tested on missing or wrongly shaped tensors. The streaming
 * model is compared with an external numpy oracle and against itself, window by window. One loaded
 * model is shared by every TEST_F case through static suite setup, and each case keeps its own
 * StreamState.
 */
#include "inference/vad/onnx_initializers.h"
#include "inference/vad/silero_vad.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cmath>

namespace korvel::vad {
namespace {

using testing::voiceActivityWeightsPath;

std::string weightsFile() { return voiceActivityWeightsPath().toStdString(); }

// Uses EXPECT rather than ASSERT, so an unreadable file yields empty bytes and the test goes on to
// check the error that input produces.
std::string fileBytes(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// Only ModelFileError is caught. If nothing is thrown, the "no error" result makes every find() on
// it return npos and the calling check fails; any other exception type propagates.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return "no error";
}

class SileroVadTest : public ::testing::Test {
protected:
    // Loading once for the whole suite avoids reparsing the weights per test; a failed ASSERT here
    // fails every TEST_F in the suite.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QFile::exists(voiceActivityWeightsPath())) << "run scripts/install-data.sh";
        model = SileroVad::load(weightsFile());
    }
    // Releases the shared model so it does not outlive the suite.
    static void TearDownTestSuite() { model.reset(); }

    static std::shared_ptr<const SileroVad> model;
};
std::shared_ptr<const SileroVad> SileroVadTest::model;

TEST(OnnxInitializers, ReadsEveryWeightOfTheRealFile)
{
    const auto tensors = readOnnxInitializers(std::filesystem::path(weightsFile()));
    ASSERT_EQ(tensors.size(), 15u);
    std::size_t floats = 0;
    for (const auto& tensor : tensors) {
        EXPECT_EQ(tensor.dataType, 1) << tensor.name;
        floats += tensor.values.size();
    }
    EXPECT_EQ(floats, 309633u);
    const auto basis = std::find_if(tensors.begin(), tensors.end(),
                                    [](const auto& t) { return t.name == "model.stft.forward_basis_buffer"; });
    ASSERT_NE(basis, tensors.end());
    EXPECT_EQ(basis->dims, (std::vector<std::int64_t>{258, 1, 256}));
    // Row 0 is the Hann-windowed cosine of frequency 0: the window itself, 0 at n = 0.
    EXPECT_NEAR(basis->values[0], 0.0f, 1e-6);
    // Index 128 is the middle of the 256-sample row, where the Hann window peaks at 1.
    EXPECT_NEAR(basis->values[128], 1.0f, 1e-6);
}

TEST(OnnxInitializers, DamagedFilesGiveAClearError)
{
    const std::string bytes = fileBytes(weightsFile());
    // Cut inside the weights, a broken length, a wire type that does not exist.
    EXPECT_NE(errorOf([&] { readOnnxInitializers(std::string_view(bytes).substr(0, bytes.size() / 2)); }).find("past the end"),
              std::string::npos);
    // Each input is expected to fail with the message fragment named beside it.
    EXPECT_NE(errorOf([] { readOnnxInitializers(std::string_view("\x3a\xff\xff\xff\xff\x0f", 6)); }).find("not a valid ONNX file"),
              std::string::npos);
    EXPECT_NE(errorOf([] { readOnnxInitializers(std::string_view("\x0f\x01", 2)); }).find("wire type"), std::string::npos);
    // Empty input contains no fields at all, so the reader reports the missing graph rather than a
    // read past the end.
    EXPECT_NE(errorOf([] { readOnnxInitializers(std::string_view("")); }).find("no graph"), std::string::npos);
    EXPECT_NE(errorOf([] { SileroVad::load("/nonexistent/silero.onnx"); }).find("/nonexistent/silero.onnx"),
              std::string::npos);
}

TEST(OnnxInitializers, RawDataMustMatchTheShape)
{
    // graph { initializer { dims: 2, data_type: FLOAT, name: "w", raw_data: 4 bytes } }
    const std::string tensor = std::string("\x08\x02\x10\x01\x42\x01w\x4a\x04\0\0\x80\x3f", 13);
    // Each layer is a tag byte plus a one-byte length, which is a valid varint length only while
    // the wrapped message stays under 128 bytes.
    const std::string graph = "\x2a" + std::string(1, char(tensor.size())) + tensor;
    const std::string model = "\x3a" + std::string(1, char(graph.size())) + graph;
    EXPECT_NE(errorOf([&] { readOnnxInitializers(std::string_view(model)); }).find("tensor w holds 4 bytes where its shape needs 8"),
              std::string::npos);

    // A zero dimension with empty raw data is a valid, empty tensor.
    const std::string empty = std::string("\x08\x00\x10\x01\x42\x01" "e" "\x4a\x00", 9);
    const std::string emptyGraph = "\x2a" + std::string(1, char(empty.size())) + empty;
    const std::string emptyModel = "\x3a" + std::string(1, char(emptyGraph.size())) + emptyGraph;
    // The empty tensor must parse without error and keep its zero dimension.
    const auto tensors = readOnnxInitializers(std::string_view(emptyModel));
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors[0].dims, std::vector<std::int64_t>{0});
    EXPECT_TRUE(tensors[0].values.empty());
}

TEST(SileroVadLoad, MissingOrMisshapenWeightsAreRefused)
{
    auto tensors = readOnnxInitializers(std::filesystem::path(weightsFile()));
    auto withoutCell = tensors;
    // Removing a single named tensor must name exactly that tensor in the error.
    std::erase_if(withoutCell, [](const auto& t) { return t.name == "model.decoder.rnn.weight_hh"; });
    EXPECT_EQ(errorOf([&] { SileroVad::fromInitializers(withoutCell); }),
              "the voice-activity model has no tensor model.decoder.rnn.weight_hh");
    auto reshaped = tensors;
    // [32,2] holds the same 64 values as the expected [64], so only the shape check can catch this
    // change, not a size check.
    for (auto& t : reshaped) {
        if (t.name == "model.encoder.1.reparam_conv.bias")
            t.dims = {32, 2};
    }
    EXPECT_EQ(errorOf([&] { SileroVad::fromInitializers(reshaped); }),
              "tensor model.encoder.1.reparam_conv.bias of the voice-activity model has shape [32,2], expected [64]");
}

// The oracle is a separate numpy model of the same network, run in float64.
QJsonObject runOracle(const std::vector<float>& audio)
{
    const QString dir = testing::makeTempDir("vad-oracle");
    testing::writeRawFloats(dir + "/audio.f32", audio);
    QProcess python;
    python.start("/usr/bin/python3", {testing::sourcePath("tools/vad_oracle.py"), voiceActivityWeightsPath(),
                                      dir + "/audio.f32", dir + "/out.json"});
    // Allows the oracle up to 120 seconds; on failure its stderr is printed with the exit code.
    EXPECT_TRUE(python.waitForFinished(120000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QFile out(dir + "/out.json");
    EXPECT_TRUE(out.open(QIODevice::ReadOnly));
    // If the output file could not be read, this yields an empty object, and the size assertions
    // below then fail.
    return QJsonDocument::fromJson(out.readAll()).object();
}

TEST_F(SileroVadTest, MatchesTheNumpyOracleOnSpeechSilenceAndNoise)
{
    std::vector<float> audio = testing::spokenAudio("Please type this sentence into the open document, then stop.");
    // Leading and trailing silence, loud noise and soft noise are added to the speech, so the
    // probabilities cover both ends of the scale.
    audio.insert(audio.begin(), 8000, 0.0f);
    audio.insert(audio.end(), 32000, 0.0f);                   // silence
    const auto loud = testing::whiteNoise(24576, 0.3f, 7);     // about -10 dBFS
    const auto soft = testing::whiteNoise(20000, 0.01f, 11);   // about -40 dBFS
    audio.insert(audio.end(), loud.begin(), loud.end());
    audio.insert(audio.end(), soft.begin(), soft.end());
    // Truncates to a whole number of chunks, because processChunk throws on any other length.
    audio.resize(audio.size() / SileroVad::chunkSize * SileroVad::chunkSize);

    const QJsonObject expected = runOracle(audio);
    const QJsonArray windows = expected["windows"].toArray();
    const QJsonArray chunks = expected["chunks"].toArray();
    const std::size_t chunkCount = audio.size() / SileroVad::chunkSize;
    ASSERT_EQ(std::size_t(chunks.size()), chunkCount);
    ASSERT_EQ(std::size_t(windows.size()), chunkCount * SileroVad::windowsPerChunk);

    // A single state is carried through every chunk, as it would be in live streaming.
    SileroVad::StreamState state;
    double worst = 0;
    int speechChunks = 0;
    for (std::size_t k = 0; k < chunkCount; ++k) {
        std::array<float, SileroVad::windowsPerChunk> perWindow;
        const float p = model->processChunk(std::span<const float>(audio).subspan(k * SileroVad::chunkSize, SileroVad::chunkSize),
                                            state, perWindow);
        for (int w = 0; w < SileroVad::windowsPerChunk; ++w)
            worst = std::max(worst, std::abs(perWindow[w] - windows[int(k) * 8 + w].toDouble()));
        EXPECT_NEAR(p, chunks[int(k)].toDouble(), 2e-6) << "chunk " << k;
        // A chunk's probability is exactly the largest of its window probabilities.
        EXPECT_EQ(p, *std::max_element(perWindow.begin(), perWindow.end()));
        // Counts chunks at or above the 0.5 threshold.
        speechChunks += p >= 0.5f;
    }
    EXPECT_LE(worst, 2e-6);
    // The stretch has real speech and real silence, so the comparison covers both ends of the scale.
    EXPECT_GT(speechChunks, 5);
    // Requires at least nine chunks below the threshold, so the silence and noise are really
    // classified as non-speech.
    EXPECT_LT(speechChunks, int(chunkCount) - 8);
}

TEST_F(SileroVadTest, AChunkEqualsEightWindowsOfTheStreamAndAFreshStateStartsOver)
{
    const auto speech = testing::spokenAudio("one two three");
    ASSERT_GE(speech.size(), 2u * SileroVad::chunkSize);
    // Exactly two chunks, processed first as chunks and then as sixteen single windows.
    const std::span<const float> audio(speech.data(), 2 * SileroVad::chunkSize);

    SileroVad::StreamState chunked;
    std::vector<float> fromChunks(16);
    // Each call fills its own half of the 16 results, sharing the chunked state between the two
    // calls.
    model->processChunk(audio.first(SileroVad::chunkSize), chunked, std::span<float>(fromChunks).first(8));
    model->processChunk(audio.subspan(SileroVad::chunkSize), chunked, std::span<float>(fromChunks).subspan(8));

    SileroVad::StreamState stream;
    // Windowed processing uses a separate state and must give the same probabilities as chunked
    // processing.
    for (int w = 0; w < 16; ++w)
        EXPECT_NEAR(model->processWindow(audio.subspan(std::size_t(w) * SileroVad::windowSize, SileroVad::windowSize), stream),
                    fromChunks[w], 1e-6) << "window " << w;
    // The recurrent h and c values must agree as well, not just the outputs.
    for (int j = 0; j < SileroVad::hiddenSize; ++j) {
        EXPECT_NEAR(stream.h[j], chunked.h[j], 1e-6);
        EXPECT_NEAR(stream.c[j], chunked.c[j], 1e-6);
    }
    EXPECT_EQ(stream.context, chunked.context);

    // A new default state must reproduce the first chunk exactly, so no hidden state lives in the
    // shared model.
    SileroVad::StreamState fresh;
    std::array<float, 8> again;
    model->processChunk(audio.first(SileroVad::chunkSize), fresh, again);
    for (int w = 0; w < 8; ++w)
        EXPECT_EQ(again[w], fromChunks[w]);
}

TEST_F(SileroVadTest, RejectsChunksOfTheWrongSize)
{
    SileroVad::StreamState state;
    const std::vector<float> samples(4095);
    EXPECT_THROW(model->processChunk(samples, state), std::invalid_argument);
    // A rejected chunk must leave the state equal to a fresh one.
    EXPECT_EQ(state, SileroVad::StreamState());
}

} // namespace
} // namespace korvel::vad
