#include "platform/linux/x11_input_connection.h"

#include "platform/linux/x11_display.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace korvel {

namespace {

// The right Alt key's place on the keyboard; AltGr layouts give it ISO_Level3_Shift.
constexpr unsigned rightAltKeycode = 108;

std::weak_ptr<X11InputConnection>& current()
{
    static std::weak_ptr<X11InputConnection> connection;
    return connection;
}

ModifierFlags flagOf(KeySym keysym)
{
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return ModifierFlag::shift;
    case XK_Control_L:
    case XK_Control_R:
        return ModifierFlag::control;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
        return ModifierFlag::option;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return ModifierFlag::command;
    default:
        return ModifierFlag::none;
    }
}

} // namespace

std::shared_ptr<X11InputConnection> X11InputConnection::acquire(QString* error)
{
    if (auto connection = current().lock())
        return connection;
    if (!QCoreApplication::instance()) {
        if (error)
            *error = QStringLiteral("no event loop to deliver global input on");
        return nullptr;
    }
    auto display = X11Display::open();
    if (!display) {
        if (error) {
            *error = qEnvironmentVariableIsEmpty("DISPLAY")
                         ? QStringLiteral("no X display (DISPLAY is not set); global input needs an X11 session")
                         : QStringLiteral("the X display %1 does not answer").arg(qEnvironmentVariable("DISPLAY"));
        }
        return nullptr;
    }
    std::shared_ptr<X11InputConnection> connection(new X11InputConnection(std::move(display)));
    current() = connection;
    return connection;
}

X11InputConnection::X11InputConnection(std::shared_ptr<X11Display> display)
    : x_(std::move(display))
{
    Display* d = x_->handle();
    // A held shortcut then repeats its press without releases in between, which we drop.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &xiOpcode_, &event, &error))
        xiOpcode_ = -1;
    readKeyboard();
    x_->sync();

    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        inNotifier_ = true;
        auto self = shared_from_this();
        drain();
        inNotifier_ = false;
    });
    // Replies read outside drain() may have queued events without the socket turning readable.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, notifier_.get(), [this] {
            if (!draining_ && XEventsQueued(x_->handle(), QueuedAlready) > 0)
                drainLater();
        });
    }
}

X11InputConnection::~X11InputConnection()
{
    if (inNotifier_)
        notifier_.release()->deleteLater(); // we are inside its signal
    else
        notifier_.reset();
    if (current().expired())
        current().reset();
}

Display* X11InputConnection::display() const { return x_->handle(); }

int X11InputConnection::sync() { return x_->sync(); }

void X11InputConnection::drainLater()
{
    QMetaObject::invokeMethod(
        notifier_.get(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->drain();
        },
        Qt::QueuedConnection);
}

void X11InputConnection::drain()
{
    if (draining_)
        return; // the outer loop picks up what a handler's requests queued
    auto self = shared_from_this();
    draining_ = true;
    Display* d = x_->handle();
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(&event);
    }
    draining_ = false;
}

void X11InputConnection::handle(void* raw)
{
    auto& event = *static_cast<XEvent*>(raw);
    switch (event.type) {
    case KeyPress:
    case KeyRelease: {
        // A listener may remove itself (or another) while handling the key.
        const auto listeners = keyListeners_;
        for (KeyListener* listener : listeners) {
            if (std::find(keyListeners_.begin(), keyListeners_.end(), listener) == keyListeners_.end())
                continue;
            if (listener->keyEvent(event.type == KeyPress, event.xkey.keycode, event.xkey.state))
                break;
        }
        return;
    }
    case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        readKeyboard();
        return;
    case GenericEvent:
        if (event.xcookie.extension != xiOpcode_ || !XGetEventData(x_->handle(), &event.xcookie))
            return;
        {
            const int type = event.xcookie.evtype;
            const unsigned detail = unsigned(static_cast<XIRawEvent*>(event.xcookie.data)->detail);
            XFreeEventData(x_->handle(), &event.xcookie);
            handleRaw(type, detail);
        }
        return;
    default:
        return;
    }
}

void X11InputConnection::handleRaw(int type, unsigned detail)
{
    RawInputEvent event;
    event.code = detail;
    switch (type) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
        if (!muted_.empty() && muted_.front() == std::pair{detail, type == XI_RawKeyPress}) {
            muted_.pop_front();
            return;
        }
        event.kind = type == XI_RawKeyPress ? RawInputEvent::Kind::keyPress : RawInputEvent::Kind::keyRelease;
        if (type == XI_RawKeyPress)
            down_.insert(detail);
        else
            down_.erase(detail);
        const KeySym keysym = detail < levelZero_.size() ? levelZero_[detail] : NoSymbol;
        if (keysym == XK_Alt_R || (detail == rightAltKeycode && keysym == XK_ISO_Level3_Shift))
            event.key = RawKey::rightAlt;
        else if (keysym == XK_Control_R)
            event.key = RawKey::rightControl;
        event.modifierKey = modifierKeys_.count(detail) > 0;
        event.modifiers = heldModifiers();
        break;
    }
    case XI_RawButtonPress:
        // Buttons 4 to 7 are the wheel's four directions.
        event.kind = detail >= 4 && detail <= 7 ? RawInputEvent::Kind::scroll : RawInputEvent::Kind::buttonPress;
        event.modifiers = heldModifiers();
        break;
    default:
        return;
    }
    const auto listeners = rawListeners_;
    for (RawListener* listener : listeners) {
        if (std::find(rawListeners_.begin(), rawListeners_.end(), listener) != rawListeners_.end())
            listener->rawEvent(event);
    }
}

ModifierFlags X11InputConnection::heldModifiers() const
{
    ModifierFlags flags = ModifierFlag::none;
    for (unsigned keycode : down_) {
        if (keycode < levelZero_.size())
            flags |= flagOf(levelZero_[keycode]);
    }
    return flags;
}

void X11InputConnection::readKeyboard()
{
    Display* d = x_->handle();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    levelZero_.assign(std::size_t(max) + 1, NoSymbol);
    for (int keycode = min; keycode <= max; ++keycode)
        levelZero_[std::size_t(keycode)] = XkbKeycodeToKeysym(d, KeyCode(keycode), 0, 0);
    modifierKeys_.clear();
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            if (map->modifiermap[i])
                modifierKeys_.insert(map->modifiermap[i]);
        }
        XFreeModifiermap(map);
    }
}

std::optional<unsigned> X11InputConnection::modifierMask(ModifierFlags flags, QString* error)
{
    Display* d = x_->handle();
    // Which of Mod1..Mod5 carries Alt and Super is up to the modifier map.
    unsigned alt = 0, super = 0;
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
                if (!keycode)
                    continue;
                const KeySym keysym = XkbKeycodeToKeysym(d, keycode, 0, 0);
                if (!alt && (keysym == XK_Alt_L || keysym == XK_Alt_R))
                    alt = 1u << modifier;
                if (!super && (keysym == XK_Super_L || keysym == XK_Super_R))
                    super = 1u << modifier;
            }
        }
        XFreeModifiermap(map);
    }
    drainLater();
    unsigned mask = 0;
    if (flags & ModifierFlag::shift)
        mask |= ShiftMask;
    if (flags & ModifierFlag::control)
        mask |= ControlMask;
    if (flags & ModifierFlag::option) {
        if (!alt) {
            if (error)
                *error = QStringLiteral("the keyboard has no Alt modifier");
            return std::nullopt;
        }
        mask |= alt;
    }
    if (flags & ModifierFlag::command) {
        if (!super) {
            if (error)
                *error = QStringLiteral("the keyboard has no Super modifier");
            return std::nullopt;
        }
        mask |= super;
    }
    return mask;
}

std::vector<unsigned> X11InputConnection::lockVariants()
{
    Display* d = x_->handle();
    unsigned numLock = 0;
    const KeyCode numLockKey = XKeysymToKeycode(d, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        for (int modifier = Mod1MapIndex; numLockKey && modifier <= Mod5MapIndex; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[modifier * map->max_keypermod + i] == numLockKey)
                    numLock = 1u << modifier;
            }
        }
        XFreeModifiermap(map);
    }
    drainLater();
    if (!numLock)
        return {0, LockMask};
    return {0, LockMask, numLock, LockMask | numLock};
}

unsigned X11InputConnection::silentKeycode()
{
    Display* d = x_->handle();
    // Another client (the key synthesizer among them) may bind a free key code at any time: the
    // server's mapping of the candidate is read again before each use, in one round trip.
    auto silent = [d](unsigned keycode) {
        int perKeycode = 0;
        KeySym* syms = XGetKeyboardMapping(d, KeyCode(keycode), 1, &perKeycode);
        if (!syms)
            return false;
        bool none = true;
        for (int i = 0; i < perKeycode; ++i)
            none = none && syms[i] == NoSymbol;
        XFree(syms);
        return none;
    };
    if (silentKey_ && !modifierKeys_.count(silentKey_) && silent(silentKey_))
        return silentKey_;
    silentKey_ = 0;
    // From the top down: key synthesizers borrow free codes from the bottom up.
    for (unsigned keycode = unsigned(levelZero_.size()) - 1; keycode >= 8 && keycode < levelZero_.size(); --keycode) {
        if (levelZero_[keycode] == NoSymbol && !modifierKeys_.count(keycode) && silent(keycode)) {
            silentKey_ = keycode;
            break;
        }
    }
    return silentKey_;
}

bool X11InputConnection::pressSilentKey()
{
    if (!x_->hasXTest())
        return false;
    const unsigned keycode = silentKeycode();
    drainLater();
    if (!keycode)
        return false;
    Display* d = x_->handle();
    muted_.emplace_back(keycode, true);
    muted_.emplace_back(keycode, false);
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    // Handled (delivered to the focused window) before this returns: a request another
    // connection makes next, such as the secure-input check's keyboard grab, would otherwise
    // reach the server first now and then, take the key from the application, and leave the
    // lone press unmasked, so that the release opens its menu bar and the next letters go there.
    x_->sync();
    return true;
}

void X11InputConnection::addKeyListener(KeyListener* listener)
{
    if (std::find(keyListeners_.begin(), keyListeners_.end(), listener) == keyListeners_.end())
        keyListeners_.push_back(listener);
}

void X11InputConnection::removeKeyListener(KeyListener* listener) { std::erase(keyListeners_, listener); }

bool X11InputConnection::addRawListener(RawListener* listener, QString* error)
{
    if (std::find(rawListeners_.begin(), rawListeners_.end(), listener) != rawListeners_.end())
        return true;
    if (rawListeners_.empty()) {
        int major = 2, minor = 2;
        if (xiOpcode_ < 0 || XIQueryVersion(x_->handle(), &major, &minor) != Success || major < 2 ||
            (major == 2 && minor < 1)) {
            drainLater();
            if (error)
                *error = QStringLiteral("the X server lacks XInput 2.1, which reports keys pressed in other applications");
            return false;
        }
        selectRaw(true);
    }
    rawListeners_.push_back(listener);
    return true;
}

void X11InputConnection::removeRawListener(RawListener* listener)
{
    const auto before = rawListeners_.size();
    std::erase(rawListeners_, listener);
    if (before && rawListeners_.empty())
        selectRaw(false);
}

void X11InputConnection::selectRaw(bool on)
{
    Display* d = x_->handle();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
    }
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    if (on) {
        // Keys already down when watching begins (a modifier held) count from the start.
        char keys[32] = {};
        XQueryKeymap(d, keys);
        down_.clear();
        for (unsigned keycode = 0; keycode < 256; ++keycode) {
            if (keys[keycode / 8] & (1 << (keycode % 8)))
                down_.insert(keycode);
        }
    }
    x_->sync();
    drainLater();
}

} // namespace korvel
