#include "platform/global_shortcut.h"

#include "platform/linux/x11_input_connection.h"
#include "platform/linux/x11_virtual_keycodes.h"

#include <X11/Xlib.h>

namespace korvel {

namespace {

// One grab on Korvel's input connection: the key with the modifiers, in every Caps Lock and
// Num Lock combination.
class X11GlobalShortcut final : public GlobalShortcut, private X11InputConnection::KeyListener {
public:
    ~X11GlobalShortcut() override { release(); }

    bool grab(std::uint16_t keyCode, ModifierFlags modifiers) override
    {
        release();
        heldElsewhere_ = false;
        if (!connection_) {
            connection_ = X11InputConnection::acquire(&error_);
            if (!connection_)
                return false;
        }
        keycode_ = x11KeycodeForVirtualKey(keyCode);
        if (!keycode_) {
            error_ = QStringLiteral("key %1 has no X key").arg(keyCode);
            return false;
        }
        const auto mask = connection_->modifierMask(modifiers, &error_);
        if (!mask)
            return false;
        mask_ = *mask;
        variants_ = connection_->lockVariants();

        Display* d = connection_->display();
        connection_->sync(); // forget failures of earlier requests
        for (unsigned extra : variants_)
            XGrabKey(d, int(keycode_), mask_ | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
        // The server refuses a grab that another client holds (BadAccess) only in its reply
        // stream, so wait for it here to answer at once.
        const int failed = connection_->sync();
        connection_->drainLater();
        if (failed > 0) {
            ungrabKeys();
            error_ = QStringLiteral("another application holds this combination");
            heldElsewhere_ = true;
            return false;
        }
        grabbed_ = true;
        down_ = false;
        error_.clear();
        connection_->addKeyListener(this);
        return true;
    }

    void release() override
    {
        if (!grabbed_)
            return;
        grabbed_ = false;
        connection_->removeKeyListener(this);
        ungrabKeys();
        connection_->sync();
        connection_->drainLater();
        // A release still to come belongs to nobody now.
        down_ = false;
    }

    bool isGrabbed() const override { return grabbed_; }
    QString error() const override { return error_; }
    bool heldElsewhere() const override { return heldElsewhere_; }

private:
    void ungrabKeys()
    {
        Display* d = connection_->display();
        for (unsigned extra : variants_)
            XUngrabKey(d, int(keycode_), mask_ | extra, DefaultRootWindow(d));
    }

    bool keyEvent(bool press, unsigned keycode, unsigned state) override
    {
        if (keycode != keycode_)
            return false;
        if (press) {
            unsigned relevant = state;
            for (unsigned extra : variants_)
                relevant &= ~extra;
            if (relevant != mask_)
                return false;
            if (down_)
                return true; // key repeat while held
            down_ = true;
            // Copies: the action may release this shortcut.
            if (const auto action = onPress)
                action();
            return true;
        }
        if (!down_)
            return false;
        down_ = false;
        if (const auto action = onRelease)
            action();
        return true;
    }

    std::shared_ptr<X11InputConnection> connection_;
    unsigned keycode_ = 0;
    unsigned mask_ = 0;
    std::vector<unsigned> variants_;
    bool grabbed_ = false;
    bool down_ = false;
    QString error_;
    bool heldElsewhere_ = false;
};

} // namespace

std::unique_ptr<GlobalShortcut> GlobalShortcut::create() { return std::make_unique<X11GlobalShortcut>(); }

} // namespace korvel
