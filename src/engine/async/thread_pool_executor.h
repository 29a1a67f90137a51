#pragma once

#include "engine/async/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel {

// Worker threads that take posted work first in, first out: a small pool for background work
// that has no order of its own (live passes, file conversion), or, with one thread, a serial
// executor.
class ThreadPoolExecutor : public Executor {
public:
    // Threads carry the name (cut to the kernel's 15 characters) for debuggers and profilers.
    explicit ThreadPoolExecutor(unsigned threads, const std::string& name = "pool");
    ~ThreadPoolExecutor() override; // finishes the queued work, then joins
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
