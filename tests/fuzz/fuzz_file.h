#pragma once

// A file of the fuzzer's bytes, for readers that take a path. One per process, rewritten on
// every input, removed at exit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace korvel::fuzz {

inline std::filesystem::path writeInput(const uint8_t* data, size_t size, const char* suffix)
{
    static const std::filesystem::path path = [suffix] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string() + suffix;
        const int fd = ::mkstemps(pattern.data(), int(std::char_traits<char>::length(suffix)));
        if (fd < 0)
            std::abort();
        ::close(fd);
        static const std::string keep = pattern;
        std::atexit([] { std::remove(keep.c_str()); });
        return std::filesystem::path(pattern);
    }();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    return path;
}

} // namespace korvel::fuzz
