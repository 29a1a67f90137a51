#pragma once

#include "engine/async/main_executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace korvel {

// A main executor on virtual time for tests: nothing runs until the test drains it, and
// delayed work runs when the test advances the clock past its due time.
class ManualMainExecutor : public MainExecutor {
public:
    void post(std::function<void()> work) override;
    TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel(TimerId id) override;

    // Runs queued work (and work it queues) until the queue is empty; returns how many ran.
    int drain();
    // Moves virtual time forward, running every timer that falls due, in time order.
    void advance(std::chrono::milliseconds by);
    // Drains, waiting up to the real timeout for work posted from other threads, until done.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    std::chrono::milliseconds now() const;
    std::size_t pendingTimers() const;

private:
    bool runOne();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::multimap<std::chrono::milliseconds, std::pair<TimerId, std::function<void()>>> timers_;
    std::chrono::milliseconds now_{0};
    TimerId nextId_ = 1;
};

} // namespace korvel
