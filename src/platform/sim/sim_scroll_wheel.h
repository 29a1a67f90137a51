/*
 * Declares a scroll wheel that logs the position and click count of each accepted scroll for tests
 * to read, and refuses scrolls while set unavailable.
 */
#pragma once

#include "platform/scroll_wheel.h"

#include <QList>

namespace korvel {

// Records wheel clicks.
class SimScrollWheel final : public ScrollWheel {
public:
    struct Scroll {
        QPoint at;
        int clicks = 0;
        // Defaulted equality lets tests compare the recorded list against expected entries
        // directly.
        bool operator==(const Scroll&) const = default;
    };
    void setAvailable(bool available) { available_ = available; }
    QList<Scroll> scrolls() const { return scrolls_; }

    bool isAvailable() const override { return available_; }
    bool scroll(QPoint at, int clicks) override;

private:
    bool available_ = true;
    QList<Scroll> scrolls_;
};

} // namespace korvel
