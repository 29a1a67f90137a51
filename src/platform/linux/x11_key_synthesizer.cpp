#include "platform/linux/x11_key_synthesizer.h"

#include "platform/focused_field.h"
#include "platform/linux/typed_field_progress.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_mapping.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <unistd.h>

namespace korvel {

namespace {

using std::chrono::milliseconds;

// How much typed text before a stream a field must show for a read to vouch that every earlier key
// has arrived.
constexpr qsizetype tailUnits = 32;
// Reads that answer with a text the stream does not explain, one after another, before the field
// is taken to have changed under the stream (the user typed or clicked).
constexpr int unexplainedReadLimit = 20;
// How long a stream's first read may wait for the field to show the text typed just before.
constexpr milliseconds beginWait{300};
constexpr milliseconds readPause{1};
// How long awaitTyped() waits for the field to show the text typed last.
constexpr milliseconds typedWait{1000};
// Characters sent between two reads of the input focus: each read is a round trip, and other
// clients wait while it and the keys after it are sent.
constexpr std::ptrdiff_t focusCheckEvery = 16;

// Other clients are not served while it lasts: the focus read under it cannot go stale (no window
// closes, no window manager moves the focus) before the keys sent under it have been delivered,
// to the window that read found. XTest's keys are delivered as the server takes their request.
class ServerHold {
public:
    explicit ServerHold(Display* display) : display_(display) { XGrabServer(display_); }
    ~ServerHold()
    {
        XUngrabServer(display_);
        XFlush(display_);
    }
    ServerHold(const ServerHold&) = delete;
    ServerHold& operator=(const ServerHold&) = delete;

private:
    Display* display_;
};

} // namespace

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
    // Modifier keys found down during the burst, released for it: synthetic keys combine with keys
    // held (Shift would turn "1" into "!", Control letters into shortcuts). Those a keyboard still
    // holds at the end are pressed again.
    struct Held {
        KeyCode keycode;
        bool onKeyboard; // held on an input device of its own, not only through XTEST
    };
    std::vector<Held> held;
    std::vector<KeyCode> modifierKeys; // every key of the modifier map but Caps Lock and Num Lock

    // One level of a spare key code, and what it is bound to now.
    struct Slot {
        KeyCode keycode = 0;
        int level = 0;             // 1: typed with Shift
        X11KeySym sym = NoSymbol;  // NoSymbol: free
        qsizetype pendingUntil = -1; // the stream's units up to the last key sent on it; -1: none awaited
        bool timed = false;        // keys were sent on it that no read vouches for: the time rule applies
        Clock::TimePoint lastUsed{};
        std::uint64_t order = 0;   // when it was last used, for the least recently used choice
        bool inStream = false;     // used in the current stream
        bool inFinished = false;   // its keys were followed in the last stream that ended (`finished`)
    };
    std::vector<Slot> keySlots;
    std::unordered_map<X11KeySym, size_t> slotOf;
    std::uint64_t uses = 0;
    bool releaseScheduled = false;

    // The stream: text typed since the last other key, as far as reads of the field follow it.
    TypedFieldProgress progress;
    QString streamText;
    bool streamTried = false;  // a read was tried to start following it
    QString tail;              // the last units typed before the stream
    bool keysSinceTail = false; // other keys went since, with effects reads cannot check
    qsizetype arrivedUnits = 0;
    // The last stream that ended while reads followed it, and its length: reads can still tell
    // whether the field has taken it in before the borrowed keys go back for good.
    TypedFieldProgress finished;
    qsizetype finishedUnits = 0;

    // Where the keys go: the window named by the owner (0: none), the X input focus as the
    // burst's first key was sent, and whether keys were held back since the focus moved.
    Window target = 0;
    bool focusPinned = false;
    Window burstFocus = 0;
    bool focusLeft = false;
    bool targetLost = false; // sticky until the target is set again

    // The last window asked about for its toolkit, its process and the answer.
    Window toolkitWindow = 0;
    qint64 toolkitProcess = 0;
    bool qt5 = false;

    Impl(std::shared_ptr<X11Display> d, Clock& c, Options o) : display(std::move(d)), clock(c), options(std::move(o)) {}

    Display* dpy() const { return display->handle(); }

    // The window's parent; nothing when the window went away (its error is counted then).
    std::optional<Window> parentOf(Window window)
    {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy(), window, &rootReturn, &parent, &children, &count)) {
            display->sync();
            return std::nullopt;
        }
        if (children)
            XFree(children);
        return parent;
    }

    // Whether `window` is `ancestor` or lies inside it; false when either has gone.
    bool within(Window window, Window ancestor)
    {
        Display* d = dpy();
        const Window root = DefaultRootWindow(d);
        while (window != 0 && window != PointerRoot) {
            if (window == ancestor)
                return true;
            if (window == root)
                return false;
            const std::optional<Window> parent = parentOf(window);
            if (!parent)
                return false;
            window = *parent;
        }
        return false;
    }

    // Read right before each chunk and key: true while the keys would reach the window they are
    // meant for. The first check of a burst pins the focus it finds (inside the target, when one
    // is named); a later focus elsewhere stops the burst.
    bool focusStays()
    {
        if (targetLost || (focusPinned && focusLeft))
            return false;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy(), &focus, &revert);
        // Once pinned, the same focus needs no walk up the tree; a named target may also see
        // the focus move between its own windows (a toolkit's focus child and the top level).
        const bool stays = (focusPinned && focus == burstFocus) || (target != 0 ? within(focus, target) : !focusPinned);
        if (stays && !focusPinned) {
            focusPinned = true;
            burstFocus = focus;
        }
        if (!stays) {
            focusLeft = true;
            targetLost = target != 0;
        }
        return stays;
    }

    // The process a client window names, when it runs on this machine; 0 otherwise.
    qint64 localProcess(Window window)
    {
        Display* d = dpy();
        const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
        if (pidAtom == None)
            return 0;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        qint64 pid = 0;
        if (XGetWindowProperty(d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data)
                == Success
            && data) {
            if (type == XA_CARDINAL && format == 32 && count == 1)
                pid = qint64(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        if (pid <= 0)
            return 0;
        // A process number of another machine names some other process here.
        XTextProperty machine{};
        if (XGetWMClientMachine(d, window, &machine) && machine.value) {
            char host[HOST_NAME_MAX + 1] = {};
            const bool here = ::gethostname(host, sizeof host - 1) == 0
                && QByteArray(reinterpret_cast<const char*>(machine.value), int(machine.nitems)) == QByteArray(host);
            XFree(machine.value);
            if (!here)
                return 0;
        }
        return pid;
    }

    // Whether the window the keys go to belongs to a Qt 5 application: those drop every character
    // beyond U+FFFF that synthetic keys type, whichever keysym carries it.
    bool dropsSupplementary()
    {
        Display* d = dpy();
        Window window = target;
        if (window == 0) {
            int revert = 0;
            XGetInputFocus(d, &window, &revert);
        }
        // The focus may sit in a child of the client window that names the process.
        const Window root = DefaultRootWindow(d);
        while (window != 0 && window != PointerRoot && window != root) {
            if (const qint64 pid = localProcess(window)) {
                if (window != toolkitWindow || pid != toolkitProcess) {
                    toolkitWindow = window;
                    toolkitProcess = pid;
                    qt5 = options.processes.mapsLibrary(pid, "libQt5Gui.so");
                }
                return qt5;
            }
            const std::optional<Window> parent = parentOf(window);
            if (!parent)
                return false;
            window = *parent;
        }
        return false;
    }

    void load()
    {
        if (loaded)
            return;
        loaded = true;
        focusPinned = false;
        focusLeft = targetLost;
        if (!slotOf.empty() && clock.now() - idleSince >= options.releaseAfter)
            release();
        layout.clear();
        int maxKeycode = 0;
        XDisplayKeycodes(dpy(), &minKeycode, &maxKeycode);
        KeySym* map = XGetKeyboardMapping(dpy(), KeyCode(minKeycode), maxKeycode - minKeycode + 1, &keysymsPerKeycode);
        if (!map)
            return;
        loadModifierKeys();
        held.clear();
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
        shiftKey = XKeysymToKeycode(dpy(), XK_Shift_L);
        if (!shiftKey)
            shiftKey = XKeysymToKeycode(dpy(), XK_Shift_R);
        std::set<KeyCode> ours;
        for (const Slot& slot : keySlots)
            ours.insert(slot.keycode);
        std::set<KeyCode> lost; // rebound by someone else since
        std::vector<KeyCode> free;
        // The core map holds two levels of the first two groups in its first four columns.
        const int group = state.group == 1 ? 1 : 0;
        for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
            const KeySym* row = map + (keycode - minKeycode) * keysymsPerKeycode;
            if (ours.count(KeyCode(keycode))) {
                bool intact = true;
                for (const Slot& slot : keySlots)
                    if (slot.keycode == keycode && slot.sym != NoSymbol
                        && (slot.level >= keysymsPerKeycode || row[slot.level] != slot.sym))
                        intact = false;
                if (intact)
                    continue;
                lost.insert(KeyCode(keycode));
            }
            bool empty = true;
            for (int i = 0; i < keysymsPerKeycode; ++i)
                empty = empty && row[i] == NoSymbol;
            if (empty) {
                if (!lost.count(KeyCode(keycode)))
                    free.push_back(KeyCode(keycode));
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
        if (!lost.empty()) {
            std::erase_if(keySlots, [&](const Slot& slot) { return lost.count(slot.keycode) > 0; });
            reindex();
        }
        const int levels = shiftKey && keysymsPerKeycode >= 2 ? 2 : 1;
        for (const KeyCode keycode : free)
            for (int level = 0; level < levels; ++level)
                keySlots.push_back(Slot{keycode, level});
    }

    void reindex()
    {
        slotOf.clear();
        for (size_t i = 0; i < keySlots.size(); ++i)
            if (keySlots[i].sym != NoSymbol)
                slotOf[keySlots[i].sym] = i;
    }

    void loadModifierKeys()
    {
        modifierKeys.clear();
        XModifierKeymap* modifiers = XGetModifierMapping(dpy());
        if (!modifiers)
            return;
        const KeyCode numLock = XKeysymToKeycode(dpy(), XK_Num_Lock);
        for (int index = 0; index < 8; ++index) {
            if (index == LockMapIndex)
                continue;
            for (int k = 0; k < modifiers->max_keypermod; ++k) {
                const KeyCode keycode = modifiers->modifiermap[index * modifiers->max_keypermod + k];
                if (keycode && keycode != numLock
                    && std::find(modifierKeys.begin(), modifierKeys.end(), keycode) == modifierKeys.end())
                    modifierKeys.push_back(keycode);
            }
        }
        XFreeModifiermap(modifiers);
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

    // Writes the rows of our spare key codes, one keymap request for each run of consecutive codes.
    void writeRows(std::vector<KeyCode> keycodes)
    {
        if (keycodes.empty() || keysymsPerKeycode < 1)
            return;
        std::sort(keycodes.begin(), keycodes.end());
        keycodes.erase(std::unique(keycodes.begin(), keycodes.end()), keycodes.end());
        std::vector<KeySym> rows;
        for (size_t first = 0; first < keycodes.size();) {
            size_t last = first;
            while (last + 1 < keycodes.size() && keycodes[last + 1] == keycodes[last] + 1)
                ++last;
            rows.assign(size_t(keysymsPerKeycode) * (last - first + 1), NoSymbol);
            for (const Slot& slot : keySlots) {
                if (slot.keycode < keycodes[first] || slot.keycode > keycodes[last] || slot.sym == NoSymbol)
                    continue;
                const size_t row = size_t(slot.keycode - keycodes[first]) * size_t(keysymsPerKeycode);
                rows[row + size_t(slot.level)] = slot.sym;
            }
            // A level left free repeats the other, so that the server does not fill it in with a
            // case partner of its own choosing.
            for (size_t row = 0; row < rows.size() && keysymsPerKeycode >= 2; row += size_t(keysymsPerKeycode)) {
                if (rows[row] == NoSymbol)
                    rows[row] = rows[row + 1];
                else if (rows[row + 1] == NoSymbol)
                    rows[row + 1] = rows[row];
            }
            XChangeKeyboardMapping(dpy(), keycodes[first], keysymsPerKeycode, rows.data(), int(last - first + 1));
            ++remaps;
            first = last + 1;
        }
    }

    // --- Following the field --------------------------------------------------------------

    void loseTrack()
    {
        for (Slot& slot : keySlots)
            if (slot.pendingUntil >= 0) {
                slot.pendingUntil = -1;
                slot.timed = true;
            }
        progress.end();
        streamTried = true;
    }

    // Begins to follow the stream once the field shows everything this stream typed so far. When
    // it also shows the text typed before, with no other key since, every earlier key has arrived.
    void follow()
    {
        if (progress.tracking() || streamTried || !options.field)
            return;
        streamTried = true;
        const auto deadline = clock.now() + beginWait;
        bool vouched = false;
        for (;;) {
            const auto read = options.field->focusedElement();
            if (!read || !read->value || !read->selectedTextRange)
                return; // a field that cannot be read is not waited for
            vouched = !keysSinceTail && progress.begin(read, tail, streamText);
            // Another field, or text changed since: earlier keys stay under the time rule.
            if (vouched || progress.begin(read, QString(), streamText))
                break;
            if (clock.now() >= deadline)
                return;
            clock.sleep(readPause);
        }
        arrivedUnits = streamText.size();
        for (Slot& slot : keySlots)
            if (slot.inStream || vouched)
                slot.timed = false;
        keysSinceTail = false;
    }

    // Waits until the field has read the stream's first `units`; false when it cannot be told.
    bool awaitArrival(qsizetype units)
    {
        if (arrivedUnits >= units)
            return true;
        if (!progress.tracking())
            return false;
        int unexplained = 0;
        auto lastAnswer = clock.now();
        for (;;) {
            const auto read = options.field->focusedElement();
            if (const auto arrived = progress.arrived(read)) {
                arrivedUnits = std::max(arrivedUnits, *arrived);
                if (arrivedUnits >= units)
                    return true;
                unexplained = 0;
                lastAnswer = clock.now();
            } else if (read && read->value) {
                if (++unexplained >= unexplainedReadLimit) {
                    loseTrack();
                    return false;
                }
                lastAnswer = clock.now();
            } else if (clock.now() - lastAnswer >= options.unansweredLimit) {
                loseTrack();
                return false;
            }
            clock.sleep(readPause);
        }
    }

    bool readyWithoutWaiting(const Slot& slot) const
    {
        if (slot.sym == NoSymbol)
            return true;
        if (slot.pendingUntil >= 0)
            return slot.pendingUntil <= arrivedUnits;
        return !slot.timed || clock.now() - slot.lastUsed >= options.rebindDelay;
    }

    // Makes the slot safe to rebind: the field has read its keys, or they are old enough.
    void settle(Slot& slot)
    {
        if (slot.sym == NoSymbol)
            return;
        if (slot.pendingUntil >= 0) {
            if (awaitArrival(slot.pendingUntil)) {
                slot.pendingUntil = -1;
                slot.timed = false;
                return;
            }
            // loseTrack() made it a timed one.
        }
        if (slot.timed) {
            const auto idle = clock.now() - slot.lastUsed;
            if (idle < options.rebindDelay) {
                display->sync();
                clock.sleep(options.rebindDelay - idle);
            }
            slot.timed = false;
        }
    }

    // Binds every keysym of `wanted` to a slot, sparing those bound to a keysym of `keep`. False
    // when there are not enough keySlots.
    bool bind(const std::vector<X11KeySym>& wanted, const std::unordered_set<X11KeySym>& keep, bool plainOnly)
    {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < keySlots.size(); ++i)
            if (!keep.count(keySlots[i].sym) && (!plainOnly || keySlots[i].level == 0))
                candidates.push_back(i);
        if (candidates.size() < wanted.size())
            return false;
        // Free keySlots first, then those that need no wait, each kind least recently used first.
        auto rank = [&](size_t i) {
            const Slot& s = keySlots[i];
            return std::tuple(s.sym != NoSymbol, !readyWithoutWaiting(s), s.order);
        };
        std::partial_sort(candidates.begin(), candidates.begin() + qsizetype(wanted.size()), candidates.end(),
                          [&](size_t a, size_t b) { return rank(a) < rank(b); });
        candidates.resize(wanted.size());
        // One wait for the latest of them is a wait for all.
        std::sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
            return keySlots[a].pendingUntil < keySlots[b].pendingUntil;
        });
        for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
            settle(keySlots[*it]);
        std::vector<KeyCode> changed;
        for (size_t n = 0; n < wanted.size(); ++n) {
            Slot& slot = keySlots[candidates[n]];
            if (slot.sym != NoSymbol)
                slotOf.erase(slot.sym);
            slot.sym = wanted[n];
            slot.pendingUntil = -1;
            slot.timed = false;
            slot.inFinished = false;
            slotOf[slot.sym] = candidates[n];
            changed.push_back(slot.keycode);
        }
        display->sync();
        writeRows(changed);
        display->sync();
        clock.sleep(options.remapDelay);
        return true;
    }

    bool inLayout(X11KeySym keysym) const
    {
        const auto it = layout.find(keysym);
        return it != layout.end() && (!it->second.shifted || shiftKey);
    }

    struct Character {
        char32_t code;
        X11KeySym keysym;
    };

    void typeCharacters(const Character* begin, const Character* end)
    {
        std::optional<ServerHold> hold;
        std::vector<X11KeySym> wanted;
        std::unordered_set<X11KeySym> keep;
        for (const Character* c = begin; c != end; ++c) {
            if (inLayout(c->keysym))
                continue;
            if (slotOf.count(c->keysym))
                keep.insert(c->keysym);
            else if (std::find(wanted.begin(), wanted.end(), c->keysym) == wanted.end())
                wanted.push_back(c->keysym);
        }
        if (!wanted.empty()) {
            follow();
            if (!bind(wanted, keep, false)) {
                if (end - begin > 1) {
                    const Character* middle = begin + (end - begin) / 2;
                    typeCharacters(begin, middle);
                    typeCharacters(middle, end);
                }
                return; // a single character with no slot to spare is not typed
            }
        }
        for (const Character* c = begin; c != end; ++c) {
            // The read comes after the keys sent before it on this connection, and the keys that
            // follow it go before any other client is heard again.
            if ((c - begin) % focusCheckEvery == 0) {
                hold.reset();
                hold.emplace(dpy());
                if (!focusStays())
                    return;
            }
            // A modifier pressed since the key before (on a keyboard, or by another client before
            // the hold began) would go with this one.
            releaseHeldModifiers();
            const QString units = QString::fromUcs4(&c->code, 1);
            streamText += units;
            if (progress.tracking())
                progress.append(units);
            if (inLayout(c->keysym)) {
                const Place place = layout.at(c->keysym);
                tap(place.keycode, place.shifted);
                continue;
            }
            Slot& slot = keySlots[slotOf.at(c->keysym)];
            tap(slot.keycode, slot.level == 1);
            slot.lastUsed = clock.now();
            slot.order = ++uses;
            slot.inStream = true;
            if (progress.tracking())
                slot.pendingUntil = streamText.size();
            else
                slot.timed = true;
        }
    }

    // The stream goes on no further: another key's effect on the field cannot be followed.
    void endStream()
    {
        finished = progress;
        finishedUnits = streamText.size();
        for (Slot& slot : keySlots) {
            slot.inFinished = slot.pendingUntil >= 0;
            if (slot.pendingUntil >= 0)
                slot.timed = true;
            slot.pendingUntil = -1;
            slot.inStream = false;
        }
        tail = (tail + streamText).right(tailUnits);
        streamText.clear();
        progress.end();
        streamTried = false;
        arrivedUnits = 0;
    }

    // --- Modifiers --------------------------------------------------------------------------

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
    // which lock rather than being held) while they are down. Run right before every key of a
    // burst, under the hold that sends it, as the user may press one at any moment of it.
    void releaseHeldModifiers()
    {
        char keys[32] = {};
        XQueryKeymap(dpy(), keys);
        std::vector<KeyCode> down;
        for (const KeyCode keycode : modifierKeys)
            if (keys[keycode / 8] & (1 << (keycode % 8)))
                down.push_back(keycode);
        if (down.empty())
            return;
        const std::vector<bool> onKeyboard = keyboardKeys();
        for (const KeyCode keycode : down) {
            key(keycode, false);
            const auto known = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.keycode == keycode; });
            if (known == held.end())
                held.push_back({keycode, onKeyboard[keycode]});
            else
                known->onKeyboard = known->onKeyboard || onKeyboard[keycode];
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
        endStream();
        loaded = false; // the next burst reads the layout afresh
        idleSince = clock.now();
    }

    // Before the borrowed keys go back for good, with no later chance (the process ends): every
    // key sent on them must have been read, as for a rebinding. The field shows the last stream it
    // was followed through, or each key has been idle for the time rule.
    void awaitKeysRead()
    {
        if (slotOf.empty())
            return; // nothing to give back, and no request for a server that may have gone
        display->sync();
        bool finishedRead = false;
        for (;;) {
            std::optional<Clock::TimePoint> until;
            for (const Slot& slot : keySlots) {
                if (slot.sym == NoSymbol || !slot.timed || (finishedRead && slot.inFinished))
                    continue;
                const Clock::TimePoint due = slot.lastUsed + options.rebindDelay;
                if (clock.now() < due)
                    until = std::max(until.value_or(due), due);
            }
            if (!until)
                return;
            if (!finishedRead && finished.tracking() && options.field) {
                const auto arrived = finished.arrived(options.field->focusedElement());
                finishedRead = arrived && *arrived >= finishedUnits;
                if (!finishedRead)
                    clock.sleep(std::min<Clock::Duration>(readPause, *until - clock.now()));
            } else {
                clock.sleep(*until - clock.now());
            }
        }
    }

    void release()
    {
        if (slotOf.empty())
            return;
        std::vector<KeyCode> changed;
        for (Slot& slot : keySlots) {
            if (slot.sym == NoSymbol)
                continue;
            slot.sym = NoSymbol;
            slot.timed = false;
            slot.pendingUntil = -1;
            slot.inFinished = false;
            changed.push_back(slot.keycode);
        }
        slotOf.clear();
        writeRows(changed);
        display->sync();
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
            if (impl->slotOf.empty())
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
    impl_->awaitKeysRead();
    impl_->release();
}

bool X11KeySynthesizer::isAvailable() const { return impl_->display && impl_->display->hasXTest(); }

int X11KeySynthesizer::remapCount() const { return impl_->remaps; }

void X11KeySynthesizer::typeText(const QString& text)
{
    if (!isAvailable())
        return;
    impl_->load();
    std::vector<Impl::Character> characters;
    for (const uint code : text.toUcs4())
        if (const X11KeySym keysym = x11KeySymForCharacter(char32_t(code)))
            characters.push_back({char32_t(code), keysym});
    impl_->typeCharacters(characters.data(), characters.data() + characters.size());
    impl_->display->sync();
}

void X11KeySynthesizer::press(VirtualKey key, ModifierFlags flags)
{
    if (!isAvailable())
        return;
    const bool ownBurst = !impl_->loaded;
    impl_->load();
    impl_->endStream();
    impl_->tail.clear();
    impl_->keysSinceTail = true;
    Display* d = impl_->dpy();
    for (const X11Stroke& stroke : x11Strokes(key, flags)) {
        KeyCode keycode = XKeysymToKeycode(d, stroke.key);
        if (!keycode) {
            if (const auto bound = impl_->slotOf.find(stroke.key);
                bound != impl_->slotOf.end() && impl_->keySlots[bound->second].level == 0)
                keycode = impl_->keySlots[bound->second].keycode;
            else if (impl_->bind({stroke.key}, {}, true))
                keycode = impl_->keySlots[impl_->slotOf.at(stroke.key)].keycode;
        }
        if (!keycode)
            continue;
        const ServerHold hold(d);
        if (!impl_->focusStays())
            break;
        impl_->releaseHeldModifiers();
        std::vector<KeyCode> held;
        for (const X11KeySym modifier : stroke.modifiers)
            if (const KeyCode m = XKeysymToKeycode(d, modifier))
                held.push_back(m);
        for (const KeyCode m : held)
            impl_->key(m, true);
        impl_->tap(keycode, false);
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            impl_->key(*it, false);
        if (const auto bound = impl_->slotOf.find(stroke.key); bound != impl_->slotOf.end()) {
            Impl::Slot& slot = impl_->keySlots[bound->second];
            slot.lastUsed = impl_->clock.now();
            slot.order = ++impl_->uses;
            slot.timed = true;
        }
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
    if (!impl_->slotOf.empty())
        Impl::scheduleRelease(impl_, impl_->options.releaseAfter);
}

bool X11KeySynthesizer::awaitTyped()
{
    if (!isAvailable() || !impl_->options.field)
        return false;
    const QString typed = (impl_->tail + impl_->streamText).right(tailUnits);
    if (typed.isEmpty())
        return false;
    const auto deadline = impl_->clock.now() + typedWait;
    for (;;) {
        const auto read = impl_->options.field->focusedElement();
        if (!read || !read->value || !read->selectedTextRange)
            return false;
        const qsizetype caret = read->selectedTextRange->location;
        if (read->selectedTextRange->length == 0 && caret <= read->value->size()
            && QStringView(*read->value).left(caret).endsWith(typed))
            return true;
        if (impl_->clock.now() >= deadline)
            return false;
        impl_->clock.sleep(readPause);
    }
}

bool X11KeySynthesizer::dropsSupplementaryCharacters()
{
    if (!isAvailable())
        return false;
    const bool drops = impl_->dropsSupplementary();
    impl_->display->sync();
    return drops;
}

void X11KeySynthesizer::setTargetWindow(quint64 window)
{
    impl_->target = Window(window);
    impl_->targetLost = false;
    impl_->focusLeft = false;
    impl_->focusPinned = false;
}

bool X11KeySynthesizer::focusLeft() const { return impl_->focusLeft; }

void X11KeySynthesizer::releaseBorrowedKeys()
{
    if (isAvailable() && !impl_->loaded)
        impl_->release();
}

KeySynthesizer& KeySynthesizer::system()
{
    static X11KeySynthesizer synthesizer(X11Display::shared(), Clock::system(),
                                         X11KeySynthesizer::Options{.field = &FocusedField::system()});
    return synthesizer;
}

} // namespace korvel
