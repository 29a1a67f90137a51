/*
 * Records a new dictation shortcut from the keyboard, turning Qt key events into the virtual key
 * codes and modifier flags that AppModel::setShortcut takes. A click calls start, which installs
 * the button as an event filter on the whole application. From then on eventFilter swallows
 * shortcut overrides and key presses and hands each press to handleKeyPress, until stop removes
 * the filter. A key's code comes first from its native keycode, through the reverse of
 * x11KeycodeForVirtualKey, and otherwise from the Qt key by name. The title follows
 * AppModel::shortcutLabel, or shows recordingTitle in accent colours while recording.
 */
#include "command_center/shortcut_recorder.h"

#include "app/app_model.h"
#include "app/hot_key.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "platform/key_codes.h"
#include "platform/linux/x11_virtual_keycodes.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>

#include <map>

namespace korvel {

namespace {

// Compared with the code that was looked up, so Escape cancels recording whichever lookup produced
// the code.
constexpr std::uint16_t escapeKey = std::uint16_t(VirtualKey::Escape);

// Keys that only modify or lock, and Qt::Key_unknown, never become the shortcut key. virtualKeyOf
// gives nothing for them, so handleKeyPress keeps waiting.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Mode_switch:
    case Qt::Key_unknown:
        return true;
    default:
        return false;
    }
}

// Keys by what they name, for platforms that report no key positions.
const std::map<int, std::uint16_t>& keysByName()
{
    // Built once, on first use, and shared by every later lookup.
    static const std::map<int, std::uint16_t> table = [] {
        std::map<int, std::uint16_t> keys;
        const char* letters = "ASDFHGZXCVBQWERYT";
        const std::uint16_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                       0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
        // Pairs letters[i] with codes[i]; the two have the same length, and the loop stops at the
        // string's terminating zero.
        for (int i = 0; letters[i]; ++i)
            keys[Qt::Key_A + (letters[i] - 'A')] = codes[i];
        const std::pair<int, VirtualKey> named[] = {
            {Qt::Key_O, VirtualKey::O},           {Qt::Key_U, VirtualKey::U},
            {Qt::Key_I, VirtualKey::I},           {Qt::Key_P, VirtualKey::P},
            {Qt::Key_L, VirtualKey::L},           {Qt::Key_J, VirtualKey::J},
            {Qt::Key_K, VirtualKey::K},           {Qt::Key_N, VirtualKey::N},
            {Qt::Key_M, VirtualKey::M},           {Qt::Key_1, VirtualKey::Digit1},
            {Qt::Key_2, VirtualKey::Digit2},      {Qt::Key_3, VirtualKey::Digit3},
            {Qt::Key_4, VirtualKey::Digit4},      {Qt::Key_5, VirtualKey::Digit5},
            {Qt::Key_6, VirtualKey::Digit6},      {Qt::Key_7, VirtualKey::Digit7},
            {Qt::Key_8, VirtualKey::Digit8},      {Qt::Key_9, VirtualKey::Digit9},
            {Qt::Key_0, VirtualKey::Digit0},      {Qt::Key_Equal, VirtualKey::Equal},
            {Qt::Key_Minus, VirtualKey::Minus},   {Qt::Key_BracketRight, VirtualKey::RightBracket},
            {Qt::Key_BracketLeft, VirtualKey::LeftBracket}, {Qt::Key_Apostrophe, VirtualKey::Quote},
            {Qt::Key_Semicolon, VirtualKey::Semicolon}, {Qt::Key_Backslash, VirtualKey::Backslash},
            {Qt::Key_Comma, VirtualKey::Comma},   {Qt::Key_Slash, VirtualKey::Slash},
            {Qt::Key_Period, VirtualKey::Period}, {Qt::Key_QuoteLeft, VirtualKey::Grave},
            {Qt::Key_Return, VirtualKey::Return}, {Qt::Key_Enter, VirtualKey::Return},
            {Qt::Key_Tab, VirtualKey::Tab},       {Qt::Key_Backtab, VirtualKey::Tab},
            {Qt::Key_Space, VirtualKey::Space},   {Qt::Key_Backspace, VirtualKey::Delete},
            {Qt::Key_Escape, VirtualKey::Escape}, {Qt::Key_Home, VirtualKey::Home},
            {Qt::Key_PageUp, VirtualKey::PageUp}, {Qt::Key_Delete, VirtualKey::ForwardDelete},
            {Qt::Key_End, VirtualKey::End},       {Qt::Key_PageDown, VirtualKey::PageDown},
            {Qt::Key_Left, VirtualKey::LeftArrow}, {Qt::Key_Right, VirtualKey::RightArrow},
            {Qt::Key_Down, VirtualKey::DownArrow}, {Qt::Key_Up, VirtualKey::UpArrow},
        };
        for (const auto& [key, code] : named)
            keys[key] = std::uint16_t(code);
        // F1 to F12 take their codes from this array in order, so Qt::Key_F1 + i gets
        // functionKeys[i].
        const std::uint16_t functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (int i = 0; i < 12; ++i)
            keys[Qt::Key_F1 + i] = functionKeys[i];
        return keys;
    }();
    return table;
}

std::optional<std::uint16_t> virtualKeyOfX11Keycode(unsigned keycode)
{
    // Built once by trying codes 0 to 0x7F in ascending order. A code whose X11 keycode is 0 is
    // left out, so 0 is never a key of the table.
    static const std::map<unsigned, std::uint16_t> table = [] {
        std::map<unsigned, std::uint16_t> keys;
        for (std::uint16_t code = 0; code < 0x80; ++code)
            if (const unsigned x11 = x11KeycodeForVirtualKey(code))
                keys.emplace(x11, code); // the first code of a shared key wins
        return keys;
    }();
    // A keycode outside the table gives nothing, so virtualKeyOf falls back to the key's name.
    const auto found = table.find(keycode);
    if (found == table.end())
        return std::nullopt;
    return found->second;
}

// Maps Qt modifiers one to one: Alt becomes option and Meta becomes command. Any other flag, such
// as the keypad one, is dropped.
ModifierFlags modifierFlagsOf(Qt::KeyboardModifiers modifiers)
{
    ModifierFlags flags = ModifierFlag::none;
    if (modifiers & Qt::ShiftModifier)
        flags |= ModifierFlag::shift;
    if (modifiers & Qt::ControlModifier)
        flags |= ModifierFlag::control;
    if (modifiers & Qt::AltModifier)
        flags |= ModifierFlag::option;
    if (modifiers & Qt::MetaModifier)
        flags |= ModifierFlag::command;
    return flags;
}

} // namespace

ShortcutRecorder::ShortcutRecorder(AppModel& model, QWidget* parent) : QPushButton(parent), model_(model)
{
    // The system's fixed-width font, scaled to the pixel size of the body text.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(CenterFonts::body().pixelSize());
    setFont(font);
    // Wide enough for the recording title, so the button keeps its size while recording.
    setMinimumWidth(QFontMetrics(font).horizontalAdvance(QString::fromUtf8(recordingTitle)) + 28);
    setFocusPolicy(Qt::NoFocus); // Space and Return must not click it while it records
    // A click toggles: it starts recording, or during recording cancels it without a change.
    connect(this, &QPushButton::clicked, this, [this] { recording_ ? stop() : start(); });
    // Keeps the title in step with the model whenever the shortcut label changes, including after
    // setShortcut below.
    connect(&model_, &AppModel::shortcutLabelChanged, this, &ShortcutRecorder::refreshTitle);
    refreshTitle();
}

// Ends any recording, so the application-wide filter is taken off before the button goes away.
ShortcutRecorder::~ShortcutRecorder() { stop(); }

void ShortcutRecorder::start()
{
    recording_ = true;
    // monitoring_ keeps the filter installed at most once, however often start runs. Without a
    // QApplication nothing is filtered and only the title changes.
    if (!monitoring_ && qApp) {
        qApp->installEventFilter(this);
        monitoring_ = true;
    }
    refreshTitle();
}

void ShortcutRecorder::stop()
{
    recording_ = false;
    // Leaves the filter alone when none is installed, so stop can run repeatedly: from the
    // destructor, from hideEvent and on a second click.
    if (monitoring_ && qApp)
        qApp->removeEventFilter(this);
    monitoring_ = false;
    refreshTitle();
}

std::optional<std::uint16_t> ShortcutRecorder::virtualKeyOf(const QKeyEvent& event)
{
    // Modifiers are tested first, so a lone Ctrl press never resolves to a code.
    if (isModifierKey(event.key()))
        return std::nullopt;
    // A scan code of 0 means no key position was reported. An unknown nonzero one also falls
    // through to the name table.
    if (event.nativeScanCode() != 0)
        if (const auto code = virtualKeyOfX11Keycode(event.nativeScanCode()))
            return code;
    const auto found = keysByName().find(event.key());
    if (found == keysByName().end())
        return std::nullopt;
    return found->second;
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees the events of every object in the application; while not recording, it
    // passes them all on.
    if (!recording_)
        return QPushButton::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claimed, so no shortcut of the application runs; the press itself comes next.
        event->accept();
        return true;
    // Returning true consumes the press, so no widget receives it, the focused one included.
    case QEvent::KeyPress:
        handleKeyPress(static_cast<const QKeyEvent&>(*event));
        return true;
    default:
        return QPushButton::eventFilter(watched, event);
    }
}

void ShortcutRecorder::handleKeyPress(const QKeyEvent& event)
{
    const std::optional<std::uint16_t> key = virtualKeyOf(event);
    // Escape cancels whether it resolved to the Escape code or to no code at all.
    if (key == escapeKey || (!key && event.key() == Qt::Key_Escape)) {
        stop();
        return;
    }
    const ModifierFlags flags = modifierFlagsOf(event.modifiers());
    // A key without a code, or pressed without any modifier in ModifierFlag::waitMask, leaves
    // recording on and waits for the next press.
    if (!key || (flags & ModifierFlag::waitMask) == 0)
        return;
    // Any title refresh triggered inside setShortcut still sees recording_ set; stop then
    // refreshes again and shows the new label.
    model_.setShortcut(*key, HotKey::carbonModifiers(flags));
    stop();
}

void ShortcutRecorder::hideEvent(QHideEvent* event)
{
    // Hiding the button ends recording, so key presses are not captured by a control that can't be
    // seen.
    stop();
    QPushButton::hideEvent(event);
}

void ShortcutRecorder::refreshTitle()
{
    setText(recording_ ? QString::fromUtf8(recordingTitle) : model_.shortcutLabel());
    if (recording_) {
        const CenterPalette& palette = CenterPalette::of(this);
        setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-color: %1; }")
                          .arg(palette.accent.name(), palette.onAccent.name()));
    } else {
        // The empty style sheet drops the accent colours set while recording.
        setStyleSheet({});
    }
}

} // namespace korvel
