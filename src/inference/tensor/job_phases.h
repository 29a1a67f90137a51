#pragma once

// Several dependent steps of work in one pool dispatch. The jobs of a phase start once the
// phase before it is complete: all its jobs done and then its finishing step, which the thread
// that finished the phase's last job runs (a short serial step, such as preparing the next
// phase's input, needs no phase of its own). Threads that get ahead watch for that briefly and
// then sleep until it happens, instead of returning to the pool between steps, so a chain of
// small steps (a decoded token's products and the element-wise work between them) costs one
// dispatch.

#include <cstddef>
#include <functional>
#include <vector>

namespace korvel::tensor {

class ComputePool;

class JobPhases {
public:
    using Job = std::function<void(std::size_t)>;
    // A job told which worker runs it: 0 .. workers() - 1 of the run, each a thread of its own
    // while the run lasts, for per-thread scratch that a finishing step then combines.
    using WorkerJob = std::function<void(std::size_t job, std::size_t worker)>;
    using Step = std::function<void()>;

    // A phase of count jobs, job(0) .. job(count - 1), in any order and on any threads, then
    // finish() if given. A phase of no jobs runs only its finishing step.
    void add(std::size_t count, Job job, Step finish = {});
    void addWithWorker(std::size_t count, WorkerJob job, Step finish = {});
    // How many workers a run on the pool uses (the bound of a WorkerJob's worker index).
    static std::size_t workers(const ComputePool& pool);
    std::size_t phases() const { return phases_.size(); }

    // Runs every phase in order; rethrows the first exception a job or step threw, after
    // which the jobs and steps not yet started are skipped.
    void run(ComputePool& pool) const;

private:
    struct Phase {
        std::size_t first;
        std::size_t count;
        WorkerJob job;
        Step finish;
    };
    std::vector<Phase> phases_;
    std::size_t total_ = 0;
};

} // namespace korvel::tensor
