#pragma once

#include <memory>

namespace korvel {

class AppDelegate;
class MainExecutor;

// The normal start of the application: the real platform services, the tray, the pill, the
// shortcut and the triggers, and the dictation controller over them. Built after the
// QApplication exists; destroyed before it goes.
class DefaultLaunch {
public:
    // Builds everything and runs the controller's launch sequence.
    static std::unique_ptr<DefaultLaunch> start(MainExecutor& main);
    ~DefaultLaunch();

    AppDelegate& delegate();

private:
    DefaultLaunch();
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace korvel
