#pragma once

#include "platform/clock.h"

#include <functional>
#include <mutex>
#include <vector>

namespace korvel {

// Virtual time: sleeping moves the clock forward at once and records the pause.
class SimClock final : public Clock {
public:
    TimePoint now() const override;
    void sleep(Duration duration) override;
    void advance(Duration duration);

    std::vector<Duration> sleeps() const;
    void clearSleeps();
    // Called after every sleep with the new time (a test can change the world meanwhile).
    void onSleep(std::function<void(Duration)> callback);

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> sleeps_;
    std::function<void(Duration)> onSleep_;
};

} // namespace korvel
