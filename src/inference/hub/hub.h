#pragma once

// The model-hub client: finds model snapshots in the standard hub cache and downloads what is
// missing. Cache: $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub, laid out as
// models--<owner>--<name>/refs/<revision> (the commit id) and
// models--<owner>--<name>/snapshots/<commit>/<file> (plain files or links into blobs/), so models
// that other tools downloaded are found. $HF_ENDPOINT overrides the server (default
// https://huggingface.co); HF_HUB_OFFLINE=1 forbids any download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::hub {

// A download or cache failure; what() says which repository and file, and why.
class HubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HubSettings {
    std::filesystem::path cacheRoot;
    std::string endpoint;
    bool offline = false;
    std::string token; // $HF_TOKEN, sent as a Bearer token over https only; never printed

    static HubSettings fromEnvironment();
};

// Progress as the fraction of all bytes to download, from 0 to 1.
using Progress = std::function<void(double fraction)>;

// The cache folder of repo ("owner/name" -> <cacheRoot>/models--owner--name). Throws HubError for
// a repository id that is not a plain "owner/name".
std::filesystem::path repoCacheFolder(const std::string& repo, const HubSettings& settings);

// The snapshot folder of repo ("owner/name") at revision when every listed file is in the cache
// (no network use at all), or nothing.
std::optional<std::filesystem::path> cachedSnapshot(const std::string& repo, const std::string& revision,
                                                    const std::vector<std::string>& files,
                                                    const HubSettings& settings = HubSettings::fromEnvironment());

// The snapshot folder holding the files, downloading those that are missing. Each file is
// written to a ".part" file, checked against the size the server announced (and its SHA-256 when
// known), then renamed into place; an interrupted download resumes or restarts. When `files` is
// empty, the repository's own file list is asked for. Throws HubError. The progress callback may
// throw to stop the download: its exception reaches the caller, and the .part file stays for the
// next call to resume.
std::filesystem::path snapshotDownload(const std::string& repo, const std::string& revision,
                                       const std::vector<std::string>& files, Progress progress = {},
                                       const HubSettings& settings = HubSettings::fromEnvironment());

} // namespace korvel::hub
