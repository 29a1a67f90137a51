#pragma once

#include "engine/async/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace korvel {

// One worker thread that runs posted work strictly one at a time, first in, first out.
// Each model wrapper owns one, so its operations never overlap.
class SerialExecutor : public Executor {
public:
    explicit SerialExecutor(std::string name = "serial");
    ~SerialExecutor() override; // finishes the queued work, then joins
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> work) override;
    bool isCurrent() const; // true on this executor's own thread

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace korvel
