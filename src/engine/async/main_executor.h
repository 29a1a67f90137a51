#pragma once

#include "engine/async/executor.h"

#include <chrono>
#include <cstdint>

namespace korvel {

// The main thread's queue: everything the controller, the models' callers and the windows do
// goes through it. Production backs it with the Qt event loop, tests with virtual time.
class MainExecutor : public Executor {
public:
    using TimerId = std::uint64_t;

    // Runs work once after the delay; the id cancels it while it is pending.
    virtual TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual void cancel(TimerId id) = 0;
};

} // namespace korvel
