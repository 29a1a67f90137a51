/*
 * Counts the processors this process may use: the affinity mask from sched_getaffinity, lowered to
 * the tightest cgroup CPU quota found for the process. The quota side reads /proc/self/cgroup to
 * find the process's cgroup in the v2 and the v1 cpu hierarchy, reads /proc/self/mountinfo to find
 * where that hierarchy is mounted, then walks from the cgroup's folder up to the mount's top,
 * parsing cpu.max or the CFS quota and period files at each level. Every file is read below a root
 * prefix, and a file that cannot be read comes back empty, which parses as no limit.
 */
#include "src/inference/tensor/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::tensor {

namespace {

// Parses a leading unsigned decimal and advances text past it; on a non-digit start, a minus sign
// or an overflowing value it returns false and leaves text as it was.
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
    // Reached when allocation fails, when any other error occurs, or when every size was too
    // small; hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// The whole file as text, or empty when it cannot be opened; callers treat empty as no limit.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// Keeps empty fields: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into text, so the source must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// An exact element match, so a list holding only "cpuacct" does not count as having "cpu".
bool listHas(std::string_view commaList, std::string_view name)
{
    const auto parts = split(commaList, ',');
    return std::find(parts.begin(), parts.end(), name) != parts.end();
}

// The kernel writes a space, tab, line end or backslash in a mountinfo path as \ and three octal
// digits.
std::string unescapeMountPath(std::string_view text)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            // For example "\040" gives 4 * 8 + 0 = 32, a space. The bound check makes sure all
            // three digits exist before they are read.
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// True for any ".." component, which could lead out of the root or the mount; such paths are
// refused instead of followed.
bool climbsOut(std::string_view path)
{
    const auto parts = split(path, '/');
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Where one cgroup hierarchy is mounted: the folder, and which cgroup that folder shows.
struct Mount {
    std::string point;
    std::string root;
};

enum class Hierarchy { v1Cpu, v2 };

std::vector<Mount> mountsOf(const std::string& mountinfo, Hierarchy hierarchy)
{
    std::vector<Mount> mounts;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // A mountinfo line needs six fields before the "-" separator (ID, parent, device, root,
        // mount point, options) and three after it (type, source, super options); shorter lines
        // are skipped.
        if (dash - fields.begin() < 6 || fields.end() - dash < 4) {
            continue;
        }
        const std::string_view type = dash[1];
        // For v1 the controllers appear among the super options, for example "rw,cpu,cpuacct".
        const bool wanted = hierarchy == Hierarchy::v2 ? type == "cgroup2"
                                                       : type == "cgroup" && listHas(dash[3], "cpu");
        if (wanted) {
            // Field 4 is the mount point and field 3 the cgroup root shown at that point.
            mounts.push_back({unescapeMountPath(fields[4]), unescapeMountPath(fields[3])});
        }
    }
    return mounts;
}

// This process's cgroup in the hierarchy: v2's "0::PATH", or v1's line whose controllers include
// cpu ("4:cpu,cpuacct:PATH"); empty when there is none.
std::string cgroupPath(const std::string& cgroups, Hierarchy hierarchy)
{
    std::istringstream lines(cgroups);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        // A line without two colons is skipped. Everything after the second colon is the path, so
        // a colon inside the path is kept.
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view id = std::string_view(line).substr(0, first);
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const bool wanted = hierarchy == Hierarchy::v2 ? id == "0" && controllers.empty()
                                                       : listHas(controllers, "cpu");
        if (wanted) {
            return line.substr(second + 1);
        }
    }
    return {};
}

unsigned quotaIn(const std::string& folder, Hierarchy hierarchy)
{
    if (hierarchy == Hierarchy::v2) {
        return cpusAllowedByQuota(readFile(folder + "/cpu.max"));
    }
    return cpusAllowedByCfsQuota(readFile(folder + "/cpu.cfs_quota_us"), readFile(folder + "/cpu.cfs_period_us"));
}

// The tightest quota from the process's cgroup up to the top of the mounted hierarchy (a parent's
// limit binds its children); 0 when none is set or the cgroup is not visible there.
unsigned quotaAlong(const std::string& root, const Mount& mount, std::string path, Hierarchy hierarchy)
{
    // For example, with mount root "/kubepods/pod1", the path "/kubepods/pod1/c" becomes "/c".
    // "/kubepods/pod12" does not match, because the prefix test includes the trailing slash.
    if (mount.root != "/") {
        // A container sees only its own subtree: the mount shows the cgroup named by its root.
        if (path == mount.root) {
            path = "/";
        } else if (path.rfind(mount.root + "/", 0) == 0) {
            path = path.substr(mount.root.size());
        } else {
            return 0;
        }
    }
    unsigned tightest = 0;
    for (;;) {
        // The top level maps to the mount point itself, with no trailing slash.
        const std::string folder = root + mount.point + (path == "/" ? std::string() : path);
        // A level without a limit returns 0 and does not lower the result.
        if (const unsigned cpus = quotaIn(folder, hierarchy); cpus > 0) {
            tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
        }
        if (path == "/") {
            return tightest;
        }
        const std::size_t slash = path.find_last_of('/');
        // Climbs one level, for example "/a/b" to "/a" to "/"; the loop ends after "/" has been
        // read.
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

unsigned quotaOf(const std::string& root, const std::string& cgroups, const std::string& mountinfo,
                 Hierarchy hierarchy)
{
    const std::string path = cgroupPath(cgroups, hierarchy);
    // Only an absolute path with no ".." component is followed; anything else counts as no quota.
    if (path.empty() || path.front() != '/' || climbsOut(path)) {
        return 0;
    }
    std::vector<Mount> mounts = mountsOf(mountinfo, hierarchy);
    // The fallback folders are used only when the mount table could not be read. A readable table
    // with no matching mount gives no quota.
    if (mountinfo.empty()) {
        // Without a mount table, the places a systemd host mounts the hierarchy.
        if (hierarchy == Hierarchy::v2) {
            mounts.push_back({"/sys/fs/cgroup", "/"});
        } else {
            mounts.push_back({"/sys/fs/cgroup/cpu,cpuacct", "/"});
            mounts.push_back({"/sys/fs/cgroup/cpu", "/"});
        }
    }
    // Only the first usable mount whose folder exists is consulted.
    for (const Mount& mount : mounts) {
        if (climbsOut(mount.root) || climbsOut(mount.point)) {
            continue;
        }
        // The error_code overload reports a missing folder as false instead of throwing.
        if (std::error_code error; !std::filesystem::is_directory(root + mount.point, error)) {
            continue;
        }
        return quotaAlong(root, mount, path, hierarchy);
    }
    return 0;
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
    // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2. The cap is 65536.
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

unsigned cpusAllowedByCfsQuota(std::string_view quotaUs, std::string_view periodUs)
{
    // Strips at most one trailing line end; anything else after the number rejects the file.
    const auto number = [](std::string_view text, unsigned long long& value) {
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        return readNumber(text, value) && text.empty();
    };
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (!number(quotaUs, quota) || !number(periodUs, period) || quota == 0 || period == 0) {
        return 0; // "-1" (no limit) fails here too: a quota is never negative
    }
    // Also rounds up: 50000 over 100000 gives 0 + 1 = 1.
    const unsigned long long cpus = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

unsigned cgroupQuotaCpus(const std::string& root)
{
    const std::string cgroups = readFile(root + "/proc/self/cgroup");
    const std::string mountinfo = readFile(root + "/proc/self/mountinfo");
    unsigned tightest = 0;
    // Both hierarchies are tried, because a system may show either or both; the smaller nonzero
    // quota wins.
    for (const Hierarchy hierarchy : {Hierarchy::v2, Hierarchy::v1Cpu}) {
        if (const unsigned cpus = quotaOf(root, cgroups, mountinfo, hierarchy); cpus > 0) {
            tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
        }
    }
    return tightest;
}

unsigned usableCpus()
{
    const unsigned affinity = affinityCpus();
    const unsigned quota = cgroupQuotaCpus();
    // A quota of 0 means no limit, so the affinity count stands alone.
    return quota == 0 ? affinity : std::max(1u, std::min(affinity, quota));
}

} // namespace korvel::tensor
