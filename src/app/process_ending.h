#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace korvel {

// The ways this process is told to end besides its own Quit, turned into calls it can act on.
//
// SIGTERM (a logout, `systemctl --user stop`), SIGINT (Ctrl+C) and SIGHUP (the terminal went
// away) reach `onRequest` on the main thread, from the event loop, by way of a pipe that the
// signal handler writes one byte to: the handler itself does nothing else, as nothing else is
// safe in it. A second signal while the first is handled ends the process at once, as if the
// signal had not been caught (what the recorder wrote so far stays recoverable).
//
// The X server going away cannot be met in the event loop: Qt's X connection, on finding itself
// broken, calls exit(1) from inside the loop, and so does Xlib's handler of a broken connection.
// Both go through exit, so `onExit` is called from an atexit hook: synchronously, on the main
// thread, before the process's static objects go, with no event loop to run any more. An Xlib
// connection that breaks on another thread is kept from calling exit there; that thread waits
// (half a minute at most) for the main thread, which sees its own connection broken too, to end
// the process.
class ProcessEnding {
public:
    enum class Request { terminate, interrupt, hangUp };

    // One at a time: a second one replaces the first's calls.
    static std::unique_ptr<ProcessEnding> install(std::function<void(Request)> onRequest, std::function<void()> onExit);
    ~ProcessEnding();
    ProcessEnding(const ProcessEnding&) = delete;
    ProcessEnding& operator=(const ProcessEnding&) = delete;

    static QString name(Request request); // "SIGTERM", "SIGINT", "SIGHUP"

private:
    ProcessEnding() = default;
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

} // namespace korvel
