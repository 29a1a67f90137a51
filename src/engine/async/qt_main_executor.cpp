/*
 * Runs work on the Qt event loop of the executor's thread: post queues a call through
 * invokeMethod, and postAfter arms a single-shot QTimer on that thread. The mutex guards the id
 * counter and both maps. pending_ holds ids whose arming is still queued, timers_ holds armed
 * timers, and cancel erases from both, so the next step finds the id gone and stops.
 */
#include "engine/async/qt_main_executor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace korvel {

QtMainExecutor::QtMainExecutor() = default;

QtMainExecutor::~QtMainExecutor()
{
    std::lock_guard lock(mutex_);
    for (auto& [id, timer] : timers_)
        delete timer;
}

void QtMainExecutor::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

MainExecutor::TimerId QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        pending_.insert(id);
    }
    // Timers belong to the main thread, so they are made there even when posted from elsewhere.
    auto arm = [this, id, delay, work = std::move(work)]() mutable {
        {
            std::lock_guard lock(mutex_);
            if (pending_.erase(id) == 0)
                return; // cancelled before it was armed
        }
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, id, timer, work = std::move(work)] {
            {
                std::lock_guard lock(mutex_);
                // A cancel that ran after the timeout was already queued has erased the id, so the
                // work is skipped.
                if (timers_.erase(id) == 0)
                    return;
            }
            timer->deleteLater();
            work();
        });
        {
            std::lock_guard lock(mutex_);
            timers_[id] = timer;
        }
        timer->start(delay);
    };
    // On the owning thread the timer is armed at once, so it is in timers_ before the id is
    // returned.
    if (QThread::currentThread() == thread())
        arm();
    else
        QMetaObject::invokeMethod(this, std::move(arm), Qt::QueuedConnection);
    return id;
}

void QtMainExecutor::cancel(TimerId id)
{
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    auto it = timers_.find(id);
    if (it != timers_.end()) {
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }
}

} // namespace korvel
