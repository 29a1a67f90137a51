#pragma once

#include "inference/tensor/thread_pool.h"

namespace korvel::testing {

// One small pool for a test program: three threads exercise the splitting without needing
// more cores than a CI machine has.
inline tensor::ComputePool& testComputePool()
{
    static tensor::ComputePool pool(3);
    return pool;
}

} // namespace korvel::testing
