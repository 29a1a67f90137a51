#pragma once

#include "platform/clock.h"
#include "platform/focused_field.h"
#include "platform/key_synthesizer.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// A focused text field in process: synthetic keys edit its text, caret and selection as a desktop
// text field does (arrows move by user-perceived character, visually: Left goes forward in a line
// that reads right to left; BackSpace takes one code point as in Qt, or as in GTK the whole
// character except in scripts spelled letter by letter within one; Option+Delete takes a word as
// the toolkit's Ctrl+BackSpace does), and accessibility reads answer
// from them. It also keeps a log of what it
// received, written as tokens: typed text as it is, keys in braces ("{Shift+Left}"), and whatever a
// test adds with note() (the pauses of a SimClock, say).
class SimTextField final : public KeySynthesizer, public FocusedField {
public:
    // Replaces the text; the caret goes to `cursor` (the end when -1) with the selection reaching
    // back to `anchor` (no selection when -1). Positions in UTF-16 units.
    void setText(const QString& text, qsizetype cursor = -1, qsizetype anchor = -1);

    QString text() const { return text_; }
    qsizetype cursor() const { return cursor_; }
    qsizetype anchor() const { return anchor_; }
    QString selectedText() const;

    // The event log, and a way to interleave other events with it.
    QStringList events() const { return events_; }
    void note(const QString& token) { events_.append(token); }
    void clearEvents() { events_.clear(); }
    int bursts() const { return bursts_; }

    // Whose BackSpace and Ctrl+BackSpace the field has.
    enum class Toolkit { qt, gtk };
    void setToolkit(Toolkit toolkit) { toolkit_ = toolkit; }
    // A field of a Qt 5 application: typed code points beyond U+FFFF never reach its text.
    void setDropsSupplementaryCharacters(bool drops) { dropsSupplementary_ = drops; }

    // How the field answers accessibility reads.
    void setExposed(bool exposed) { exposed_ = exposed; }
    // Hidden until exposeFrontmostApplication() is called, then shown from the given read on.
    void exposeOnRequestAfterReads(int reads);
    void setFrontmostApplication(bool present) { frontmost_ = present; }
    void setPlaceholder(const QString& placeholder) { placeholder_ = placeholder; }
    // A password field, as its accessible role tells.
    void setPassword(bool password) { password_ = password; }
    void setValueReadable(bool readable) { valueReadable_ = readable; }
    // Overrides the reported selection range (absent: the range cannot be read).
    void reportRange(std::optional<TextRange> range);
    int reads() const { return reads_; }
    int exposeRequests() const { return exposeRequests_; }

    // A keyboard grab (a shortcut held down) begins or ends, on the clock given. A Qt window takes
    // the grab's focus-out as a focus change under way and, with no focus-in 400 ms later, goes
    // inactive; a GTK one does at once. Reads then find no focused element until the grab ends.
    void keyboardGrabbed(const Clock& clock);
    void keyboardUngrabbed() { grabClock_ = nullptr; }

    // The window the field sits in, and the window with the keyboard focus now (the field's own
    // at first). Keys sent while another window has the focus reach it, not the field: they show
    // in elsewhere(). The synthesizer holds them back as the X11 one does (see KeySynthesizer).
    static constexpr quint64 fieldWindow = 1;
    void setFocusWindow(quint64 window) { focusWindow_ = window; }
    QString elsewhere() const { return elsewhere_; }

    // KeySynthesizer
    bool isAvailable() const override { return true; }
    void typeText(const QString& text) override;
    void press(VirtualKey key, ModifierFlags flags = ModifierFlag::none) override;
    void finishTyping() override;
    void setTargetWindow(quint64 window) override;
    bool focusLeft() const override { return focusLeft_; }
    bool awaitTyped() override { return true; } // keys arrive as they are sent
    bool dropsSupplementaryCharacters() override { return dropsSupplementary_; }

    // FocusedField
    std::optional<Element> focusedElement() override;
    bool exposeFrontmostApplication() override;

    // "Shift+Left", "Cmd+Delete": how a key appears in the event log.
    static QString keyName(VirtualKey key, ModifierFlags flags);

private:
    qsizetype selectionStart() const { return std::min(cursor_, anchor_); }
    qsizetype selectionEnd() const { return std::max(cursor_, anchor_); }
    bool hasSelection() const { return cursor_ != anchor_; }
    void replaceSelection(const QString& with);
    void removeRange(qsizetype from, qsizetype to);
    qsizetype previousCharacter(qsizetype position) const;
    qsizetype nextCharacter(qsizetype position) const;
    void backspace();
    bool readsRightToLeft(qsizetype position) const;
    qsizetype previousWordStart(qsizetype position) const;
    // Where Option+Delete (Ctrl+BackSpace) deletes back to.
    qsizetype wordDeletionStart(qsizetype position) const;
    qsizetype nextWordEnd(qsizetype position) const;
    qsizetype lineStart(qsizetype position) const;
    qsizetype lineEnd(qsizetype position) const;
    void moveTo(qsizetype position, bool extend);
    // Whether the keys sent next may go, as the X11 synthesizer decides it.
    bool focusStays();

    Toolkit toolkit_ = Toolkit::qt;
    bool dropsSupplementary_ = false;
    QString text_;
    qsizetype cursor_ = 0;
    qsizetype anchor_ = 0;
    QStringList events_;
    int bursts_ = 0;
    quint64 focusWindow_ = fieldWindow;
    QString elsewhere_;
    quint64 target_ = 0;
    bool inBurst_ = false;
    std::optional<quint64> burstFocus_;
    bool focusLeft_ = false;
    bool targetLost_ = false;

    const Clock* grabClock_ = nullptr;
    Clock::TimePoint grabbedAt_{};

    bool exposed_ = true;
    int hiddenReads_ = -1; // reads still hidden after a request; -1: no request awaited
    bool awaitingRequest_ = false;
    bool frontmost_ = true;
    bool password_ = false;
    std::optional<QString> placeholder_;
    bool valueReadable_ = true;
    bool rangeOverridden_ = false;
    std::optional<TextRange> range_;
    int reads_ = 0;
    int exposeRequests_ = 0;
};

} // namespace korvel
