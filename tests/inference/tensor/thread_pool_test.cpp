/*
 * Tests ComputePool::parallelFor: how it splits a count into contiguous ranges, that the calling
 * thread runs one range itself, that an exception from a range reaches the caller and leaves the
 * pool usable, and that nested and concurrent calls all finish. It also checks how defaultThreads
 * reads KORVEL_THREADS. rangesOf records every range a call hands out, under a mutex because
 * ranges run on several threads, and sorts them so they can be checked as a partition of [0,
 * count).
 */
#include "src/inference/tensor/thread_pool.h"
#include "src/inference/tensor/usable_cpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::tensor {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges rangesOf(ComputePool& pool, std::size_t count, std::size_t grain)
{
    std::mutex mutex;
    Ranges ranges;
    pool.parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
        std::lock_guard lock(mutex);
        ranges.emplace_back(begin, end);
    });
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// For example, 100 items with grain 3 on 4 threads gives 100 / 3 = 33, clamped to 4 ranges. 5
// items with grain 50 gives 0, clamped up to a single range. A grain of 0 counts as 1.
TEST(ComputePool, SplitsIntoContiguousRangesOfAtLeastTheGrain)
{
    for (const unsigned threads : {1u, 2u, 3u, 4u}) {
        ComputePool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (const std::size_t count : {0, 1, 5, 7, 100, 1001}) {
            for (const std::size_t grain : {0, 1, 3, 50}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items, grain " << grain);
                const Ranges ranges = rangesOf(pool, count, grain);
                if (count == 0) {
                    EXPECT_TRUE(ranges.empty());
                    continue;
                }
                ASSERT_FALSE(ranges.empty());
                EXPECT_LE(ranges.size(), threads);
                std::size_t next = 0;
                for (const auto& [begin, end] : ranges) {
                    EXPECT_EQ(begin, next);
                    EXPECT_LT(begin, end);
                    // A lone range may be shorter than the grain, because the whole count can be
                    // smaller than the grain.
                    if (ranges.size() > 1) {
                        EXPECT_GE(end - begin, std::max<std::size_t>(grain, 1));
                    }
                    next = end;
                }
                EXPECT_EQ(next, count);
                const std::size_t expectedChunks = std::clamp<std::size_t>(count / std::max<std::size_t>(grain, 1), 1, threads);
                EXPECT_EQ(ranges.size(), expectedChunks);
            }
        }
    }
}

TEST(ComputePool, CallerTakesPartAlongsideTheWorkers)
{
    // Both ranges must run at the same time to pass the rendezvous, so with one worker the caller
    // runs the other.
    ComputePool pool(2);
    std::atomic<int> arrived{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    // Each range spins until both have started. The 10-second deadline means that a pool running
    // the ranges one after another fails the check instead of hanging.
    pool.parallelFor(2, 1, [&](std::size_t, std::size_t) {
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(arrived.load(), 2);
    EXPECT_EQ(ids.size(), 2u);
    // Exactly one of the two threads must be the caller itself.
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST(ComputePool, RethrowsTheFirstExceptionAndStaysUsable)
{
    ComputePool pool(3);
    std::atomic<int> calls{0};
    // With 3 threads and grain 1, the 30 items split into [0,10), [10,20) and [20,30), so two
    // ranges throw and one exception reaches the caller.
    EXPECT_THROW(pool.parallelFor(30, 1,
                                  [&](std::size_t begin, std::size_t) {
                                      ++calls;
                                      if (begin >= 10) {
                                          throw std::runtime_error("range failed");
                                      }
                                  }),
                 std::runtime_error);
    EXPECT_GE(calls.load(), 1);
    // Afterwards 9 items with grain 3 must still split into 9 / 3 = 3 ranges, showing that the
    // pool recovered.
    EXPECT_EQ(rangesOf(pool, 9, 3).size(), 3u);
}

TEST(ComputePool, NestedCallsRunInPlaceAndConcurrentCallersBothFinish)
{
    ComputePool pool(3);
    std::vector<std::atomic<int>> hits(60);
    // Calls go from the pool to ComputePool::shared() and back to the pool, all from inside
    // running ranges. Two threads do this at once, so each of the 60 cells must be hit exactly
    // twice.
    auto nested = [&] {
        pool.parallelFor(6, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                ComputePool::shared().parallelFor(10, 1, [&](std::size_t b, std::size_t e) {
                    pool.parallelFor(e - b, 1, [&](std::size_t bb, std::size_t ee) {
                        // bb and ee are relative to the shared range [b, e), so b is added back to
                        // get the column.
                        for (std::size_t col = b + bb; col < b + ee; ++col) {
                            ++hits[row * 10 + col];
                        }
                    });
                });
            }
        });
    };
    std::thread other(nested);
    nested();
    other.join();
    for (const auto& h : hits) {
        EXPECT_EQ(h.load(), 2);
    }
}

TEST(ComputePool, DefaultThreadsComeFromTheEnvironment)
{
    const unsigned hardware = usableCpus();
    const struct {
        const char* value;
        unsigned expected;
    } cases[] = {{"3", 3}, {"1", 1}, {"0", hardware}, {"-2", hardware}, {"4x", hardware}, {"", hardware}};
    for (const auto& c : cases) {
        ::setenv("KORVEL_THREADS", c.value, 1);
        EXPECT_EQ(ComputePool::defaultThreads(), c.expected) << c.value;
    }
    ::unsetenv("KORVEL_THREADS");
    EXPECT_EQ(ComputePool::defaultThreads(), hardware);
}

} // namespace
} // namespace korvel::tensor
