/*
 * Runs posted work one item at a time on a single named thread, in posting order. post and the
 * destructor share the queue and the stopping flag under the mutex, and wake the thread through
 * the condition variable.
 */
#include "engine/async/serial_executor.h"

#include <pthread.h>

namespace korvel {

SerialExecutor::SerialExecutor(std::string name)
    : thread_([this] { run(); })
{
    name.resize(std::min<std::size_t>(name.size(), 15)); // the kernel's limit for thread names
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // destroyed from its own work: the thread ends after this item
    else
        thread_.join();
}

void SerialExecutor::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool SerialExecutor::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialExecutor::run()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The loop ends only once stopping is set and the queue is empty, so work posted
            // before destruction still runs before join returns.
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

} // namespace korvel
