#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace korvel::testing {

// Makes a named pipe (FIFO) at the path, owner-only; false when it could not.
bool makeNamedPipe(const QString& path);

// Runs `work` on a thread of its own and answers whether it returned within `timeout`. When it
// did not (it is blocked opening or reading `pipe`, or opening it to write), the pipe is opened for
// reading, and for writing and closed again, until `work` returns, so that a writer gets through
// and a reader sees the pipe's end, and the test can go on.
bool returnsWithin(const std::function<void()>& work, const QString& pipe, std::chrono::milliseconds timeout);

} // namespace korvel::testing
