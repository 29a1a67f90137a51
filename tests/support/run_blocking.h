#pragma once

#include "engine/async/task.h"
#include "engine/async/thread_pool_executor.h"

namespace korvel::testing {

// Runs a task on the shared background executor and blocks until it is done, returning its
// result or rethrowing its error: for tests of components whose work runs on executors of
// their own.
template <class T>
T runBlocking(Task<T> task)
{
    return spawn(std::move(task), ThreadPoolExecutor::shared()).wait();
}

} // namespace korvel::testing
