#include "platform/linux/x11_key_synthesizer.h"

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_mapping.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

namespace korvel {

struct X11KeySynthesizer::Impl {
    std::shared_ptr<X11Display> display;
    Clock& clock;
    Options options;
    int remaps = 0;

    // The layout as it stood when the burst began.
    bool loaded = false;
    Clock::TimePoint idleSince{};
    int minKeycode = 0;
    int keysymsPerKeycode = 0;
    struct Place {
        KeyCode keycode;
        bool shifted;
    };
    std::unordered_map<X11KeySym, Place> layout;
    KeyCode shiftKey = 0;
    KeyCode capsLockKey = 0; // set while Caps Lock is switched off for the burst
    // Modifier keys that were down when the burst began, released for it: synthetic keys combine
    // with keys held (Shift would turn "1" into "!", Control letters into shortcuts). Those a
    // keyboard still holds at the end are pressed again.
    struct Held {
        KeyCode keycode;
        bool onKeyboard; // held on an input device of its own, not only through XTEST
    };
    std::vector<Held> held;

    // Spare key codes, least recently used first, and what each is bound to now.
    std::list<KeyCode> spares;
    std::unordered_map<X11KeySym, KeyCode> borrowed;
    std::unordered_map<KeyCode, X11KeySym> bindings;
    std::unordered_map<KeyCode, Clock::TimePoint> lastUsed; // when a key was last sent on a bound code
    bool releaseScheduled = false;

    Impl(std::shared_ptr<X11Display> d, Clock& c, Options o) : display(std::move(d)), clock(c), options(o) {}

    Display* dpy() const { return display->handle(); }

    void load()
    {
        if (loaded)
            return;
        loaded = true;
        if (!bindings.empty() && clock.now() - idleSince >= options.releaseAfter)
            release();
        layout.clear();
        spares.clear();
        std::list<KeyCode> bound; // spare keys still bound by us, kept for reuse
        int maxKeycode = 0;
        XDisplayKeycodes(dpy(), &minKeycode, &maxKeycode);
        KeySym* map = XGetKeyboardMapping(dpy(), KeyCode(minKeycode), maxKeycode - minKeycode + 1, &keysymsPerKeycode);
        if (!map)
            return;
        releaseHeldModifiers();
        XkbStateRec state{};
        XkbGetState(dpy(), XkbUseCoreKbd, &state);
        // Caps Lock would turn the case of typed letters (borrowed keys included): it is off
        // while the burst types and on again afterwards.
        if (state.locked_mods & LockMask) {
            capsLockKey = XKeysymToKeycode(dpy(), XK_Caps_Lock);
            if (capsLockKey)
                tap(capsLockKey, false);
        }
        // The core map holds two levels of the first two groups in its first four columns.
        const int group = state.group == 1 ? 1 : 0;
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            const KeySym* row = map + (keycode - minKeycode) * keysymsPerKeycode;
            if (auto ours = bindings.find(KeyCode(keycode)); ours != bindings.end()) {
                if (row[0] == ours->second) {
                    bound.push_back(KeyCode(keycode));
                    continue;
                }
                borrowed.erase(ours->second); // someone else has rebound it since
                bindings.erase(ours);
            }
            bool empty = true;
            for (int i = 0; i < keysymsPerKeycode; ++i)
                empty = empty && row[i] == NoSymbol;
            if (empty) {
                spares.push_back(KeyCode(keycode));
                continue;
            }
            int column = group * 2;
            if (column + 1 >= keysymsPerKeycode || (row[column] == NoSymbol && row[column + 1] == NoSymbol))
                column = 0; // a key with one group serves every group
            KeySym levels[2] = {row[column], column + 1 < keysymsPerKeycode ? row[column + 1] : NoSymbol};
            if (levels[1] == NoSymbol && levels[0] != NoSymbol) {
                KeySym lower = 0, upper = 0;
                XConvertCase(levels[0], &lower, &upper);
                if (lower != upper)
                    levels[0] = lower, levels[1] = upper;
            }
            for (int level = 0; level < 2; ++level)
                if (levels[level] != NoSymbol && !layout.count(levels[level]))
                    layout[levels[level]] = {KeyCode(keycode), level == 1};
        }
        XFree(map);
        spares.splice(spares.end(), bound); // free keys are taken before bound ones are rebound
        shiftKey = XKeysymToKeycode(dpy(), XK_Shift_L);
        if (!shiftKey)
            shiftKey = XKeysymToKeycode(dpy(), XK_Shift_R);
    }

    void key(KeyCode keycode, bool down) { XTestFakeKeyEvent(dpy(), keycode, down ? True : False, CurrentTime); }

    void tap(KeyCode keycode, bool withShift)
    {
        if (withShift)
            key(shiftKey, true);
        key(keycode, true);
        key(keycode, false);
        if (withShift)
            key(shiftKey, false);
    }

    void changeBinding(KeyCode keycode, KeySym keysym)
    {
        std::vector<KeySym> row(size_t(keysymsPerKeycode), NoSymbol);
        if (keysym != NoSymbol) {
            row[0] = keysym;
            if (row.size() > 1)
                row[1] = keysym; // the same with Shift or Caps Lock
        }
        XChangeKeyboardMapping(dpy(), keycode, keysymsPerKeycode, row.data(), 1);
        ++remaps;
    }

    // A spare key code bound to the keysym; 0 when there is none to spare.
    KeyCode borrow(X11KeySym keysym)
    {
        if (auto it = borrowed.find(keysym); it != borrowed.end()) {
            spares.remove(it->second);
            spares.push_back(it->second);
            return it->second;
        }
        if (spares.empty() || keysymsPerKeycode < 1)
            return 0;
        const KeyCode keycode = spares.front(); // free codes first, then the least recently used
        spares.pop_front();
        spares.push_back(keycode);
        if (auto old = bindings.find(keycode); old != bindings.end()) {
            display->sync();
            if (auto used = lastUsed.find(keycode); used != lastUsed.end()) {
                const auto idle = clock.now() - used->second;
                if (idle < options.rebindDelay)
                    clock.sleep(options.rebindDelay - idle);
            }
            borrowed.erase(old->second);
        }
        changeBinding(keycode, keysym);
        display->sync();
        clock.sleep(options.remapDelay);
        borrowed[keysym] = keycode;
        bindings[keycode] = keysym;
        return keycode;
    }

    void typeCharacter(char32_t character)
    {
        const X11KeySym keysym = x11KeySymForCharacter(character);
        if (!keysym)
            return;
        if (auto it = layout.find(keysym); it != layout.end() && (!it->second.shifted || shiftKey)) {
            tap(it->second.keycode, it->second.shifted);
            return;
        }
        if (const KeyCode keycode = borrow(keysym)) {
            tap(keycode, false);
            lastUsed[keycode] = clock.now();
        }
    }

    // The keys held on keyboards other than the XTEST one (whose state our own releases change).
    std::vector<bool> keyboardKeys()
    {
        std::vector<bool> down(256, false);
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(dpy(), &count);
        for (int i = 0; devices && i < count; ++i) {
            const XDeviceInfo& info = devices[i];
            if (info.use != IsXExtensionKeyboard || (info.name && std::strstr(info.name, "XTEST")))
                continue;
            XDevice* device = XOpenDevice(dpy(), info.id);
            if (!device)
                continue;
            if (XDeviceState* state = XQueryDeviceState(dpy(), device)) {
                const XInputClass* data = state->data;
                for (int c = 0; c < state->num_classes; ++c) {
                    if (data->c_class == KeyClass) {
                        const auto* keys = reinterpret_cast<const XKeyState*>(data);
                        for (int k = 0; k < 256 && k / 8 < 32; ++k)
                            if (keys->keys[k / 8] & (1 << (k % 8)))
                                down[size_t(k)] = true;
                    }
                    data = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(data) + data->length);
                }
                XFreeDeviceState(state);
            }
            XCloseDevice(dpy(), device);
        }
        if (devices)
            XFreeDeviceList(devices);
        return down;
    }

    // Releases Shift, Control, Alt, Super and AltGr (every modifier but Caps Lock and Num Lock,
    // which lock rather than being held) while they are down.
    void releaseHeldModifiers()
    {
        held.clear();
        char keys[32] = {};
        XQueryKeymap(dpy(), keys);
        XModifierKeymap* modifiers = XGetModifierMapping(dpy());
        if (!modifiers)
            return;
        const KeyCode numLock = XKeysymToKeycode(dpy(), XK_Num_Lock);
        std::vector<KeyCode> down;
        for (int index = 0; index < 8; ++index) {
            if (index == LockMapIndex)
                continue;
            for (int k = 0; k < modifiers->max_keypermod; ++k) {
                const KeyCode keycode = modifiers->modifiermap[index * modifiers->max_keypermod + k];
                if (!keycode || keycode == numLock || !(keys[keycode / 8] & (1 << (keycode % 8))))
                    continue;
                if (std::find(down.begin(), down.end(), keycode) == down.end())
                    down.push_back(keycode);
            }
        }
        XFreeModifiermap(modifiers);
        if (down.empty())
            return;
        const std::vector<bool> onKeyboard = keyboardKeys();
        for (const KeyCode keycode : down) {
            key(keycode, false);
            held.push_back({keycode, onKeyboard[keycode]});
        }
        display->sync();
    }

    // A key that a keyboard still holds goes down again. One held only through XTEST (another
    // program's synthetic keys, a remote desktop) is left up: its release cannot be seen any
    // more, so pressing it again could leave it stuck.
    void restoreHeldModifiers()
    {
        if (held.empty())
            return;
        const std::vector<bool> onKeyboard = keyboardKeys();
        for (const Held& h : held)
            if (h.onKeyboard && onKeyboard[h.keycode])
                key(h.keycode, true);
        held.clear();
        display->sync();
    }

    // The end of a burst: Caps Lock and the held modifiers as the user left them; borrowed keys
    // stay bound a while.
    void endBurst()
    {
        if (capsLockKey) {
            tap(capsLockKey, false);
            display->sync();
            capsLockKey = 0;
        }
        restoreHeldModifiers();
        loaded = false; // the next burst reads the layout afresh
        idleSince = clock.now();
    }

    void release()
    {
        if (bindings.empty())
            return;
        for (const auto& [keycode, keysym] : bindings)
            changeBinding(keycode, NoSymbol);
        display->sync();
        bindings.clear();
        borrowed.clear();
        lastUsed.clear();
    }

    // Gives the borrowed keys back once they have been idle long enough, from the event loop of
    // the thread that typed (when it has one; otherwise the next burst or the destructor does it).
    // One pending timer at a time: when it finds a later burst, it waits again for the rest.
    static void scheduleRelease(const std::shared_ptr<Impl>& impl, std::chrono::milliseconds after)
    {
        auto* app = QCoreApplication::instance();
        if (!app || app->thread() != QThread::currentThread() || impl->releaseScheduled)
            return;
        impl->releaseScheduled = true;
        std::weak_ptr<Impl> weak = impl;
        QTimer::singleShot(after + std::chrono::milliseconds(50), app, [weak] {
            auto impl = weak.lock();
            if (!impl)
                return;
            impl->releaseScheduled = false;
            if (impl->bindings.empty())
                return;
            const auto idle = impl->clock.now() - impl->idleSince;
            if (impl->loaded)
                scheduleRelease(impl, impl->options.releaseAfter);
            else if (idle >= impl->options.releaseAfter)
                impl->release();
            else
                scheduleRelease(impl, std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max<Clock::Duration>(impl->options.releaseAfter - idle, Clock::Duration(0))));
        });
    }
};

X11KeySynthesizer::X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock, Options options)
    : impl_(std::make_shared<Impl>(std::move(display), clock, options))
{
}

X11KeySynthesizer::X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock)
    : X11KeySynthesizer(std::move(display), clock, Options{})
{
}

X11KeySynthesizer::~X11KeySynthesizer()
{
    if (!isAvailable())
        return;
    if (impl_->loaded)
        impl_->endBurst();
    impl_->release();
}

bool X11KeySynthesizer::isAvailable() const { return impl_->display && impl_->display->hasXTest(); }

int X11KeySynthesizer::remapCount() const { return impl_->remaps; }

void X11KeySynthesizer::typeText(const QString& text)
{
    if (!isAvailable())
        return;
    impl_->load();
    for (const uint character : text.toUcs4())
        impl_->typeCharacter(char32_t(character));
    impl_->display->sync();
}

void X11KeySynthesizer::press(VirtualKey key, ModifierFlags flags)
{
    if (!isAvailable())
        return;
    const bool ownBurst = !impl_->loaded;
    impl_->load();
    Display* d = impl_->dpy();
    for (const X11Stroke& stroke : x11Strokes(key, flags)) {
        KeyCode keycode = XKeysymToKeycode(d, stroke.key);
        if (!keycode)
            keycode = impl_->borrow(stroke.key);
        if (!keycode)
            continue;
        std::vector<KeyCode> held;
        for (const X11KeySym modifier : stroke.modifiers)
            if (const KeyCode m = XKeysymToKeycode(d, modifier))
                held.push_back(m);
        for (const KeyCode m : held)
            impl_->key(m, true);
        impl_->tap(keycode, false);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            impl_->key(*it, false);
    }
    impl_->display->sync();
    if (ownBurst)
        finishTyping();
}

void X11KeySynthesizer::finishTyping()
{
    if (!isAvailable() || !impl_->loaded)
        return;
    impl_->endBurst();
    if (!impl_->bindings.empty())
        Impl::scheduleRelease(impl_, impl_->options.releaseAfter);
}

void X11KeySynthesizer::releaseBorrowedKeys()
{
    if (isAvailable() && !impl_->loaded)
        impl_->release();
}

KeySynthesizer& KeySynthesizer::system()
{
    static X11KeySynthesizer synthesizer(X11Display::shared());
    return synthesizer;
}

} // namespace korvel
