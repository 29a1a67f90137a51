#include "engine/text_inserter.h"

#include "platform/clock.h"
#include "platform/focused_field.h"
#include "platform/key_synthesizer.h"
#include "platform/modifier_state.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace korvel::TextInserter {

namespace {

using std::chrono::milliseconds;

constexpr qsizetype chunkUnits = 20;
constexpr milliseconds chunkPause{2};
constexpr milliseconds keyPause{1};
constexpr milliseconds modifierPoll{20};
constexpr milliseconds modifierWaitLimit{1500};
constexpr int exposeRetries = 15;
constexpr milliseconds exposeRetryPause{80};

Platform& installed()
{
    static Platform services;
    return services;
}

// Splits a text into user-perceived characters.
std::vector<QString> characters(const QString& text)
{
    std::vector<QString> out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        out.push_back(text.mid(start, end - start));
        start = end;
    }
    return out;
}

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

QString CursorContext::toString() const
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

void setPlatform(const Platform& services) { installed() = services; }

Platform platform()
{
    Platform p = installed();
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

bool waitForModifierRelease()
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

void type(const QString& text)
{
    const Platform p = platform();
    const QStringList lines = text.split(u'\n', Qt::KeepEmptyParts);
    typeLine(p, lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        press(p, VirtualKey::Return, ModifierFlag::shift, chunkPause);
        typeLine(p, lines[i]);
    }
    p.keys->finishTyping();
}

// A BackSpace takes one code point in Qt and GTK fields, which would leave pieces of an emoji
// with a skin tone, a flag or a decomposed accent; Shift+Left moves by whole user-perceived
// characters in both, so the characters are selected and go with one BackSpace.
void deleteBackward(int count)
{
    if (count <= 0)
        return;
    const Platform p = platform();
    for (int i = 0; i < count; ++i)
        press(p, VirtualKey::LeftArrow, ModifierFlag::shift, keyPause);
    press(p, VirtualKey::Delete, ModifierFlag::none, keyPause);
}

void pressKey(VirtualKey key, ModifierFlags flags, milliseconds pauseAfter)
{
    press(platform(), key, flags, pauseAfter);
}

void deleteSentenceBackward()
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
    std::vector<QString> chars = characters(*before.text);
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
    deleteBackward(int(total - chars.size()));
}

void selectBackward(int count, int skipping)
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

FocusedText focusedText()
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

CursorContext cursorContext()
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

    const std::vector<QString> before = characters(value.left(location));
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

} // namespace korvel::TextInserter
