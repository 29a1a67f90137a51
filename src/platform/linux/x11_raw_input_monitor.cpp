#include "platform/raw_input_monitor.h"

#include "platform/focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_input_connection.h"
#include "platform/linux/x11_keyboard_grab.h"

#include <X11/Xlib.h>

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
        probe_.reset();
        handler_ = nullptr;
    }

    bool isRunning() const override { return running_; }
    QString error() const override { return error_; }
    // X11 has no system-wide secure input switch; what it stands for shows as another client's
    // keyboard grab (a password prompt) or as the focused accessible's password role. The grab
    // is asked on a connection of its own to the same server, not on the input connection, whose
    // own grabs (the shortcut's) must stay untouched.
    SecureInput secureInput() override
    {
        if (running_ && !probe_)
            probe_ = X11Display::open(QString::fromLocal8Bit(DisplayString(connection_->display())));
        if (probe_ && x11KeyboardGrabbedElsewhere(*probe_))
            return SecureInput::keyboardGrabbed;
        if (const auto element = FocusedField::system().focusedElement(); element && element->password)
            return SecureInput::passwordField;
        return SecureInput::off;
    }

    // A lone Alt going down and up makes Qt (QMenuBar), KDE, Firefox and LibreOffice applications
    // enter menu-bar navigation, unless another key event comes in between; GTK does nothing. So
    // while the key is still down, a key that types nothing (a key code without symbols) is
    // pressed and released through XTest, as desktop automation tools mask a lone Alt: the
    // application takes the Alt press for a chord, and the press still reaches it whole, so Alt
    // chords, Alt+click and AltGr characters are untouched. A passive grab of the key would hide
    // it instead, and then every chord with it would have to be replayed. Our own key events are
    // not passed to the monitors.
    // (A keyboard whose every key code is bound leaves nothing to mask with; the press then
    // reaches the application as it is.)
    void maskLonePress(RawKey) override
    {
        if (running_)
            connection_->pressSilentKey();
    }

private:
    void rawEvent(const RawInputEvent& event) override
    {
        if (handler_)
            handler_(event);
    }

    std::shared_ptr<X11InputConnection> connection_;
    std::shared_ptr<X11Display> probe_;
    Handler handler_;
    bool running_ = false;
    QString error_;
};

} // namespace

std::unique_ptr<RawInputMonitor> RawInputMonitor::create() { return std::make_unique<X11RawInputMonitor>(); }

} // namespace korvel
