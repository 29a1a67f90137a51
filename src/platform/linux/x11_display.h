#pragma once

#include <QString>

#include <memory>

// Xlib's own header defines macros (None, Bool, Status...) that break Qt and the standard
// library, so only an opaque declaration is seen outside the Linux sources.
struct _XDisplay;

namespace korvel {

// One connection to an X server, shared by the keyboard services of the process. X errors on it
// are counted instead of ending the process (Xlib's default).
class X11Display {
public:
    // Connects to `name` (the DISPLAY variable when empty); null when no server answers.
    static std::shared_ptr<X11Display> open(const QString& name = {});
    // The connection the desktop services of this process share (opened once, may be null).
    static std::shared_ptr<X11Display> shared();

    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    _XDisplay* handle() const { return display_; }
    bool hasXTest() const { return hasXTest_; }
    // Waits for the server to have handled every request and returns how many of them failed
    // since the last call.
    int sync();

private:
    explicit X11Display(_XDisplay* display);
    _XDisplay* display_;
    bool hasXTest_ = false;
};

} // namespace korvel
