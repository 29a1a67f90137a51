#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace korvel::testing {

// Makes a tiny model of the variant ("v2" or "v3") with the seed and stores it in the hub cache
// folder as the model repository of that speech-model version, so that a Transcriber of the
// version finds it offline. Returns the model's own folder, for the numpy oracle.
std::filesystem::path installTinyParakeet(const QString& cache, const std::string& variant, int seed);

// One hub cache per test program holding a tiny v2 model of seed 4, with which the tiny model
// hears nothing in silence and words in speech; made on first use.
struct TinySpeechCache {
    QString cache;
    std::filesystem::path model;
};
const TinySpeechCache& sharedTinyV2Cache();

} // namespace korvel::testing
