#include "platform/raw_input_monitor.h"

#include "platform/linux/x11_input_connection.h"

namespace korvel {

namespace {

// XInput 2 raw events on the root window of Korvel's input connection: they reach us whichever
// client has the focus or a grab, and leave the events themselves to their receivers.
class X11RawInputMonitor final : public RawInputMonitor, private X11InputConnection::RawListener {
public:
    ~X11RawInputMonitor() override { stop(); }

    bool start(Handler handler) override
    {
        if (running_)
            return true;
        auto connection = X11InputConnection::acquire(&error_);
        if (!connection || !connection->addRawListener(this, &error_))
            return false;
        connection_ = std::move(connection);
        handler_ = std::move(handler);
        running_ = true;
        error_.clear();
        return true;
    }

    void stop() override
    {
        if (!running_)
            return;
        running_ = false;
        connection_->removeRawListener(this);
        connection_.reset();
        handler_ = nullptr;
    }

    bool isRunning() const override { return running_; }
    QString error() const override { return error_; }
    // X11 has no system-wide secure input mode to ask about.
    bool secureInputActive() const override { return false; }

private:
    void rawEvent(const RawInputEvent& event) override
    {
        if (handler_)
            handler_(event);
    }

    std::shared_ptr<X11InputConnection> connection_;
    Handler handler_;
    bool running_ = false;
    QString error_;
};

} // namespace

std::unique_ptr<RawInputMonitor> RawInputMonitor::create() { return std::make_unique<X11RawInputMonitor>(); }

} // namespace korvel
