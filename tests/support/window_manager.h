#pragma once

namespace korvel::testing {

class ChildProcess;

// Starts openbox in `process` on the X server of $DISPLAY, with a home of its own so that its
// settings and caches stay out of the test's home, and without session management. False when it
// does not start.
bool startWindowManager(ChildProcess& process);

} // namespace korvel::testing
