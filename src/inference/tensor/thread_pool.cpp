#include "src/inference/tensor/thread_pool.h"

#include "src/inference/tensor/usable_cpus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

struct BodyScope {
    bool previous = insideBody;
    BodyScope() { insideBody = true; }
    ~BodyScope() { insideBody = previous; }
};

} // namespace

struct ComputePool::Impl {
    struct Job {
        const std::function<void(std::size_t, std::size_t)>* body = nullptr;
        std::size_t count = 0;
        std::size_t chunks = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::size_t finished = 0; // chunks done, under the pool mutex
        unsigned users = 0;       // workers that may still touch this job, under the pool mutex
        std::exception_ptr error;
    };

    unsigned threads = 1;
    std::vector<std::thread> workers;
    std::mutex callMutex; // one parallel call at a time; other callers wait their turn
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    Job* job = nullptr;
    std::uint64_t generation = 0;
    bool stopping = false;
    // generation and stopping as seen without the mutex, for the workers that spin.
    std::atomic<std::uint64_t> published{0};
    std::atomic<bool> stopPublished{false};

    // Returns soon after a new call is published, or after spinTime when none is.
    void spinFor(std::uint64_t seen)
    {
        const auto until = std::chrono::steady_clock::now() + spinTime;
        for (unsigned i = 1;; ++i) {
            if (published.load(std::memory_order_acquire) != seen || stopPublished.load(std::memory_order_relaxed)) {
                return;
            }
            relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
                return;
            }
        }
    }

    // Claims chunks until none are left; returns how many this thread finished.
    std::size_t runChunks(Job& j)
    {
        BodyScope scope;
        std::size_t ran = 0;
        for (;;) {
            const std::size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= j.chunks) {
                return ran;
            }
            ++ran;
            if (j.failed.load(std::memory_order_relaxed)) {
                continue; // skip the rest after a failure, but still count them as done
            }
            const std::size_t begin = i * j.count / j.chunks;
            const std::size_t end = (i + 1) * j.count / j.chunks;
            try {
                (*j.body)(begin, end);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!j.error) {
                    j.error = std::current_exception();
                }
                j.failed = true;
            }
        }
    }

    void workerLoop()
    {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            if (!stopping && generation == seen) {
                lock.unlock();
                spinFor(seen);
                lock.lock();
            }
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) {
                return;
            }
            seen = generation;
            Job* j = job;
            if (!j) {
                continue; // woke after that call had already finished
            }
            ++j->users;
            lock.unlock();
            const std::size_t ran = runChunks(*j);
            lock.lock();
            j->finished += ran;
            --j->users;
            if (j->finished == j->chunks && j->users == 0) {
                done.notify_all();
            }
        }
    }
};

ComputePool::ComputePool(unsigned threads) : impl_(new Impl)
{
    impl_->threads = std::max(1u, threads);
    impl_->workers.reserve(impl_->threads - 1);
    for (unsigned i = 1; i < impl_->threads; ++i) {
        impl_->workers.emplace_back([this] { impl_->workerLoop(); });
    }
}

ComputePool::~ComputePool()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->stopPublished = true;
    }
    impl_->wake.notify_all();
    for (auto& worker : impl_->workers) {
        worker.join();
    }
    delete impl_;
}

unsigned ComputePool::threads() const { return impl_->threads; }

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
    Impl::Job j;
    j.body = &body;
    j.count = count;
    j.chunks = chunks;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->job = &j;
        ++impl_->generation;
        impl_->published.store(impl_->generation, std::memory_order_release);
    }
    impl_->wake.notify_all();
    const std::size_t ran = impl_->runChunks(j);
    {
        std::unique_lock lock(impl_->mutex);
        j.finished += ran;
        impl_->done.wait(lock, [&] { return j.finished == j.chunks && j.users == 0; });
        impl_->job = nullptr;
    }
    if (j.error) {
        std::rethrow_exception(j.error);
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
