#include "src/inference/tensor/job_phases.h"

#include "src/inference/tensor/thread_pool.h"

#include "src/inference/tensor/cpu_relax.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel::tensor {

namespace {

// How long a thread watches for the phase it waits on before it sleeps: most phases of a
// decoded token end within this on a quiet machine, and a thread that sleeps leaves its
// processor to the thread still working when the machine is busy.
constexpr auto watchTime = std::chrono::microseconds(30);

struct PhaseState {
    std::atomic<std::size_t> left{0};
    std::atomic<std::uint32_t> complete{0};
};

} // namespace

void JobPhases::add(std::size_t count, Job job, Step finish)
{
    WorkerJob withWorker;
    if (job)
        withWorker = [job = std::move(job)](std::size_t i, std::size_t) { job(i); };
    addWithWorker(count, std::move(withWorker), std::move(finish));
}

void JobPhases::addWithWorker(std::size_t count, WorkerJob job, Step finish)
{
    if (count == 0 && !finish)
        return;
    // A phase of only a finishing step is one job that runs it.
    if (count == 0) {
        count = 1;
        job = [](std::size_t, std::size_t) {};
    }
    phases_.push_back({total_, count, std::move(job), std::move(finish)});
    total_ += count;
}

std::size_t JobPhases::workers(const ComputePool& pool) { return pool.threads(); }

void JobPhases::run(ComputePool& pool) const
{
    if (total_ == 0)
        return;
    // Jobs are claimed in order, so a job waits only for jobs that threads have already taken
    // and are running: the wait always ends.
    std::atomic<std::size_t> next{0};
    const auto state = std::make_unique<PhaseState[]>(phases_.size());
    for (std::size_t p = 0; p < phases_.size(); ++p)
        state[p].left.store(phases_[p].count, std::memory_order_relaxed);
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
    auto attempt = [&](const auto& work) {
        if (failed.load(std::memory_order_relaxed))
            return;
        try {
            work();
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error)
                error = std::current_exception();
            failed = true;
        }
    };
    auto waitFor = [&](PhaseState& phase) {
        const auto until = std::chrono::steady_clock::now() + watchTime;
        for (unsigned i = 1; phase.complete.load(std::memory_order_acquire) == 0; ++i) {
            cpuRelax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
                while (phase.complete.load(std::memory_order_acquire) == 0)
                    phase.complete.wait(0, std::memory_order_acquire);
                return;
            }
        }
    };
    pool.parallelFor(pool.threads(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t worker = begin; worker < end; ++worker) {
            std::size_t p = 0;
            for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < total_;
                 j = next.fetch_add(1, std::memory_order_relaxed)) {
                while (j >= phases_[p].first + phases_[p].count)
                    ++p;
                if (p > 0)
                    waitFor(state[p - 1]);
                const Phase& phase = phases_[p];
                attempt([&] { phase.job(j - phase.first, worker); });
                if (state[p].left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    if (phase.finish)
                        attempt(phase.finish);
                    state[p].complete.store(1, std::memory_order_release);
                    state[p].complete.notify_all();
                }
            }
        }
    });
    if (error)
        std::rethrow_exception(error);
}

} // namespace korvel::tensor
