#pragma once

// The compute pool that the numeric kernels split their loops over. It is separate from the
// application's executors: a kernel call blocks its caller until every chunk is done.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel::tensor {

class ComputePool {
public:
    explicit ComputePool(unsigned threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    unsigned threads() const;
    // Calls handed to the workers since the pool was made (calls run in place are not counted).
    std::uint64_t dispatches() const;

    // Calls body(begin, end) over [0, count) split into at most threads() contiguous ranges of
    // at least `grain` items; the calling thread takes part. Returns when all are done; the first
    // exception thrown by a range is rethrown here.
    void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

    // The process-wide pool, sized from KORVEL_THREADS or the processors this process may use.
    static ComputePool& shared();

    // KORVEL_THREADS when it is a positive whole number, else usableCpus() (its affinity and quota).
    static unsigned defaultThreads();

private:
    struct Impl;
    Impl* impl_;
};

} // namespace korvel::tensor
