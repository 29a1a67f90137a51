#include "src/inference/tensor/job_phases.h"
#include "src/inference/tensor/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace korvel::tensor {
namespace {

// Every job of a phase sees every job of the phase before it finished, over pools of one to
// four threads, phases of one job (where the others wait) and of many, and one empty phase;
// the whole chain is one dispatch of the pool.
TEST(JobPhases, EachPhaseStartsAfterThePreviousOneIsDone)
{
    const std::vector<std::size_t> sizes = {1, 37, 0, 1, 5, 64, 1};
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        ComputePool pool(threads);
        std::vector<std::atomic<int>> finished(sizes.size());
        std::atomic<int> early{0};
        JobPhases phases;
        for (std::size_t p = 0; p < sizes.size(); ++p)
            phases.add(sizes[p], [&, p](std::size_t) {
                for (std::size_t before = 0; before < p; ++before)
                    if (finished[before].load() != int(sizes[before]))
                        ++early;
                ++finished[p];
            });
        EXPECT_EQ(phases.phases(), sizes.size() - 1);
        const std::uint64_t dispatches = pool.dispatches();
        phases.run(pool);
        EXPECT_EQ(pool.dispatches() - dispatches, threads > 1 ? 1u : 0u);
        EXPECT_EQ(early.load(), 0);
        for (std::size_t p = 0; p < sizes.size(); ++p)
            EXPECT_EQ(finished[p].load(), int(sizes[p]));
    }
}

// A failing job's exception reaches the caller; the jobs after it are skipped rather than run on
// inputs that were never made, and nothing waits forever for them. Run from inside a pool body,
// the phases run in place, in order.
TEST(JobPhases, FailuresStopTheChainAndNestedRunsStayInPlace)
{
    ComputePool pool(3);
    std::atomic<int> later{0};
    JobPhases failing;
    failing.add(8, [](std::size_t i) {
        if (i == 3)
            throw std::runtime_error("job failed");
    });
    failing.add(20, [&](std::size_t) { ++later; });
    EXPECT_THROW(failing.run(pool), std::runtime_error);
    EXPECT_EQ(later.load(), 0);

    std::vector<int> order;
    JobPhases inner;
    inner.add(3, [&](std::size_t i) { order.push_back(int(i)); });
    inner.add(1, [&](std::size_t) { order.push_back(10); });
    pool.parallelFor(1, 1, [&](std::size_t, std::size_t) { inner.run(pool); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10}));
}

// A job told its worker may use per-worker scratch: every index is below workers(), and no two
// jobs of one worker ever run at once, over pools of one to four threads (and a run in place,
// where one thread is every worker in turn).
TEST(JobPhases, WorkersNeverShareTheirScratch)
{
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        ComputePool pool(threads);
        const std::size_t workers = JobPhases::workers(pool);
        std::vector<std::atomic<int>> busy(workers);
        std::atomic<int> faults{0}, done{0};
        JobPhases phases;
        for (int p = 0; p < 3; ++p)
            phases.addWithWorker(50, [&](std::size_t, std::size_t worker) {
                if (worker >= workers) {
                    ++faults;
                    return;
                }
                if (busy[worker].exchange(1) != 0)
                    ++faults;
                for (int spin = 0; spin < 200; ++spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                busy[worker].store(0);
                ++done;
            });
        phases.run(pool);
        pool.parallelFor(1, 1, [&](std::size_t, std::size_t) { phases.run(pool); });
        EXPECT_EQ(faults.load(), 0);
        EXPECT_EQ(done.load(), 300);
    }
}

} // namespace
} // namespace korvel::tensor
