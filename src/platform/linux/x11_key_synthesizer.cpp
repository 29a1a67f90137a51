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
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

    // Spare key codes, least recently used first, and what each is bound to now.
    std::list<KeyCode> spares;
    std::unordered_map<X11KeySym, KeyCode> borrowed;
    std::unordered_map<KeyCode, X11KeySym> bindings;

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
        const KeyCode keycode = spares.front();
        spares.pop_front();
        spares.push_back(keycode);
        if (auto old = bindings.find(keycode); old != bindings.end()) {
            display->sync();
            clock.sleep(options.rebindDelay);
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
        if (const KeyCode keycode = borrow(keysym))
            tap(keycode, false);
    }

    // The end of a burst: Caps Lock as the user left it; borrowed keys stay bound a while.
    void endBurst()
    {
        if (capsLockKey) {
            tap(capsLockKey, false);
            display->sync();
            capsLockKey = 0;
        }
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
    }

    // Gives the borrowed keys back once they have been idle long enough, from the event loop of
    // the thread that typed (when it has one; otherwise the next burst or the destructor does it).
    static void scheduleRelease(const std::shared_ptr<Impl>& impl)
    {
        auto* app = QCoreApplication::instance();
        if (!app || app->thread() != QThread::currentThread())
            return;
        std::weak_ptr<Impl> weak = impl;
        QTimer::singleShot(impl->options.releaseAfter + std::chrono::milliseconds(50), app, [weak] {
            auto impl = weak.lock();
            if (impl && !impl->loaded && impl->clock.now() - impl->idleSince >= impl->options.releaseAfter)
                impl->release();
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
        Impl::scheduleRelease(impl_);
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
