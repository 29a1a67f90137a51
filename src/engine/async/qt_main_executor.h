#pragma once

#include "engine/async/main_executor.h"

#include <QObject>

#include <map>
#include <memory>
#include <mutex>
#include <set>

class QTimer;

namespace korvel {

// The main executor of the running application: work is queued onto the Qt event loop of the
// thread that created it. Posting is safe from any thread.
class QtMainExecutor : public QObject, public MainExecutor {
    Q_OBJECT
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    void post(std::function<void()> work) override;
    TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    void cancel(TimerId id) override;

private:
    std::mutex mutex_;
    TimerId nextId_ = 1;
    std::set<TimerId> pending_; // posted from another thread, not armed yet
    std::map<TimerId, QTimer*> timers_;
};

} // namespace korvel
