/*
 * Drives a test executor by hand on virtual time: post queues work and wakes runUntil, postAfter
 * files work under its virtual due time, and drain, advance and runUntil run everything on the
 * calling thread. One mutex guards the queue, the timers and the clock. Work always runs with the
 * mutex released, so work may post more work or set more timers.
 */
#include "engine/async/manual_main_executor.h"

namespace korvel {

void ManualMainExecutor::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    posted_.notify_all();
}

MainExecutor::TimerId ManualMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // Timers that fall due at the same time stay in the order they were set, because a multimap
    // keeps equal keys in insertion order.
    timers_.emplace(now_ + delay, std::make_pair(id, std::move(work)));
    return id;
}

void ManualMainExecutor::cancel(TimerId id)
{
    std::lock_guard lock(mutex_);
    // The timers are keyed by time, not id, so the search is linear; an id that already ran or was
    // never issued does nothing.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

bool ManualMainExecutor::runOne()
{
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return false;
        // The work is moved out under the lock and run after it is released, so posting from
        // inside work cannot deadlock.
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    work();
    return true;
}

int ManualMainExecutor::drain()
{
    int count = 0;
    while (runOne())
        ++count;
    return count;
}

void ManualMainExecutor::advance(std::chrono::milliseconds by)
{
    // Example: now 0, with timers at 50 and 200; advance(100) runs the first timer with now at 50,
    // then leaves now at 100 with the second timer pending.
    const auto target = now_ + by;
    drain();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first > target)
                break;
            // Setting the clock to each timer's due time makes timers set by that work count from
            // the time it fired, not from the target.
            now_ = it->first;
            work = std::move(it->second.second);
            timers_.erase(it);
        }
        work();
        drain();
    }
    std::lock_guard lock(mutex_);
    now_ = target;
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (done())
            return true;
        std::unique_lock lock(mutex_);
        // A post from any thread ends the wait early; at the real deadline done is checked one
        // last time.
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); }))
            return done();
    }
}

std::chrono::milliseconds ManualMainExecutor::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualMainExecutor::pendingTimers() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace korvel
