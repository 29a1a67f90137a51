#include "engine/text_inserter.h"

#include "engine/user_characters.h"
#include "platform/clock.h"
#include "platform/focused_field.h"
#include "platform/key_synthesizer.h"
#include "platform/modifier_state.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

using Platform = TextInserter::Platform;
using CursorContext = TextInserter::CursorContext;
using FocusedText = TextInserter::FocusedText;

using std::chrono::milliseconds;

constexpr qsizetype chunkUnits = 20;
constexpr milliseconds chunkPause{2};
constexpr milliseconds keyPause{1};
constexpr milliseconds modifierPoll{20};
constexpr milliseconds modifierWaitLimit{1500};
constexpr int exposeRetries = 15;
constexpr milliseconds exposeRetryPause{80};
constexpr milliseconds fieldPoll{1};
constexpr milliseconds fieldWaitLimit{1000};

// Unicode white space, line breaks and the no-break space included, judged by the first scalar.
bool isWhiteSpace(const QString& character)
{
    const QList<uint> scalars = character.toUcs4();
    return !scalars.isEmpty() && QChar::isSpace(char32_t(scalars.first()));
}

// A line feed, or any other line break a field may report in its place (CR LF, U+2028, U+2029).
bool isLineBreak(const QString& character)
{
    return character == u"\n" || character == u"\r\n" || character == u"\r" || character == QChar(0x2028)
        || character == QChar(0x2029) || character == QChar(0x85);
}

bool endsSentence(const QString& character)
{
    return character == u"." || character == u"?" || character == u"!";
}

void typeLine(const Platform& p, const QString& line)
{
    if (line.isEmpty())
        return;
    for (qsizetype start = 0; start < line.size();) {
        qsizetype length = std::min(chunkUnits, line.size() - start);
        // A surrogate pair stays whole, so every chunk is a valid text on its own.
        if (length > 1 && start + length < line.size() && line.at(start + length - 1).isHighSurrogate()
            && line.at(start + length).isLowSurrogate())
            --length;
        p.keys->typeText(line.mid(start, length));
        p.clock->sleep(chunkPause);
        start += length;
    }
}

struct Before {
    std::optional<QString> text; // the text before the caret
    bool selection = false;      // text is selected (so there is no caret to read before)
};

// The text before the caret; absent when the field cannot be read or text is selected.
Before textBeforeCursor(const Platform& p)
{
    const auto element = p.field->focusedElement();
    if (!element || !element->value || !element->selectedTextRange)
        return {};
    const TextRange range = *element->selectedTextRange;
    if (range.location < 0 || range.location > element->value->size())
        return {};
    if (range.length != 0)
        return {std::nullopt, true};
    return {element->value->left(range.location), false};
}

FocusedText readFocusedText(const Platform& p)
{
    const auto element = p.field->focusedElement();
    if (!element)
        return {};
    return {element->selectedText, element->value};
}

void press(const Platform& p, VirtualKey key, ModifierFlags flags, milliseconds pause)
{
    p.keys->press(key, flags);
    p.clock->sleep(pause);
}

} // namespace

QString TextInserter::CursorContext::toString() const
{
    const QString flag = needsSpace_ ? "true" : "false";
    switch (kind_) {
    case Kind::sentenceStart:
        return "sentenceStart(needsSpace: " + flag + ")";
    case Kind::midSentence:
        return "midSentence(needsSpace: " + flag + ")";
    case Kind::unknown:
        break;
    }
    return "unknown";
}

TextInserter::TextInserter() = default;

TextInserter::TextInserter(const Platform& services) : services_(services) {}

// The desktop's own services are reached only when used: they connect to the display.
TextInserter::Platform TextInserter::platform() const
{
    Platform p = services_;
    if (!p.keys)
        p.keys = &KeySynthesizer::system();
    if (!p.modifiers)
        p.modifiers = &ModifierState::system();
    if (!p.field)
        p.field = &FocusedField::system();
    if (!p.clock)
        p.clock = &Clock::system();
    return p;
}

bool TextInserter::waitForModifierRelease() const
{
    const Platform p = platform();
    const auto deadline = p.clock->now() + modifierWaitLimit;
    while (p.modifiers->current() & ModifierFlag::waitMask) {
        if (p.clock->now() >= deadline)
            return false;
        p.clock->sleep(modifierPoll);
    }
    return true;
}

void TextInserter::setTargetWindow(quint64 window) const { platform().keys->setTargetWindow(window); }

bool TextInserter::focusLeft() const { return platform().keys->focusLeft(); }

QString TextInserter::typeable(const QString& text) const
{
    const auto supplementary = [](const QString& character) {
        return std::any_of(character.begin(), character.end(), [](QChar unit) { return unit.isSurrogate(); });
    };
    if (!supplementary(text) || !platform().keys->dropsSupplementaryCharacters())
        return text;
    // Whole characters go: an emoji's joiners and variation selectors would be left on their own.
    QString kept;
    kept.reserve(text.size());
    for (const QString& character : UserCharacters::split(text))
        if (!supplementary(character))
            kept += character;
    return kept;
}

void TextInserter::type(const QString& text) const
{
    const Platform p = platform();
    const QStringList lines = typeable(text).split(u'\n', Qt::KeepEmptyParts);
    typeLine(p, lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        press(p, VirtualKey::Return, ModifierFlag::shift, chunkPause);
        typeLine(p, lines[i]);
    }
    p.keys->finishTyping();
}

namespace {

// What one BackSpace leaves of a character made of several code points, in the fields of either
// toolkit: Qt takes its last code point; GTK takes the whole character, except in scripts spelled
// letter by letter within a character (Hebrew points, Thai, the Indic scripts), where it takes the
// last code point of the character's decomposed form.
QStringList remnantsAfterBackSpace(const QString& character)
{
    QList<uint> scalars = character.toUcs4();
    scalars.removeLast();
    QList<uint> decomposed = character.normalized(QString::NormalizationForm_D).toUcs4();
    decomposed.removeLast();
    QStringList out{QString(), QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), scalars.size())};
    const QString gtk = QString::fromUcs4(reinterpret_cast<const char32_t*>(decomposed.constData()), decomposed.size());
    if (!out.contains(gtk))
        out.append(gtk);
    return out;
}

// The text before the caret once it is one of `candidates`; absent when the field does not show
// any of them in time.
std::optional<QString> awaitTextBefore(const Platform& p, const QStringList& candidates)
{
    const auto deadline = p.clock->now() + fieldWaitLimit;
    for (;;) {
        const Before before = textBeforeCursor(p);
        if (before.text && candidates.contains(*before.text))
            return before.text;
        if (p.clock->now() >= deadline)
            return std::nullopt;
        p.clock->sleep(fieldPoll);
    }
}

} // namespace

// Shift+Left would select whole characters, but it moves visually: in right-to-left text it
// selects the wrong way. So characters go with BackSpace presses, which delete in logical order in
// every field, counted from the field's own text; where one press may take only part of a
// character, the field is read back to see what it took before the next press.
void TextInserter::deleteBackward(int count, const QString& typed) const
{
    if (count <= 0)
        return;
    const Platform p = platform();
    p.keys->awaitTyped(); // the field must hold what was typed before its text is counted
    const Before before = textBeforeCursor(p);
    // Only the characters to erase are split off the end: a long field's whole text is not.
    std::vector<QString> erase = before.text ? UserCharacters::last(*before.text, count) : std::vector<QString>{};
    if (!before.text || qsizetype(erase.size()) < count) {
        // A field that cannot be read: when the characters typed there are one code point each,
        // one BackSpace takes each in every toolkit, in logical order.
        const std::vector<QString> ours = UserCharacters::last(typed, count);
        const bool single = qsizetype(ours.size()) >= count
            && std::all_of(ours.begin(), ours.end(), [](const QString& c) { return c.toUcs4().size() == 1; });
        if (single) {
            for (int i = 0; i < count; ++i)
                press(p, VirtualKey::Delete, ModifierFlag::none, keyPause);
            return;
        }
        // Otherwise whole characters are selected and deleted, which is right in left-to-right text.
        for (int i = 0; i < count; ++i)
            press(p, VirtualKey::LeftArrow, ModifierFlag::shift, keyPause);
        press(p, VirtualKey::Delete, ModifierFlag::none, keyPause);
        return;
    }
    QString current = *before.text;
    while (!erase.empty()) {
        const QString last = erase.back();
        press(p, VirtualKey::Delete, ModifierFlag::none, keyPause);
        const QString rest = current.chopped(last.size());
        if (last.toUcs4().size() == 1) {
            current = rest;
            erase.pop_back();
            continue;
        }
        QStringList candidates;
        for (const QString& remnant : remnantsAfterBackSpace(last))
            candidates.append(rest + remnant);
        const auto seen = awaitTextBefore(p, candidates);
        if (!seen)
            return; // the field did not show what the press took: no further press risks more
        current = *seen;
        if (*seen == rest)
            erase.pop_back();
        else
            erase.back() = seen->mid(rest.size());
    }
}

void TextInserter::pressKey(VirtualKey key, ModifierFlags flags, milliseconds pauseAfter) const
{
    press(platform(), key, flags, pauseAfter);
}

void TextInserter::deleteSentenceBackward() const
{
    waitForModifierRelease();
    const Platform p = platform();
    const Before before = textBeforeCursor(p);
    if (!before.text) {
        // A selection goes with a plain Delete. Command-Delete would do the same in a field that
        // deletes the selection first, but where it becomes Shift+Home then BackSpace it would also
        // take the text between the line start and the selection.
        press(p, VirtualKey::Delete, before.selection ? ModifierFlag::none : ModifierFlag::command, chunkPause);
        return;
    }
    // Characters are split off the end only as far back as the previous sentence end.
    for (qsizetype reach = 64;; reach *= 4) {
        std::vector<QString> chars = UserCharacters::last(*before.text, reach);
        const auto total = chars.size();
        // The sentence just finished (its spaces and its own full stop) goes with it.
        while (!chars.empty()) {
            if (chars.back() == u" ") {
                chars.pop_back();
                continue;
            }
            if (endsSentence(chars.back()))
                chars.pop_back();
            break;
        }
        while (!chars.empty() && !endsSentence(chars.back()) && !isLineBreak(chars.back()))
            chars.pop_back();
        if (!chars.empty() || qsizetype(total) < reach) {
            deleteBackward(int(total - chars.size()));
            return;
        }
    }
}

// Ctrl+BackSpace is no match for it: Qt and KTextEditor take a word's punctuation as a word of
// its own (the first press after 'world.' takes only the period), and every toolkit leaves the
// space before the word. So the characters are counted from the field's text where it can be read.
bool TextInserter::deleteWordBackward() const
{
    waitForModifierRelease();
    const Platform p = platform();
    const Before before = textBeforeCursor(p);
    if (!before.text) {
        // With a selection this deletes the selection in every toolkit.
        press(p, VirtualKey::Delete, ModifierFlag::option, chunkPause);
        return false;
    }
    // Characters are split off the end only as far back as the space before the word.
    for (qsizetype reach = 64;; reach *= 4) {
        std::vector<QString> chars = UserCharacters::last(*before.text, reach);
        const auto total = chars.size();
        const auto dropSpaces = [&chars] {
            while (!chars.empty() && chars.back() == u" ")
                chars.pop_back();
        };
        dropSpaces();
        if (!chars.empty() && isLineBreak(chars.back())) {
            // A line just begun: the word before the break goes, and the break with it.
            while (!chars.empty() && (chars.back() == u" " || isLineBreak(chars.back())))
                chars.pop_back();
        }
        while (!chars.empty() && chars.back() != u" " && !isLineBreak(chars.back()))
            chars.pop_back();
        dropSpaces();
        if (!chars.empty() || qsizetype(total) < reach) {
            deleteBackward(int(total - chars.size()));
            return !chars.empty() && !isWhiteSpace(chars.back());
        }
    }
}

void TextInserter::selectBackward(int count, int skipping) const
{
    if (count <= 0)
        return;
    waitForModifierRelease();
    const Platform p = platform();
    for (int i = 0; i < skipping; ++i)
        press(p, VirtualKey::LeftArrow, ModifierFlag::none, keyPause);
    for (int i = 0; i < count; ++i)
        press(p, VirtualKey::LeftArrow, ModifierFlag::shift, keyPause);
}

TextInserter::FocusedText TextInserter::focusedText() const
{
    const Platform p = platform();
    FocusedText r = readFocusedText(p);
    if (r.selected || r.value)
        return r;
    if (!p.field->exposeFrontmostApplication())
        return {};
    for (int i = 0; i < exposeRetries; ++i) {
        p.clock->sleep(exposeRetryPause);
        r = readFocusedText(p);
        if (r.selected || r.value)
            return r;
    }
    return {};
}

TextInserter::CursorContext TextInserter::cursorContext() const
{
    const Platform p = platform();
    const auto element = p.field->focusedElement();
    if (!element || !element->value)
        return CursorContext::unknown();
    const QString& value = *element->value;
    if (element->placeholder && !element->placeholder->isEmpty() && *element->placeholder == value)
        return CursorContext::sentenceStart(false);
    if (value.trimmed().isEmpty())
        return CursorContext::sentenceStart(false);
    if (!element->selectedTextRange)
        return CursorContext::unknown();
    const qsizetype location = element->selectedTextRange->location;
    if (location > value.size())
        return CursorContext::unknown();
    if (location < 1)
        return CursorContext::sentenceStart(false);

    const std::vector<QString> before = UserCharacters::split(QStringView(value).first(location));
    const QString& lastCharacter = before.back();
    const bool needsSpace = !isWhiteSpace(lastCharacter);
    const QString* last = nullptr;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (!isWhiteSpace(*it) && *it != QChar(0x00A0)) {
            last = &*it;
            break;
        }
    }
    if (isLineBreak(lastCharacter) || !last || endsSentence(*last))
        return CursorContext::sentenceStart(needsSpace);
    return CursorContext::midSentence(needsSpace);
}

} // namespace korvel
