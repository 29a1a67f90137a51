#include "src/inference/tensor/usable_cpus.h"

#include "src/inference/tensor/thread_pool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>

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
    for (const auto& c : cases) {
        EXPECT_EQ(cpusAllowedByQuota(c.text), c.expected) << '"' << c.text << '"';
    }
}

// Under taskset (or a container's cpuset) the pool must not count processors it may not run on.
TEST(UsableCpus, FollowTheAffinityMask)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&original));
    EXPECT_LE(usableCpus(), allowed);
    EXPECT_GE(usableCpus(), 1u);

    int first = -1;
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
    const std::string saved = set ? set : "";
    ::unsetenv("KORVEL_THREADS");
    const unsigned pool = ComputePool::defaultThreads();
    if (set)
        ::setenv("KORVEL_THREADS", saved.c_str(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(pool, 1u);
}

} // namespace
} // namespace korvel::tensor
