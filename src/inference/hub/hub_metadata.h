#pragma once

// What the hub's API tells about one revision of a repository: its commit, its files, their
// sizes and digests. Kept apart from the transfer code so that the answer's parsing can be
// checked on its own, as any outside input.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::hub {

struct FileInfo {
    std::optional<std::uint64_t> size;
    std::string sha256; // lower-case hex, when the server announced it
};

struct Metadata {
    std::string commit;             // as the server wrote it (empty when it named none)
    std::vector<std::string> files; // the server's order
    std::map<std::string, FileInfo> info;
};

// The metadata in an answer body, or nothing with the reason in why when the body is not a
// JSON object. Entries of the wrong shape are skipped; names are not checked here.
std::optional<Metadata> parseMetadata(const std::string& body, std::string& why);

} // namespace korvel::hub
