#pragma once

#include "engine/async/thread_pool_executor.h"

#include <string>

namespace korvel {

// One worker thread that runs posted work strictly one at a time, first in, first out.
// Each model wrapper owns one, so its operations never overlap.
class SerialExecutor : public ThreadPoolExecutor {
public:
    explicit SerialExecutor(const std::string& name = "serial") : ThreadPoolExecutor(1, name) {}
};

} // namespace korvel
