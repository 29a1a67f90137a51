/*
 * Tests how the number of processors the process may use is worked out. A cgroup v2 cpu.max line
 * and a v1 quota/period pair are each parsed into whole processors. A fake cgroup tree under a
 * temporary root is searched for the tightest quota, and usableCpus is checked against the live
 * system's quota and affinity mask. The parsers return 0 both for no limit and for text they
 * cannot parse. cgroupQuotaCpus takes a root prefix, so these tests can lay out /proc and /sys
 * files without reading the real ones.
 */
#include "src/inference/tensor/usable_cpus.h"

#include "src/inference/tensor/thread_pool.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace korvel::tensor {
namespace {

TEST(UsableCpus, QuotaTextGivesWholeProcessorsRoundedUp)
{
    const struct {
        const char* text;
        unsigned expected;
    } cases[] = {
        {"max 100000", 0},          {"max 100000\n", 0},     {"200000 100000", 2}, {"200000 100000\n", 2},
        {"50000 100000", 1},        {"150000 100000", 2},    {"1000 100000", 1},   {"800000 100000\n", 8},
        {"", 0},                    {"max", 0},              {"0 100000", 0},      {"200000 0", 0},
        {"200000", 0},              {"200000  100000", 0},   {"-5 100000", 0},     {"200000 100000 7", 0},
        {"abc 100000", 0},          {"99999999999999999999 1", 0},
    };
    // Processors are quota divided by period, rounded up: 150000 / 100000 = 1.5 gives 2, and 1000
    // / 100000 gives 1. "max", a zero field, a missing or third field, a doubled space, a sign,
    // letters or a number too large to parse all give 0.
    for (const auto& c : cases) {
        EXPECT_EQ(cpusAllowedByQuota(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(UsableCpus, CfsQuotaFilesGiveWholeProcessorsRoundedUp)
{
    const struct {
        const char* quota;
        const char* period;
        unsigned expected;
    } cases[] = {
        {"-1\n", "100000\n", 0},   {"200000\n", "100000\n", 2}, {"150000", "100000", 2},
        {"1000\n", "100000\n", 1}, {"50000\n", "50000\n", 1},   {"0\n", "100000\n", 0},
        {"200000\n", "0\n", 0},    {"", "100000\n", 0},          {"200000\n", "", 0},
        {"200000 \n", "100000\n", 0}, {"2e5\n", "100000\n", 0},  {"200000\n\n", "100000\n", 0},
        {"99999999999999999999\n", "1\n", 0},
    };
    // A quota of -1 gives 0. One trailing newline is accepted, but a trailing space, an extra
    // blank line or exponent notation gives 0; 50000 / 50000 gives 1.
    for (const auto& c : cases) {
        EXPECT_EQ(cpusAllowedByCfsQuota(c.quota, c.period), c.expected) << '"' << c.quota << "\" / \"" << c.period << '"';
    }
}

// A cgroup tree laid out below a temporary root as the kernel shows it: the process's cgroups,
// the mount table and the quota files.
TEST(UsableCpus, CgroupQuotaIsTheTightestAlongTheProcessCgroupInEitherHierarchy)
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    // This machine's kind: v1 controllers each on its own mount beside an empty unified tree.
    const std::string hybridMounts =
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup rw,cpu,cpuacct\n"
        "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    // Each line is hierarchy id, controllers and cgroup path. The v1 cpu,cpuacct line and the v2
    // line with empty controllers both place the process in /build/job.
    const std::string hybridCgroups = "3:cpuset:/\n2:cpu,cpuacct:/build/job\n0::/build/job\n";
    // v1 quota files are found under the cpu,cpuacct mount point from the mount table, joined with
    // the process's cgroup path.
    const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
    // In the ancestor case the child's -1 sets no limit, and the parent's 150000 / 100000 rounds
    // up to 2. In the container case the mount's root equals the cgroup's prefix, so the cgroup
    // maps to /sys/fs/cgroup/cpu/job, whose 1 beats the mount root's 4. In the v2 case the
    // parent's 2 beats the child's 4.
    const struct {
        const char* name;
        Files files;
        unsigned expected;
    } cases[] = {
        {"v1 quota on the process's own cgroup",
         {{"/proc/self/mountinfo", hybridMounts}, {"/proc/self/cgroup", hybridCgroups},
          {v1 + "/build/job/cpu.cfs_quota_us", "300000\n"}, {v1 + "/build/job/cpu.cfs_period_us", "100000\n"},
          {v1 + "/cpu.cfs_quota_us", "-1\n"}, {v1 + "/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 quota on an ancestor binds a child without one",
         {{"/proc/self/mountinfo", hybridMounts}, {"/proc/self/cgroup", hybridCgroups},
          {v1 + "/build/job/cpu.cfs_quota_us", "-1\n"}, {v1 + "/build/job/cpu.cfs_period_us", "100000\n"},
          {v1 + "/build/cpu.cfs_quota_us", "150000\n"}, {v1 + "/build/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 without any quota",
         {{"/proc/self/mountinfo", hybridMounts}, {"/proc/self/cgroup", hybridCgroups},
          {v1 + "/build/job/cpu.cfs_quota_us", "-1\n"}, {v1 + "/build/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a container's v1 mount shows only its own subtree",
         {{"/proc/self/mountinfo",
           "50 40 0:30 /docker/c0ffee /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpuacct,cpu\n"},
          {"/proc/self/cgroup", "4:cpuacct,cpu:/docker/c0ffee/job\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
         1},
        {"a mount point with a space, as the kernel escapes it",
         {{"/proc/self/mountinfo", "33 32 0:30 / /cg\\040cpu rw - cgroup cgroup rw,cpu\n"},
          {"/proc/self/cgroup", "1:cpu:/\n"},
          {"/cg cpu/cpu.cfs_quota_us", "400000\n"}, {"/cg cpu/cpu.cfs_period_us", "100000\n"}},
         4},
        {"no mount table: the usual v1 folder",
         {{"/proc/self/cgroup", "2:cpu,cpuacct:/a\n"},
          {v1 + "/a/cpu.cfs_quota_us", "200000\n"}, {v1 + "/a/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v2 only, with the tighter limit on the parent",
         {{"/proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/user.slice/app\n"},
          {"/sys/fs/cgroup/user.slice/app/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}},
         2},
        {"both hierarchies limit: the tighter wins",
         {{"/proc/self/mountinfo", hybridMounts}, {"/proc/self/cgroup", hybridCgroups},
          {v1 + "/build/job/cpu.cfs_quota_us", "500000\n"}, {v1 + "/build/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/build/job/cpu.max", "300000 100000\n"}},
         3},
        {"a cgroup path that climbs out of the tree is not followed",
         {{"/proc/self/mountinfo", hybridMounts}, {"/proc/self/cgroup", "2:cpu,cpuacct:/../x\n"},
          {v1 + "/cpu.cfs_quota_us", "100000\n"}, {v1 + "/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a cgroup outside the container's mount is not read",
         {{"/proc/self/mountinfo", "50 40 0:30 /docker/a /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
          {"/proc/self/cgroup", "4:cpu:/docker/ab\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         0},
        {"nothing readable", {}, 0},
    };
    // Every case gets its own root. Each path drops its leading slash before joining, because
    // joining an absolute path with / would replace the root altogether.
    for (const auto& c : cases) {
        const std::filesystem::path root = korvel::testing::makeTempDir("cgroup").toStdString();
        for (const auto& [path, text] : c.files) {
            const std::filesystem::path file = root / path.substr(1);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
        // Here 0 means no quota was found, which includes an unreadable tree and a cgroup path
        // that leaves the mounted subtree.
        EXPECT_EQ(cgroupQuotaCpus(root.string()), c.expected) << c.name;
    }
}

// The running system: whatever quota it sets bounds the count, and the count is never 0.
TEST(UsableCpus, TheRunningSystemsQuotaBoundsTheCount)
{
    const unsigned quota = cgroupQuotaCpus();
    // A quota of 0 means no limit was found, so only a positive quota can bound the count.
    if (quota > 0) {
        EXPECT_LE(usableCpus(), quota);
    }
    EXPECT_GE(usableCpus(), 1u);
}

// Under taskset (or a container's cpuset) the pool must not count processors it may not run on.
TEST(UsableCpus, FollowTheAffinityMask)
{
    cpu_set_t original;
    // The original mask is kept so it can be restored. No ASSERT stands between pinning and
    // restoring, so a failed check cannot leave the thread pinned for later tests.
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&original));
    EXPECT_LE(usableCpus(), allowed);
    EXPECT_GE(usableCpus(), 1u);

    int first = -1;
    // Finds the lowest CPU the process may run on, so that the thread can be pinned to it alone.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            first = cpu;
        }
    }
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = usableCpus();
    const char* set = std::getenv("KORVEL_THREADS");
    // The value is copied before unsetenv, because the pointer that getenv returned may not stay
    // valid afterwards. It is then restored only if it was set.
    const std::string saved = set ? set : "";
    ::unsetenv("KORVEL_THREADS");
    const unsigned pool = ComputePool::defaultThreads();
    if (set)
        ::setenv("KORVEL_THREADS", saved.c_str(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    // With a single permitted CPU, both the count and the default pool size must be 1.
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(pool, 1u);
}

} // namespace
} // namespace korvel::tensor
