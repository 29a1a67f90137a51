#pragma once

#include "engine/async/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {

// A small pool for background work that has no order of its own (live passes, file conversion).
class ThreadPoolExecutor : public Executor {
public:
    explicit ThreadPoolExecutor(unsigned threads);
    ~ThreadPoolExecutor() override;
    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    void post(std::function<void()> work) override;

    // The process-wide background executor.
    static ThreadPoolExecutor& shared();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace korvel
