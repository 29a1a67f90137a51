/*
 * Builds speech test data by running Python tools and reading their JSON output. Tiny models come
 * from a maker script. Raw float samples go to a fresh folder, where the oracle script writes
 * oracle.json beside them; parse turns that file into an OracleResult. espeak speech comes from
 * spokenAudio. Tool failures are reported to gtest with ADD_FAILURE instead of being thrown, so
 * callers get empty results and the test goes on.
 */
#include "tests/support/speech_fixtures.h"

#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStringList>

#include <cmath>
#include <fstream>
#include <limits>

namespace korvel::testing {

namespace {

// Waits up to 120 seconds. On a timeout, crash or nonzero exit, it fails the current test with the
// full command line and the tool's stderr.
bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString() << " failed:\n"
                      << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

QString python() { return QStringLiteral("/usr/bin/python3"); }

// Each call gets a new numbered folder from makeTempDir, so the oracle.json written beside the
// samples never meets one from an earlier run.
std::filesystem::path writeSamples(const std::vector<float>& samples)
{
    const QString path = makeTempDir("audio") + "/samples.f32";
    writeRawFloats(path, samples);
    return path.toStdString();
}

// The features section is always read. The filterbank is read only when present. The encoder
// section brings tokens, min_margin, text and words with it. Tokens arrive as [id, frame,
// duration] triples and words as [word, start, end].
OracleResult parse(const std::filesystem::path& jsonPath)
{
    OracleResult r;
    std::ifstream in(jsonPath);
    const nlohmann::json j = nlohmann::json::parse(in);
    r.featureFrames = j["features"]["shape"][0];
    r.featureBins = j["features"]["shape"][1];
    r.features = j["features"]["values"].get<std::vector<float>>();
    if (j.contains("filterbank"))
        r.filterbank = j["filterbank"].get<std::vector<float>>();
    if (j.contains("encoder")) {
        r.encoderFrames = j["encoder"]["shape"][0];
        r.encoderDim = j["encoder"]["shape"][1];
        r.encoder = j["encoder"]["values"].get<std::vector<float>>();
        for (const auto& t : j["tokens"])
            r.tokens.push_back({t[0].get<int>(), t[1].get<int>(), t[2].get<int>()});
        r.minMargin = j["min_margin"];
        r.text = j["text"];
        for (const auto& w : j["words"])
            r.words.push_back({w[0].get<std::string>(), w[1].get<double>(), w[2].get<double>()});
    }
    return r;
}

OracleResult runOracle(const QString& mode, const std::filesystem::path& source, const std::vector<float>& samples)
{
    const auto audio = writeSamples(samples);
    const auto out = audio.parent_path() / "oracle.json";
    if (!runTool(python(), {sourcePath("tools/speech/parakeet_oracle.py"), mode, QString::fromStdString(source.string()),
                            QString::fromStdString(audio.string()), QString::fromStdString(out.string())}))
        return {};
    return parse(out);
}

} // namespace

std::filesystem::path makeTinyParakeet(const std::string& variant, int seed, const std::string& dtype, bool local)
{
    const QString dir = makeTempDir(QString::fromStdString("tiny-" + variant));
    QStringList arguments{sourcePath("tools/speech/make_tiny_parakeet.py"), dir, "--variant", QString::fromStdString(variant),
                          "--seed", QString::number(seed), "--dtype", QString::fromStdString(dtype)};
    if (local)
        arguments.push_back("--local");
    // A failed maker run is only reported to the test; the folder is returned either way.
    runTool(python(), arguments);
    return dir.toStdString();
}

std::vector<float> espeakSamples(const std::string& text)
{
    try {
        return spokenAudio(QString::fromStdString(text));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return {};
    }
}

OracleResult runParakeetOracle(const std::filesystem::path& modelDir, const std::vector<float>& samples)
{
    return runOracle("run", modelDir, samples);
}

OracleResult runFeatureOracle(const std::filesystem::path& configJson, const std::vector<float>& samples)
{
    return runOracle("features", configJson, samples);
}

// Example: a={1,2}, b={1.5,1} gives differences 0.5 and then 1, so the result is 1. Two empty
// vectors give 0.
float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return std::numeric_limits<float>::infinity();
    float m = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (const float d = std::abs(a[i] - b[i]); !(d <= m))
            m = d; // NaN wins, so it cannot hide
    return m;
}

} // namespace korvel::testing
