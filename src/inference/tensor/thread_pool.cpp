#include "src/inference/tensor/thread_pool.h"

#include "src/inference/tensor/cpu_relax.h"
#include "src/inference/tensor/usable_cpus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::tensor {

namespace {

// Set while this thread runs a parallelFor body (of any pool): a nested call then runs in place,
// because waiting for workers that are busy with the outer call would deadlock.
thread_local bool insideBody = false;

// How long an idle worker watches for the next call before it sleeps: a decoded token makes a
// few hundred calls a few tens of microseconds apart, and a sleeping worker takes about as long
// again to wake.
constexpr auto spinTime = std::chrono::microseconds(50);

struct BodyScope {
    bool previous = insideBody;
    BodyScope() { insideBody = true; }
    ~BodyScope() { insideBody = previous; }
};

} // namespace

struct ComputePool::Impl {
    // The current call is published in one word: its generation (high 32 bits), its chunk count
    // (16 bits) and the next chunk to claim (low 16 bits). A thread claims a chunk by bumping the
    // word, which fails once a newer call has replaced it, so a worker that looks late can never
    // run a chunk of a call that has finished. Calls and chunk claims take no lock.
    static constexpr std::uint64_t chunkBits = 16;
    static constexpr std::uint64_t chunkMask = (std::uint64_t(1) << chunkBits) - 1;
    static std::uint32_t generationOf(std::uint64_t ticket) { return std::uint32_t(ticket >> 32); }
    static std::size_t chunksOf(std::uint64_t ticket) { return std::size_t((ticket >> chunkBits) & chunkMask); }
    static std::size_t nextOf(std::uint64_t ticket) { return std::size_t(ticket & chunkMask); }

    unsigned threads = 1;
    std::vector<std::thread> workers;
    std::mutex callMutex; // one parallel call at a time; other callers wait their turn

    // The current call; written before its ticket is published and unchanged until it is done.
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::uint32_t generation = 0; // the caller's copy, under callMutex
    std::atomic<std::uint64_t> ticket{0};
    std::atomic<std::uint32_t> remaining{0}; // chunks of the current call not yet finished
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Workers that found no call within spinTime sleep here.
    std::mutex sleepMutex;
    std::condition_variable wake;
    std::atomic<unsigned> sleepers{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> dispatches{0};

    // Waits for a call newer than `seen`; returns its generation, or seen when stopping.
    std::uint32_t waitForCall(std::uint32_t seen)
    {
        const auto until = std::chrono::steady_clock::now() + spinTime;
        for (unsigned i = 1;; ++i) {
            if (stopping.load(std::memory_order_relaxed)) {
                return seen;
            }
            const std::uint32_t now = generationOf(ticket.load(std::memory_order_acquire));
            if (now != seen) {
                return now;
            }
            cpuRelax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
                break;
            }
        }
        // The caller reads sleepers after publishing, and a sleeper reads the ticket after
        // counting itself (both sequentially consistent), so one of them sees the other.
        std::unique_lock lock(sleepMutex);
        sleepers.fetch_add(1);
        std::uint32_t now = seen;
        wake.wait(lock, [&] {
            now = generationOf(ticket.load());
            return stopping.load() || now != seen;
        });
        sleepers.fetch_sub(1);
        return now;
    }

    // Claims chunks of call `g` until none are left.
    void runChunks(std::uint32_t g)
    {
        BodyScope scope;
        for (;;) {
            std::uint64_t t = ticket.load(std::memory_order_acquire);
            bool claimed = false;
            while (generationOf(t) == g && nextOf(t) < chunksOf(t)) {
                if (ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    claimed = true;
                    break;
                }
            }
            if (!claimed) {
                return;
            }
            // The call cannot finish, nor its fields change, before this chunk is counted done.
            const std::size_t i = nextOf(t), chunks = chunksOf(t);
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(i * count / chunks, (i + 1) * count / chunks);
                } catch (...) {
                    std::lock_guard lock(errorMutex);
                    if (!error) {
                        error = std::current_exception();
                    }
                    failed = true;
                }
            }
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                remaining.notify_all();
            }
        }
    }

    void workerLoop()
    {
        // Generation 0 is the pool's start: a worker that starts after the first call still takes part.
        std::uint32_t seen = 0;
        for (;;) {
            const std::uint32_t g = waitForCall(seen);
            if (stopping.load()) {
                return;
            }
            seen = g;
            runChunks(g);
        }
    }
};

ComputePool::ComputePool(unsigned threads) : impl_(new Impl)
{
    impl_->threads = std::clamp(threads, 1u, unsigned(Impl::chunkMask));
    impl_->workers.reserve(impl_->threads - 1);
    for (unsigned i = 1; i < impl_->threads; ++i) {
        impl_->workers.emplace_back([this] { impl_->workerLoop(); });
    }
}

ComputePool::~ComputePool()
{
    impl_->stopping = true;
    {
        std::lock_guard lock(impl_->sleepMutex);
    }
    impl_->wake.notify_all();
    for (auto& worker : impl_->workers) {
        worker.join();
    }
    delete impl_;
}

unsigned ComputePool::threads() const { return impl_->threads; }

std::uint64_t ComputePool::dispatches() const { return impl_->dispatches.load(std::memory_order_relaxed); }

void ComputePool::parallelFor(std::size_t count, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body)
{
    if (count == 0) {
        return;
    }
    const std::size_t minimum = std::max<std::size_t>(1, grain);
    const std::size_t chunks = std::clamp<std::size_t>(count / minimum, 1, impl_->threads);
    if (chunks == 1 || insideBody) {
        BodyScope scope;
        body(0, count);
        return;
    }

    std::lock_guard call(impl_->callMutex);
    Impl& p = *impl_;
    p.body = &body;
    p.count = count;
    p.failed.store(false, std::memory_order_relaxed);
    p.error = nullptr;
    p.remaining.store(std::uint32_t(chunks), std::memory_order_relaxed);
    const std::uint32_t g = ++p.generation;
    p.ticket.store((std::uint64_t(g) << 32) | (std::uint64_t(chunks) << Impl::chunkBits));
    p.dispatches.fetch_add(1, std::memory_order_relaxed);
    if (p.sleepers.load() > 0) {
        { std::lock_guard lock(p.sleepMutex); }
        p.wake.notify_all();
    }
    p.runChunks(g);
    // The other chunks are running on workers that are awake: watch for them for a while, then
    // sleep, leaving the processor to them when the machine is busy.
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (unsigned i = 1;; ++i) {
        const std::uint32_t left = p.remaining.load(std::memory_order_acquire);
        if (left == 0) {
            break;
        }
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            p.remaining.wait(left, std::memory_order_acquire);
        } else {
            cpuRelax();
        }
    }
    p.body = nullptr;
    if (p.error) {
        std::exception_ptr error = std::move(p.error);
        p.error = nullptr;
        std::rethrow_exception(error);
    }
}

unsigned ComputePool::defaultThreads()
{
    if (const char* text = std::getenv("KORVEL_THREADS"); text && *text) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value > 0) {
            return static_cast<unsigned>(std::min(value, 1024L));
        }
    }
    return usableCpus();
}

ComputePool& ComputePool::shared()
{
    static ComputePool pool(defaultThreads());
    return pool;
}

} // namespace korvel::tensor
