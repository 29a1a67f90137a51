/*
 * Simulates a focused text field's editing and its accessibility reads for tests. setText seeds
 * the text, caret and anchor. typeText and press first ask focusStays whether the current burst
 * may still reach the field. Allowed input either lands in elsewhere_, when another window has the
 * focus, or is logged and applied through replaceSelection, removeRange and the character, word
 * and line boundary helpers. cursor_ and anchor_ are UTF-16 offsets whose minimum and maximum
 * bound the selection. focusedElement answers from the same state, gated by exposure, expose
 * requests and any keyboard grab.
 */
#include "platform/sim/sim_text_field.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace korvel {

namespace {

// How long a Qt window that lost the focus to a grab waits for a focus-in before it goes inactive.
constexpr std::chrono::milliseconds qtFocusInWait{400};

// Letters, digits, combining marks, either surrogate half, underscore and apostrophe count, so
// "don't" and "snake_case" are single words and a character beyond U+FFFF stays inside its word;
// position must be a valid index.
bool isWordCharacter(const QString& text, qsizetype position)
{
    const QChar c = text.at(position);
    return c.isLetterOrNumber() || c.isMark() || c.isSurrogate() || c == u'_' || c == u'\'';
}

} // namespace

void SimTextField::setText(const QString& text, qsizetype cursor, qsizetype anchor)
{
    text_ = text;
    // A negative cursor means the end and larger values clamp to the size: setText("abc", 10) puts
    // the caret at 3.
    cursor_ = cursor < 0 ? text_.size() : std::min(cursor, text_.size());
    // A negative anchor collapses onto the already clamped caret, which is why this line must
    // follow the previous one.
    anchor_ = anchor < 0 ? cursor_ : std::min(anchor, text_.size());
}

QString SimTextField::selectedText() const { return text_.mid(selectionStart(), selectionEnd() - selectionStart()); }

void SimTextField::exposeOnRequestAfterReads(int reads)
{
    // Reads before the request do not count down: with reads 2, the first read after
    // exposeFrontmostApplication still hides the field and the second shows it; with 0, the first
    // read after the request shows it.
    exposed_ = false;
    awaitingRequest_ = true;
    hiddenReads_ = reads;
}

void SimTextField::reportRange(std::optional<TextRange> range)
{
    // The override stays on for good; focusedElement then reports range_, even an empty one,
    // instead of the live selection.
    rangeOverridden_ = true;
    range_ = range;
}

QString SimTextField::keyName(VirtualKey key, ModifierFlags flags)
{
    QString name;
    if (flags & ModifierFlag::control)
        name += "Ctrl+";
    if (flags & ModifierFlag::option)
        name += "Opt+";
    if (flags & ModifierFlag::command)
        name += "Cmd+";
    if (flags & ModifierFlag::shift)
        name += "Shift+";
    switch (key) {
    case VirtualKey::Return: return name + "Return";
    case VirtualKey::Delete: return name + "Delete";
    case VirtualKey::ForwardDelete: return name + "ForwardDelete";
    case VirtualKey::LeftArrow: return name + "Left";
    case VirtualKey::RightArrow: return name + "Right";
    case VirtualKey::UpArrow: return name + "Up";
    case VirtualKey::DownArrow: return name + "Down";
    case VirtualKey::Home: return name + "Home";
    case VirtualKey::End: return name + "End";
    case VirtualKey::Tab: return name + "Tab";
    case VirtualKey::Escape: return name + "Escape";
    case VirtualKey::A: return name + "A";
    default: return name + "0x" + QString::number(int(key), 16);
    }
}

void SimTextField::replaceSelection(const QString& with)
{
    // Replaces [selectionStart, selectionEnd) and leaves a collapsed caret after the new text;
    // with no selection this is an insert at the caret. Example: "abc" with cursor 1 and anchor 3,
    // replaced with "X", gives "aX" with the caret at 2.
    const qsizetype start = selectionStart();
    text_.replace(start, selectionEnd() - start, with);
    cursor_ = anchor_ = start + with.size();
}

void SimTextField::removeRange(qsizetype from, qsizetype to)
{
    text_.remove(from, to - from);
    cursor_ = anchor_ = from;
}

qsizetype SimTextField::previousCharacter(qsizetype position) const
{
    // Steps back one grapheme cluster, so a base letter with a combining mark, or a surrogate
    // pair, is crossed in one move; the result is 0 at the start or when no boundary is found.
    if (position <= 0)
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_);
    finder.setPosition(position);
    const qsizetype previous = finder.toPreviousBoundary();
    return previous < 0 ? 0 : previous;
}

// Scripts whose characters GTK's BackSpace takes apart, one code point of the decomposed form at a
// time (as Pango marks them); everywhere else it takes the whole character.
bool deletedLetterByLetter(QChar::Script script)
{
    // Clusters starting in a listed script are removed whole by GTK's BackSpace; any other script
    // takes the decomposed path in backspace().
    switch (script) {
    case QChar::Script_Common:
    case QChar::Script_Inherited:
    case QChar::Script_Latin:
    case QChar::Script_Greek:
    case QChar::Script_Cyrillic:
    case QChar::Script_Armenian:
    case QChar::Script_Georgian:
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
        return false;
    default:
        return true;
    }
}

void SimTextField::backspace()
{
    // Qt removes one UTF-16 unit, or one surrogate pair, whatever the cluster. GTK removes the
    // whole grapheme cluster, then may put part of it back below.
    if (cursor_ <= 0)
        return;
    if (toolkit_ == Toolkit::qt) {
        // Only a low surrogate right after a high one counts as a pair; a lone half goes by
        // itself.
        const bool pair = cursor_ >= 2 && text_.at(cursor_ - 1).isLowSurrogate() && text_.at(cursor_ - 2).isHighSurrogate();
        removeRange(cursor_ - (pair ? 2 : 1), cursor_);
        return;
    }
    const qsizetype start = previousCharacter(cursor_);
    const QString character = text_.mid(start, cursor_ - start);
    const QList<uint> scalars = character.toUcs4();
    removeRange(start, cursor_);
    // A single-code-point cluster, or one starting in a listed script, ends here, wholly removed.
    if (scalars.size() < 2 || !deletedLetterByLetter(QChar::script(char32_t(scalars.first()))))
        return;
    // removeRange left the caret at start, so replaceSelection inserts there: a base plus two
    // marks comes back as base plus first mark, with the caret after them.
    QList<uint> decomposed = character.normalized(QString::NormalizationForm_D).toUcs4();
    decomposed.removeLast();
    replaceSelection(QString::fromUcs4(reinterpret_cast<const char32_t*>(decomposed.constData()), decomposed.size()));
}

// Whether the line holding the position reads right to left (its first strong character does).
bool SimTextField::readsRightToLeft(qsizetype position) const
{
    // Digits, spaces and punctuation are neutral and skipped up to the line's newline; a line with
    // no strong character reads left to right.
    for (qsizetype i = lineStart(position); i < text_.size() && text_.at(i) != u'\n'; ++i) {
        switch (text_.at(i).direction()) {
        case QChar::DirR:
        case QChar::DirAL:
            return true;
        case QChar::DirL:
            return false;
        default:
            break;
        }
    }
    return false;
}

qsizetype SimTextField::nextCharacter(qsizetype position) const
{
    // Mirrors previousCharacter: one grapheme forward, clamped to the text size.
    if (position >= text_.size())
        return text_.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_);
    finder.setPosition(position);
    const qsizetype next = finder.toNextBoundary();
    return next < 0 ? text_.size() : next;
}

qsizetype SimTextField::previousWordStart(qsizetype position) const
{
    // Skips non-word characters behind the position, then the word before them: "foo bar." from 8
    // skips "." to 7, then "bar" to 4. The tests look at the single UTF-16 unit before the
    // position while the steps go by grapheme.
    while (position > 0 && !isWordCharacter(text_, position - 1))
        position = previousCharacter(position);
    while (position > 0 && isWordCharacter(text_, position - 1))
        position = previousCharacter(position);
    return position;
}

qsizetype SimTextField::wordDeletionStart(qsizetype position) const
{
    // GTK goes back to the previous word start, punctuation and all, so at the end of "hello
    // world." it deletes "world." whole.
    if (toolkit_ == Toolkit::gtk)
        return previousWordStart(position);
    // Qt and KTextEditor: the spaces, then a run of word characters or else a run of the others,
    // so that punctuation before the caret is a word of its own ('world.' loses only the period).
    while (position > 0 && text_.at(position - 1).isSpace())
        position = previousCharacter(position);
    if (position == 0)
        return position;
    // The character just before the caret, past any spaces, picks which run is taken; a space also
    // ends the run.
    const bool word = isWordCharacter(text_, position - 1);
    while (position > 0 && !text_.at(position - 1).isSpace() && isWordCharacter(text_, position - 1) == word)
        position = previousCharacter(position);
    return position;
}

qsizetype SimTextField::nextWordEnd(qsizetype position) const
{
    // Skips non-word characters ahead, then the word, landing just past it: in "a, bc d" from 1 it
    // returns 5.
    while (position < text_.size() && !isWordCharacter(text_, position))
        position = nextCharacter(position);
    while (position < text_.size() && isWordCharacter(text_, position))
        position = nextCharacter(position);
    return position;
}

qsizetype SimTextField::lineStart(qsizetype position) const
{
    // Searches for a newline strictly before the position, so in "ab\ncd" position 3 is already a
    // line start, while position 2 finds none and gives 0.
    const qsizetype feed = position > 0 ? text_.lastIndexOf(u'\n', position - 1) : -1;
    return feed + 1;
}

qsizetype SimTextField::lineEnd(qsizetype position) const
{
    // The line ends at the next newline at or after the position, newline excluded, or at the text
    // end.
    const qsizetype feed = text_.indexOf(u'\n', position);
    return feed < 0 ? text_.size() : feed;
}

void SimTextField::moveTo(qsizetype position, bool extend)
{
    // Extending keeps the anchor, so Shift moves grow or shrink the selection from it; otherwise
    // the selection collapses.
    cursor_ = position;
    if (!extend)
        anchor_ = position;
}

bool SimTextField::focusStays()
{
    // The first call of a burst pins the window with the focus, which must be the target when one
    // is set. Later calls in the burst pass only while that window keeps the focus. Once the focus
    // moves, the rest of the burst is dropped, and with a target set targetLost_ also drops every
    // later burst until setTargetWindow. Example: target 1 with the focus moving to 2 mid-burst:
    // that key and all later ones return false, and focusLeft() reads true.
    if (!inBurst_) {
        inBurst_ = true;
        burstFocus_.reset();
        focusLeft_ = targetLost_;
    }
    if (targetLost_ || (burstFocus_ && focusLeft_))
        return false;
    const bool stays = burstFocus_ ? focusWindow_ == *burstFocus_ : target_ == 0 || focusWindow_ == target_;
    if (stays && !burstFocus_)
        burstFocus_ = focusWindow_;
    if (!stays) {
        focusLeft_ = true;
        targetLost_ = target_ != 0;
    }
    return stays;
}

void SimTextField::finishTyping()
{
    // Ends the burst, so the next key or text re-pins the focus; only calls here are counted, a
    // press's own burst is not.
    ++bursts_;
    inBurst_ = false;
}

void SimTextField::setTargetWindow(quint64 window)
{
    // Clears a lost target and the pinned focus, so the next call is checked against the new
    // window even in the middle of a burst.
    target_ = window;
    targetLost_ = false;
    focusLeft_ = false;
    burstFocus_.reset();
}

void SimTextField::typeText(const QString& text)
{
    if (!focusStays())
        return;
    // Input that passes the focus check but meets another window goes to elsewhere_, not to the
    // event log.
    if (focusWindow_ != fieldWindow) {
        elsewhere_ += text;
        return;
    }
    events_.append(text);
    if (!dropsSupplementary_) {
        replaceSelection(text);
        return;
    }
    QString kept;
    // Keeps only code points up to U+FFFF: "a", U+1F600, "b" becomes "ab".
    for (const uint code : text.toUcs4())
        if (code <= 0xFFFF)
            kept += QChar(char16_t(code));
    if (!kept.isEmpty()) // a key whose character is dropped leaves a selection as it was
        replaceSelection(kept);
}

void SimTextField::press(VirtualKey key, ModifierFlags flags)
{
    // A key outside a burst is a burst of its own, as in the X11 synthesizer.
    struct OwnBurst {
        bool& inBurst;
        // Set from inBurst before focusStays opens a burst, which is why the guard is built first:
        // on every return it closes only a burst this press opened.
        bool own = !inBurst;
        ~OwnBurst()
        {
            if (own)
                inBurst = false;
        }
    } ownBurst{inBurst_};
    if (!focusStays())
        return;
    // A key diverted to another window is logged there in the same braced form.
    if (focusWindow_ != fieldWindow) {
        elsewhere_ += "{" + keyName(key, flags) + "}";
        return;
    }
    events_.append("{" + keyName(key, flags) + "}");
    const bool shift = flags & ModifierFlag::shift;
    const bool option = flags & ModifierFlag::option;
    const bool command = flags & ModifierFlag::command;
    const bool control = flags & ModifierFlag::control;
    switch (key) {
    case VirtualKey::Return:
        // Return and Tab insert only without Cmd, Opt or Ctrl; with Shift they still insert.
        if (!command && !option && !control)
            replaceSelection("\n");
        break;
    case VirtualKey::Tab:
        if (!command && !option && !control)
            replaceSelection("\t");
        break;
    case VirtualKey::Delete:
        // A selection is deleted whatever the modifiers. Cmd deletes back to the line start, or at
        // a line start only the newline before it. Opt deletes back to wordDeletionStart.
        if (hasSelection())
            replaceSelection({});
        else if (command)
            removeRange(cursor_ == lineStart(cursor_) ? previousCharacter(cursor_) : lineStart(cursor_), cursor_);
        else if (option)
            removeRange(wordDeletionStart(cursor_), cursor_);
        else
            backspace();
        break;
    case VirtualKey::ForwardDelete:
        // Forward deletion leaves the caret in place, since nothing before it changes; with Cmd at
        // a line end the max takes the one-character step, deleting the newline.
        if (hasSelection())
            replaceSelection({});
        else if (command)
            text_.remove(cursor_, std::max(lineEnd(cursor_), nextCharacter(cursor_)) - cursor_);
        else if (option)
            text_.remove(cursor_, nextWordEnd(cursor_) - cursor_);
        else
            text_.remove(cursor_, nextCharacter(cursor_) - cursor_);
        break;
    case VirtualKey::LeftArrow:
    case VirtualKey::RightArrow: {
        // Arrows move visually: in a line read right to left, Left goes forward in the text (word
        // and line moves stay logical here).
        const bool forward = (key == VirtualKey::RightArrow) != (readsRightToLeft(cursor_) && !command && !option);
        // An unshifted arrow with a selection first collapses to the selection's edge in the
        // direction of travel, and with Cmd or Opt moves on from that edge.
        if (forward && hasSelection() && !shift)
            moveTo(command ? lineEnd(selectionEnd()) : option ? nextWordEnd(selectionEnd()) : selectionEnd(), false);
        else if (forward)
            moveTo(command ? lineEnd(cursor_) : option ? nextWordEnd(cursor_) : nextCharacter(cursor_), shift);
        else if (hasSelection() && !shift)
            moveTo(command ? lineStart(selectionStart()) : option ? previousWordStart(selectionStart()) : selectionStart(), false);
        else
            moveTo(command ? lineStart(cursor_) : option ? previousWordStart(cursor_) : previousCharacter(cursor_), shift);
        break;
    }
    case VirtualKey::UpArrow:
        // Up and Down act only with Cmd, jumping to the text start or end; without it only the log
        // changes.
        if (command)
            moveTo(0, shift);
        break;
    case VirtualKey::DownArrow:
        if (command)
            moveTo(text_.size(), shift);
        break;
    case VirtualKey::Home:
        // Home and End honour only Shift, whatever other modifiers are held.
        moveTo(lineStart(cursor_), shift);
        break;
    case VirtualKey::End:
        moveTo(lineEnd(cursor_), shift);
        break;
    case VirtualKey::A:
        // Cmd+A selects all with the caret at the end; A alone or with Shift types a letter, and
        // other chords do nothing.
        if (command) {
            anchor_ = 0;
            cursor_ = text_.size();
        } else if (!option && !control) {
            replaceSelection(shift ? "A" : "a");
        }
        break;
    default:
        break; // other chords reach applications, not the field
    }
}

std::optional<FocusedField::Element> SimTextField::focusedElement()
{
    // Every call counts as a read, even one that returns nothing.
    ++reads_;
    // The request gate counts hidden reads down only after a successful
    // exposeFrontmostApplication.
    if (!exposed_ && awaitingRequest_ && hiddenReads_ >= 0 && exposeRequests_ > 0) {
        if (hiddenReads_ > 0)
            --hiddenReads_;
        if (hiddenReads_ == 0) {
            exposed_ = true;
            awaitingRequest_ = false;
        }
    }
    if (!exposed_)
        return std::nullopt;
    // During a grab, GTK hides the element at once and Qt only after 400 ms on the grab's clock: a
    // read 399 ms in still succeeds, one at 400 ms does not.
    if (grabClock_ && (toolkit_ == Toolkit::gtk || grabClock_->now() - grabbedAt_ >= qtFocusInWait))
        return std::nullopt; // the window went inactive
    Element element;
    // With the value unreadable, value and selectedText keep their defaults while the range is
    // still reported.
    if (valueReadable_) {
        element.value = text_;
        element.selectedText = selectedText();
    }
    // The range is start and length: cursor 5 and anchor 2 give {2, 3}.
    element.selectedTextRange = rangeOverridden_ ? range_ : TextRange{selectionStart(), selectionEnd() - selectionStart()};
    element.placeholder = placeholder_;
    element.password = password_;
    return element;
}

void SimTextField::keyboardGrabbed(const Clock& clock)
{
    // Only a pointer is kept, so the clock must live until keyboardUngrabbed; the grab time is
    // read now.
    grabClock_ = &clock;
    grabbedAt_ = clock.now();
}

bool SimTextField::exposeFrontmostApplication()
{
    // Only requests made while a frontmost application is present are counted, and only those open
    // the gate in focusedElement.
    if (!frontmost_)
        return false;
    ++exposeRequests_;
    return true;
}

} // namespace korvel
