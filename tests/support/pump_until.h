#pragma once

#include <chrono>
#include <functional>

namespace korvel::testing {

// Runs the event loop until `done` holds, asking again after every event and at least every few
// milliseconds; false when it still does not hold after `timeout`. What is waited for (a desktop,
// another process) answers when it answers: the timeout is a generous bound, nothing is measured.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs the event loop for `time`: for what goes out with no answer to wait for.
void pumpFor(std::chrono::milliseconds time);

} // namespace korvel::testing
