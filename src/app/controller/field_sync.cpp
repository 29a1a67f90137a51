// Makes the focused field show a segment's text: erase back to the first changed character,
// type the rest, and carry out deletions of text that was there before the dictation.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "engine/live_transcript.h"
#include "engine/quoted_text.h"
#include "engine/text_inserter.h"
#include "engine/user_characters.h"

namespace korvel {

namespace {

// The characters of `whole` that `kept` (the same text with some characters left out) lacks.
QString leftOut(const QString& whole, const QString& kept)
{
    QString out;
    qsizetype at = 0;
    for (const QString& character : UserCharacters::split(whole)) {
        if (QStringView(kept).sliced(at).startsWith(character))
            at += character.size();
        else
            out += character;
    }
    return out;
}

} // namespace

bool AppDelegate::inTypingWindow(bool keysFollow)
{
    if (state_.typingWindowLost || typingHeldBack())
        return false;
    if (!focusInTypingWindow()) {
        // The window closed or the user moved on: typing on would put the words into whatever
        // has the focus now.
        loseTypingWindow();
        return false;
    }
    // The focus can reach a password field without leaving the window (Tab from a user name), or
    // a password prompt can take it before an on-release text is typed: what was said for
    // another field must not land there.
    if (keysFollow && passwordFieldFocused()) {
        loseTypingWindow(true);
        return false;
    }
    return true;
}

bool AppDelegate::focusInTypingWindow()
{
    const std::optional<quint64> focused = platform_.focusedWindow ? platform_.focusedWindow() : std::nullopt;
    if (state_.batchMode) {
        // The text goes where the focus is now, and all of it there.
        aimTyping(focused.value_or(0));
        return true;
    }
    if (!focused)
        return true;
    if (!state_.typingWindow) {
        if (*focused != 0) {
            state_.typingWindow = focused;
            aimTyping(*focused);
        }
        return true;
    }
    return *focused == *state_.typingWindow;
}

// Naming a window afresh forgets keys held back before it: every caller has looked at
// typingHeldBack() since the last keys, or is done typing for the recording.
void AppDelegate::aimTyping(quint64 window) { typing_.setTargetWindow(window); }

bool AppDelegate::typingHeldBack()
{
    // The window can close, or the focus move, after the check above and before the keys: the
    // keys held back then are missing from the field, so typing ends as for a window gone.
    if (!state_.typingWindowLost && typing_.focusLeft())
        loseTypingWindow();
    return state_.typingWindowLost;
}

void AppDelegate::loseTypingWindow(bool passwordField)
{
    state_.typingWindowLost = true;
    state_.passwordFieldMet = passwordField;
    report(passwordField ? "A password field has the keyboard: typing stopped, the text goes to the clipboard"
                         : "The focus left the dictation's window: typing stopped, the text goes to the clipboard");
}

void AppDelegate::syncField(const QString& text) { (void)syncField(text, 0); }

bool AppDelegate::syncField(const QString& rendering, qsizetype same)
{
    state_.appliedRendering = -1;
    // A field known to lose some characters (Qt 5 takes no emoji from synthetic keys) is given the
    // text without them, and holds that: what is logged as typed, and erased later, is what it has.
    const QString text = typing_.typeable(rendering);
    const bool whole = text.size() == rendering.size();
    if (!whole)
        same = 0; // counted in the rendering's units, not the text's
    QString& applied = state_.applied;
    same = std::min({same, applied.size(), text.size()});
    const LiveTranscript::Edit edit = LiveTranscript::edit(applied, text, same);
    const qsizetype kept = text.size() - edit.insert.size();
    // Whether the field's text and `text` share their first `kept` units, not only characters:
    // they are known to up to `same`.
    const qsizetype from = std::min(same, kept);
    const bool sameUnits =
        kept <= applied.size() && QStringView(applied).sliced(from, kept - from) == QStringView(text).sliced(from, kept - from);
    if (edit.erase == 0 && edit.insert.isEmpty())
        return whole && sameUnits && applied.size() == text.size();
    log(QString("Type: delete %1, type ").arg(edit.erase) + quoted(edit.insert));
    if (!whole && !edit.insert.isEmpty())
        log("Left out, as the field loses them: " + quoted(leftOut(rendering, text)));
    typing_.waitForModifierRelease();
    typing_.deleteBackward(edit.erase, applied);
    if (!edit.insert.isEmpty())
        typing_.type(edit.insert);
    typingHeldBack();
    if (!sameUnits) {
        applied = text;
        return false;
    }
    // Changed in place rather than shared with the rendering, whose text the next pass extends.
    applied.truncate(kept);
    applied.append(edit.insert);
    return whole;
}

void AppDelegate::syncField(const Rendered& rendered) { (void)syncField(rendered, 0); }

void AppDelegate::syncLiveField(const Rendered& rendered)
{
    const VoiceCommands::RenderCache& cache = state_.segmentRenderCache;
    const qsizetype same =
        state_.appliedRendering >= 0 && state_.appliedRendering == cache.renderings() - 1 ? cache.keptFromLast() : 0;
    if (syncField(rendered, same))
        state_.appliedRendering = cache.renderings();
}

bool AppDelegate::syncField(const Rendered& rendered, qsizetype same)
{
    if (rendered.beyond.size() > state_.doneBeyond) {
        syncField(QString());
        for (qsizetype i = state_.doneBeyond; i < rendered.beyond.size(); ++i) {
            const VoiceCommands::BeyondKind kind = rendered.beyond[i].kind;
            state_.spaceAfterBeyond = false;
            switch (kind) {
            case VoiceCommands::BeyondKind::word:
                log("Delete word from text that was already in the field");
                state_.spaceAfterBeyond = typing_.deleteWordBackward();
                break;
            case VoiceCommands::BeyondKind::sentence:
                log("Delete sentence from text that was already in the field");
                typing_.deleteSentenceBackward();
                break;
            case VoiceCommands::BeyondKind::selection:
                log("Delete selection from text that was already in the field");
                typing_.pressKey(VirtualKey::Delete, ModifierFlag::none, std::chrono::milliseconds(1));
                break;
            }
            ++state_.doneBeyond;
            if (typingHeldBack())
                return false;
        }
    }
    return syncField(segmentText(rendered), same);
}

// The renderer types the words after a deleted word without a space, as the field's own word
// deletion leaves the one before it; ours takes that space too, so the segment puts it back.
QString AppDelegate::segmentText(const Rendered& rendered) const
{
    const QString& text = rendered.text;
    if (state_.doneBeyond > 0 && state_.spaceAfterBeyond && !text.isEmpty() && !text.front().isSpace())
        return u' ' + text;
    return text;
}

} // namespace korvel
