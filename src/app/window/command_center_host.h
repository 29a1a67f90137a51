#pragma once

#include <QSize>

#include <functional>
#include <memory>

class QWidget;

namespace korvel {

// Holds the Command Center window: made the first time it is shown, 960 by 640 and titled
// "korvel"; closing it only hides it, and the next show brings the same window back.
class CommandCenterHost {
public:
    using Factory = std::function<std::unique_ptr<QWidget>()>;
    static constexpr QSize size{960, 640};

    // The factory makes the window's content on first use; an empty pane area without one.
    explicit CommandCenterHost(Factory factory = {});
    ~CommandCenterHost();

    // Shows the window in front and gives it the focus.
    void show();
    // The window, once made.
    QWidget* window() const { return window_.get(); }

private:
    Factory factory_;
    std::unique_ptr<QWidget> window_;
};

} // namespace korvel
