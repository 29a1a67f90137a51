/*
 * Turns the hub's JSON answer for one revision into Metadata: the commit from "sha", then each
 * well-formed "siblings" entry's name, size and SHA-256. The helper jsonSize reads only unsigned
 * sizes, so malformed entries or fields are skipped rather than failing the whole parse.
 */
#include "src/inference/hub/hub_metadata.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace korvel::hub {

namespace {

// A negative, fractional or string "size" yields nothing, leaving the size unknown.
std::optional<std::uint64_t> jsonSize(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it != object.end() && it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    return std::nullopt;
}

} // namespace

std::optional<Metadata> parseMetadata(const std::string& body, std::string& why)
{
    nlohmann::json json;
    try {
        // parse throws on malformed text; the exception is turned into a reason and an empty
        // result.
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        why = "the answer is not JSON";
        return std::nullopt;
    }
    if (!json.is_object()) {
        why = "the answer is not a JSON object";
        return std::nullopt;
    }
    Metadata meta;
    if (const auto sha = json.find("sha"); sha != json.end() && sha->is_string()) {
        meta.commit = sha->get<std::string>();
    }
    if (const auto siblings = json.find("siblings"); siblings != json.end() && siblings->is_array()) {
        for (const auto& sibling : *siblings) {
            if (!sibling.is_object()) {
                continue;
            }
            const auto name = sibling.find("rfilename");
            if (name == sibling.end() || !name->is_string()) {
                continue;
            }
            FileInfo info;
            info.size = jsonSize(sibling, "size");
            // When both are present, the lfs object's size replaces the entry's top-level size.
            if (const auto lfs = sibling.find("lfs"); lfs != sibling.end() && lfs->is_object()) {
                if (const auto size = jsonSize(*lfs, "size")) {
                    info.size = size;
                }
                if (const auto sha = lfs->find("sha256"); sha != lfs->end() && sha->is_string()) {
                    info.sha256 = sha->get<std::string>();
                    // Lower-cased so it compares equal to Sha256::hexDigest's lower-case output.
                    std::transform(info.sha256.begin(), info.sha256.end(), info.sha256.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                }
            }
            const std::string file = name->get<std::string>();
            // For a repeated name, files keeps its first position once, while info keeps the last
            // entry's values.
            if (!meta.info.contains(file)) {
                meta.files.push_back(file);
            }
            meta.info[file] = info;
        }
    }
    return meta;
}

} // namespace korvel::hub
