/*
 * Runs posted work on worker threads that share one mutex-guarded deque and a condition variable.
 * post appends under the lock and wakes one worker, and each worker in run waits for work or for
 * stopping, pops the front and runs it outside the lock. The destructor sets stopping_ and wakes
 * every worker. Workers keep draining the queue and return only once it is empty, so queued work
 * finishes before the joins.
 */
#include "engine/async/thread_pool_executor.h"

#include <algorithm>

#include <pthread.h>

namespace korvel {

ThreadPoolExecutor::ThreadPoolExecutor(unsigned threads, const std::string& name)
{
    const std::string shortName = name.substr(0, 15);
    // A count of zero still gets one worker.
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        pthread_setname_np(threads_.back().native_handle(), shortName.c_str());
    }
}

ThreadPoolExecutor::~ThreadPoolExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        // A worker thread cannot join itself, so a pool destroyed from its own work detaches that
        // thread.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void ThreadPoolExecutor::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

ThreadPoolExecutor& ThreadPoolExecutor::shared()
{
    // Never destroyed: work may still be running on it while the process exits.
    static auto* pool = new ThreadPoolExecutor(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u), "background");
    return *pool;
}

void ThreadPoolExecutor::run()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

} // namespace korvel
