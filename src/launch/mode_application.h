#pragma once

#include <QCoreApplication>

#include <optional>

namespace korvel {

// The Qt application object of a developer mode, made with the program's name as its only
// argument; none when the process (a test program) already has one. Qt keeps the argument count
// and list for the life of the application, so they live in here with it.
template <typename Application>
class ModeApplication {
public:
    ModeApplication()
    {
        if (!QCoreApplication::instance())
            application_.emplace(argc_, argv_);
    }
    ModeApplication(const ModeApplication&) = delete;
    ModeApplication& operator=(const ModeApplication&) = delete;

private:
    int argc_ = 1;
    char name_[7] = "korvel";
    char* argv_[2] = {name_, nullptr};
    std::optional<Application> application_;
};

} // namespace korvel
