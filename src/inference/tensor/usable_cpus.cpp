#include "src/inference/tensor/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace korvel::tensor {

namespace {

bool readNumber(std::string_view& text, unsigned long long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

unsigned affinityCpus()
{
    // The mask may name more processors than a default cpu_set_t holds on very large machines.
    for (int size = CPU_SETSIZE; size <= 1 << 16; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int result = sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) {
            return static_cast<unsigned>(std::max(count, 1));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// The tightest quota along this process's cgroup v2 path (a parent's limit binds its children);
// 0 when none is set.
unsigned quotaCpus()
{
    std::istringstream lines(readFile("/proc/self/cgroup"));
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            break;
        }
    }
    if (path.empty() || path.find("..") != std::string::npos) {
        return 0;
    }
    unsigned tightest = 0;
    for (;;) {
        const std::string folder = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        if (const unsigned cpus = cpusAllowedByQuota(readFile(folder + "/cpu.max")); cpus > 0) {
            tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
        }
        if (path == "/" || path.empty()) {
            return tightest;
        }
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

} // namespace

unsigned cpusAllowedByQuota(std::string_view cpuMax)
{
    unsigned long long quota = 0;
    unsigned long long period = 0;
    std::string_view text = cpuMax;
    if (!readNumber(text, quota) || text.empty() || text.front() != ' ') {
        return 0; // "max ..." or not a quota at all
    }
    text.remove_prefix(1);
    if (!readNumber(text, period) || quota == 0 || period == 0) {
        return 0;
    }
    if (!text.empty() && text != "\n") {
        return 0;
    }
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

unsigned usableCpus()
{
    const unsigned affinity = affinityCpus();
    const unsigned quota = quotaCpus();
    return quota == 0 ? affinity : std::max(1u, std::min(affinity, quota));
}

} // namespace korvel::tensor
