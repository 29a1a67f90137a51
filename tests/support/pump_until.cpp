#include "tests/support/pump_until.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace korvel::testing {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The tick wakes the loop for conditions that change without an event of this thread.
    QTimer tick;
    tick.start(std::chrono::milliseconds(10));
    const QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds time)
{
    const QDeadlineTimer deadline(time);
    pumpUntil([&] { return deadline.hasExpired(); }, time + std::chrono::seconds(1));
}

} // namespace korvel::testing
