#pragma once

#include "platform/key_codes.h"

#include <QString>

#include <chrono>
#include <optional>

namespace korvel {

class Clock;
class FocusedField;
class KeySynthesizer;
class ModifierState;

// The hand on other applications' text fields: types, deletes and selects with synthetic keys,
// and reads the focused field's text and caret context. Holds only the services it works through
// (a copy is as good as the original); every operation runs to completion on the calling (main)
// thread and blocks it during its pauses.
class TextInserter {
public:
    // The platform services behind every operation. A member left null means the desktop's own.
    struct Platform {
        KeySynthesizer* keys = nullptr;
        ModifierState* modifiers = nullptr;
        FocusedField* field = nullptr;
        Clock* clock = nullptr;
    };

    // The desktop's own services.
    TextInserter();
    explicit TextInserter(const Platform& services);

    // Where the caret stands, as it decides whether dictated text starts a sentence and needs a
    // leading space.
    class CursorContext {
    public:
        enum class Kind { sentenceStart, midSentence, unknown };

        static CursorContext sentenceStart(bool needsSpace) { return {Kind::sentenceStart, needsSpace}; }
        static CursorContext midSentence(bool needsSpace) { return {Kind::midSentence, needsSpace}; }
        static CursorContext unknown() { return {Kind::unknown, false}; }

        Kind kind() const { return kind_; }
        // Whether a space must precede the dictated text (false when unknown).
        bool needsSpace() const { return needsSpace_; }

        bool operator==(const CursorContext&) const = default;

        // As the debug log shows it: "sentenceStart(needsSpace: true)", "unknown".
        QString toString() const;

    private:
        CursorContext(Kind kind, bool needsSpace) : kind_(kind), needsSpace_(needsSpace) {}
        Kind kind_;
        bool needsSpace_;
    };

    struct FocusedText {
        std::optional<QString> selected;
        std::optional<QString> value;
        bool operator==(const FocusedText&) const = default;
    };

    // Types a text as typeable() gives it; every line feed becomes Shift-Return.
    void type(const QString& text) const;

    // The text as the focused field holds it once typed: a user-perceived character with a code
    // point beyond U+FFFF (most emoji) is left out where the field is known to lose those.
    QString typeable(const QString& text) const;

    // Deletes from the caret back to the end of the previous sentence.
    void deleteSentenceBackward() const;

    // Deletes the last word before the caret as a dictation deletes its own last word: the word
    // with the punctuation after it, and the spaces on either side of it (a line break right
    // before the caret goes with it). True when the caret then follows a character other than
    // white space, so that a word typed next needs a space before it; false also when the field
    // cannot be read or text is selected, where the toolkit's own word deletion runs instead.
    bool deleteWordBackward() const;

    // Moves the caret `skipping` characters left, then extends the selection `count` characters left.
    void selectBackward(int count, int skipping) const;

    // The selected text and the whole value of the focused element.
    FocusedText focusedText() const;

    CursorContext cursorContext() const;

    // Deletes `count` user-perceived characters before the caret (erasing what was typed before) with
    // BackSpace presses 1 ms apart, as many as the field's text says they need. For a field that cannot
    // be read, `typed` (the text typed before the caret, when the caller knows it) says whether one
    // press per character will do; otherwise they are selected with Shift+Left presses and deleted
    // with one Delete.
    void deleteBackward(int count, const QString& typed = {}) const;

    // Presses one key with modifiers and pauses afterwards (a chord such as Return or Option-Delete).
    void pressKey(VirtualKey key, ModifierFlags flags, std::chrono::milliseconds pauseAfter) const;

    // Waits until Control, Option and Command are all released, looking every 20 ms for at most
    // 1.5 s, then goes on regardless. True when they were released in time.
    bool waitForModifierRelease() const;

    // The window the keys of every operation are for (0: wherever the focus is), and whether keys
    // were held back since because the focus had left it (see KeySynthesizer).
    void setTargetWindow(quint64 window) const;
    bool focusLeft() const;

    // The services in use, none null.
    Platform platform() const;

private:
    Platform services_;
};

} // namespace korvel
