// Command mode: the words of a recording as an instruction on the field that had the focus.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/word_pill.h"
#include "commands/command_text.h"
#include "commands/voice_commands.h"
#include "engine/spelling_fix.h"
#include "engine/text_inserter.h"
#include "engine/vocabulary.h"
#include "platform/clipboard.h"

#include <QSet>

#include <array>

namespace korvel {

using ControllerSupport::Attempt;
using ControllerSupport::instructionTail;
using ControllerSupport::Outcome;

namespace {

// Shown, and the command ends, whenever state_.canType is false before a deletion or a text edit.
const char* const noAccess = "korvel needs Accessibility access to change text. Turn it on in Status.";
// Upper bound, in CommandText::length units, on a whole field used as the target when nothing is
// selected; a longer field is refused rather than rewritten.
constexpr int longestTarget = 4000;

// Waits for held modifiers to be released before pressing the select-all chord, held for 20 ms.
void selectAll(const TextInserter& typing)
{
    typing.waitForModifierRelease();
    typing.pressKey(VirtualKey::A, ModifierFlag::command, std::chrono::milliseconds(20));
}

void pressDelete(const TextInserter& typing)
{
    typing.pressKey(VirtualKey::Delete, ModifierFlag::none, std::chrono::milliseconds(1));
}

// The "unchanged" messages are for key-only edits (deletions, Return) that were dropped; the
// "copied" ones are for replacement text that went to the clipboard instead.
const char* const unchangedElsewhere = "The focus moved to another window, so nothing was changed there.";
const char* const copiedElsewhere = "The focus moved to another window. The result is on the clipboard.";
const char* const unchangedPassword = "A password field has the keyboard, so nothing was changed there.";
const char* const copiedPassword = "A password field has the keyboard. The result is on the clipboard.";

} // namespace

// The name used in report lines when a deletion did not act on a selection.
QString AppDelegate::deletionName(Deletion deletion)
{
    switch (deletion) {
    case Deletion::selectionOrSentence: return "selectionOrSentence";
    case Deletion::selection: return "selection";
    case Deletion::word: return "word";
    case Deletion::everything: return "everything";
    }
    return {};
}

// Normalises the phrase before matching: lower case, then the characters ".?!, " are trimmed from
// both ends and every inner comma is removed.
std::optional<AppDelegate::Deletion> AppDelegate::deletion(const QString& spoken)
{
    const QString lower = spoken.toLower();
    QString phrase = CommandText::trimChars(lower, u".?!, ").toString().remove(',');
    // Each prefix is checked once, in list order: "please delete that" becomes "delete that", but
    // in "just please delete" only "just " goes, and "please delete" is then left, which matches
    // no row.
    for (const char* prefix : {"please ", "can you ", "could you ", "go ahead and ", "just ", "now "}) {
        if (phrase.startsWith(QLatin1String(prefix)))
            phrase = phrase.mid(qsizetype(std::strlen(prefix)));
    }
    for (const char* suffix : {" please", " for me"}) {
        if (phrase.endsWith(QLatin1String(suffix)))
            phrase.chop(qsizetype(std::strlen(suffix)));
    }
    struct Row {
        Deletion deletion;
        std::vector<const char*> phrases;
    };
    // The phrase must equal an entry exactly; the rows are searched in order and the first match
    // wins.
    static const std::array<Row, 4> table{{
        {Deletion::selectionOrSentence,
         {"delete that", "scratch that", "delete the last sentence", "delete last sentence", "remove that",
          "remove the last sentence", "erase that"}},
        {Deletion::selection,
         {"delete", "delete it", "delete this", "delete the selection", "delete selection", "remove this",
          "delete the selected text"}},
        {Deletion::word, {"delete last word", "delete the last word", "remove the last word"}},
        {Deletion::everything,
         {"clear everything", "delete everything", "clear all", "delete all", "clear the field", "clear it all",
          "delete all of it", "delete all the text", "clear all the text", "erase everything", "clear the text box",
          "clear the text", "delete all text"}},
    }};
    for (const Row& row : table) {
        for (const char* candidate : row.phrases) {
            if (phrase == QLatin1String(candidate))
                return row.deletion;
        }
    }
    // Fallback for phrasings not in the table: the first word must be a verb, every word must be
    // allowed, and at least one must mean the whole field. "wipe the whole field" gives
    // everything, "delete it all" gives everything, while "delete this text" has no whole-field
    // word and gives nothing.
    static const QSet<QString> verbs{"delete", "clear", "erase", "remove", "wipe"};
    static const QSet<QString> whole{"all", "everything", "whole", "entire"};
    static const QSet<QString> allowed{"delete", "clear", "erase", "remove", "wipe", "all", "of", "this",
                                       "that", "it", "the", "everything", "whole", "entire", "thing", "text",
                                       "here", "out", "field", "message", "box", "draft"};
    const QStringList words = ControllerSupport::spaceSeparated(phrase);
    if (words.isEmpty() || !verbs.contains(words.first()))
        return std::nullopt;
    bool anyWhole = false;
    for (const QString& word : words) {
        if (!allowed.contains(word))
            return std::nullopt;
        anyWhole = anyWhole || whole.contains(word);
    }
    return anyWhole ? std::optional(Deletion::everything) : std::nullopt;
}

bool AppDelegate::rememberSpelling(const QString& word, const SpellingFix::Request& request, const QString& heardAs)
{
    return Vocabulary::rememberSpelling(word, request, heardAs);
}

// Once state_.typingWindowLost is set it stays set, so after the first failure every later edit of
// the recording is refused without looking at the focus again.
bool AppDelegate::inCommandWindow()
{
    if (state_.typingWindowLost)
        return false;
    // A platform without focusedWindow gives no window, and the window check is then skipped.
    const std::optional<quint64> focused = platform_.focusedWindow ? platform_.focusedWindow() : std::nullopt;
    // A desktop that cannot tell, or no window focused at the start: the keys go where the focus is.
    if (focused && state_.typingWindow) {
        // The window read at the start no longer has the focus.
        if (*focused != *state_.typingWindow) {
            state_.typingWindowLost = true;
            return false;
        }
        // Keys held back from here on (the focus leaving while they go) show in commandKeysHeldBack().
        aimTyping(*state_.typingWindow);
    }
    // The focus may have moved on to a password field within the window: the edit is not for it.
    if (passwordFieldFocused()) {
        // Both flags are set so that the message then names the password field instead of a window
        // change.
        state_.typingWindowLost = true;
        state_.passwordFieldMet = true;
        return false;
    }
    return true;
}

// Asks the typing path whether the focus left while the keys aimed by inCommandWindow() were
// going; the result sticks for the recording.
bool AppDelegate::commandKeysHeldBack()
{
    if (!state_.typingWindowLost && typing_.focusLeft())
        state_.typingWindowLost = true;
    return state_.typingWindowLost;
}

// Checks the focus before pressing the keys and again afterwards; true only if both checks pass.
bool AppDelegate::keysReachCommandWindow(const std::function<void()>& keys)
{
    if (!inCommandWindow())
        return false;
    keys();
    return !commandKeysHeldBack();
}

// When the keys did not arrive, the password-field message takes precedence over the window one;
// either way the failure is reported and flashed, and false is returned.
bool AppDelegate::commandKeys(const QString& tail, const std::function<void()>& keys)
{
    if (keysReachCommandWindow(keys))
        return true;
    if (state_.passwordFieldMet) {
        report("Command mode: a password field has the keyboard, nothing changed" + tail);
        platform_.pill->flash(unchangedPassword);
        return false;
    }
    report("Command mode: the focus left the field's window, nothing changed" + tail);
    platform_.pill->flash(unchangedElsewhere);
    return false;
}

// Without a selection, select-all is pressed first so that the result replaces the whole field. A
// blank result is a delete and goes through commandKeys, so it never lands on the clipboard. A
// non-blank result that cannot be typed is copied.
bool AppDelegate::replaceCommandTarget(bool selected, const QString& text, const QString& tail)
{
    const bool blank = ControllerSupport::isBlank(text);
    const auto keys = [&] {
        if (!selected)
            selectAll(typing_);
        blank ? pressDelete(typing_) : typing_.type(text);
    };
    if (blank)
        return commandKeys(tail, keys);
    if (keysReachCommandWindow(keys))
        return true;
    // As a dictation whose window is gone: the text waits on the clipboard for a paste.
    platform_.clipboard->setText(text);
    // The clipboard is set before either message, so the "copied" texts hold true in both
    // branches.
    if (state_.passwordFieldMet) {
        report("Command mode: a password field has the keyboard, the result is on the clipboard" + tail);
        platform_.pill->flash(copiedPassword);
        return false;
    }
    report("Command mode: the focus left the field's window, the result is on the clipboard" + tail);
    platform_.pill->flash(copiedElsewhere);
    return false;
}

// Every exit of runCommand ends here: aiming at 0 lets keys go wherever the focus is again, and
// the state returns to idle before the tray is refreshed.
void AppDelegate::finishCommand()
{
    aimTyping(0);
    state_.commandMode = false;
    state_.state = State::idle;
    refresh();
}

// state_.savedWavInHistory records whether this entry names the kept recording.
void AppDelegate::addCommandHistory(const QString& trimmed, double audioSeconds)
{
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = wallNow();
    entry.app = state_.recordingApp;
    entry.mode = "Command";
    entry.gesture = state_.gestures.gesture();
    entry.duration = audioSeconds;
    entry.text = trimmed;
    entry.wav = state_.savedWav;
    platform_.model->addHistory(entry);
    // settleSavedWav() checks this flag when the stop is over.
    state_.savedWavInHistory = entry.wav.has_value();
}

// The words are tried in a fixed order: deletion phrases, then command-mode actions, then a word
// removal, then a spelling fix, and finally a free-form rewrite by the text model. The first that
// applies ends the command.
Task<void> AppDelegate::runCommand(QString text, double audioSeconds)
{
    const QString trimmed = text.trimmed();
    const QString tail = instructionTail(trimmed);
    if (trimmed.isEmpty()) {
        report("(no speech detected)");
        finishCommand();
        co_return;
    }
    const std::optional<QString>& selectedText = state_.commandTarget.selected;
    // A selection that is present but empty counts as no selection.
    const bool selected = selectedText && !selectedText->isEmpty();

    if (const std::optional<Deletion> kind = deletion(trimmed)) {
        if (!state_.canType) {
            platform_.pill->flash(noAccess);
            finishCommand();
            co_return;
        }
        // Only the plain "delete" phrasings need a selection; selectionOrSentence falls back to
        // deleting the sentence before the caret.
        if (*kind == Deletion::selection && !selected) {
            platform_.pill->flash("Nothing is selected. Select the text to delete, or say “delete that”.");
            finishCommand();
            co_return;
        }
        // The kind is captured by value for use inside the closure.
        const bool deleted = commandKeys(tail, [this, kind = *kind, selected] {
            switch (kind) {
            case Deletion::selectionOrSentence:
                selected ? pressDelete(typing_) : typing_.deleteSentenceBackward();
                break;
            case Deletion::selection:
                pressDelete(typing_);
                break;
            case Deletion::word:
                // As a dictation's own word deletion: Ctrl+BackSpace takes only the period after 'world.'
                // in Qt and KDE fields.
                typing_.deleteWordBackward();
                break;
            case Deletion::everything:
                selectAll(typing_);
                pressDelete(typing_);
                break;
            }
        });
        if (!deleted) {
            finishCommand();
            co_return;
        }
        // With a selection, both selection kinds are reported as "the selection"; any other
        // deletion is reported by its deletionName().
        const bool namedSelection = selected && (*kind == Deletion::selectionOrSentence || *kind == Deletion::selection);
        report("Command mode deleted " + (namedSelection ? QString("the selection") : deletionName(*kind)) + tail);
        platform_.pill->flash("Deleted");
        addCommandHistory(trimmed, audioSeconds);
        finishCommand();
        co_return;
    }

    if (const std::optional<Rendered> action = VoiceCommands::commandModeAction(platform_.lookups, trimmed)) {
        // Return is pressed inside the field command mode read, through the focus checks; every
        // other action goes to perform().
        if (action->pressReturn) {
            if (!commandKeys(tail, [this] { pressReturn(); })) {
                finishCommand();
                co_return;
            }
        } else {
            co_await perform(*action);
        }
        // The label is the last display element marked as a command, or "<words>" if there is
        // none. The pill shows it with the angle brackets trimmed, so "<new line>" is flashed as
        // "new line".
        QString label = "<" + trimmed + ">";
        for (qsizetype i = action->display.size() - 1; i >= 0; --i) {
            if (action->display[i].isCommand) {
                label = action->display[i].text;
                break;
            }
        }
        report("Command mode ran " + label + tail);
        platform_.pill->flash(CommandText::trimChars(label, u"<>").toString());
        addCommandHistory(trimmed, audioSeconds);
        finishCommand();
        co_return;
    }

    if (!state_.canType) {
        platform_.pill->flash(noAccess);
        finishCommand();
        co_return;
    }
    QString target;
    // The target is the selected text, or else the whole field's value, which must be non-blank
    // and no longer than longestTarget.
    if (selected) {
        target = *selectedText;
    } else {
        const QString value = state_.commandTarget.value.value_or(QString());
        if (ControllerSupport::isBlank(value)) {
            report("Command mode: no text to change in " + state_.recordingApp + tail);
            platform_.pill->flash("No text to change here. Select some text and try again.");
            finishCommand();
            co_return;
        }
        const int length = CommandText::length(value);
        if (length > longestTarget) {
            report(QString("Command mode: field too long (%1 chars) without a selection").arg(length));
            platform_.pill->flash("That's a lot of text. Select the part to change and try again.");
            finishCommand();
            co_return;
        }
        target = value;
    }

    // Removal of a named word is done without the text model. If the field cannot be reached,
    // history is still added when the text went to the clipboard; a blank result that changed
    // nothing leaves no entry.
    if (const std::optional<QString> word = SpellingFix::removal(trimmed)) {
        if (const std::optional<SpellingFix::Removed> removed = SpellingFix::remove(*word, target)) {
            if (!replaceCommandTarget(selected, removed->text, tail)) {
                if (!ControllerSupport::isBlank(removed->text))
                    addCommandHistory(trimmed, audioSeconds);
                finishCommand();
                co_return;
            }
            report("Command mode deleted the word " + removed->removed + tail);
            platform_.pill->flash("Deleted “" + removed->removed + "”");
            addCommandHistory(trimmed, audioSeconds);
            finishCommand();
            co_return;
        }
    }

    // The spelling is remembered even when the field cannot be reached. Report and flash happen
    // only when typing succeeded, because a failure was already flashed by replaceCommandTarget.
    if (const std::optional<SpellingFix::Request> request = SpellingFix::parse(trimmed)) {
        if (const std::optional<SpellingFix::Applied> applied = SpellingFix::apply(*request, target)) {
            const bool typed = replaceCommandTarget(selected, applied->text, tail);
            QString label = applied->old + " → " + applied->replacement;
            // The word the user spelled out is theirs wherever the fixed text went.
            if (rememberSpelling(applied->replacement, *request, applied->old))
                label += " · added to Vocabulary";
            if (typed) {
                report("Command mode fixed spelling: " + label + tail);
                platform_.pill->flash(label);
            }
            addCommandHistory(trimmed, audioSeconds);
            finishCommand();
            co_return;
        }
        // A spelled-out word that is not in the target ends the command here; an unmatched request
        // that was not spelled out falls through to the rewrite.
        if (request->spelledOut) {
            report("Command mode: couldn't find \"" + request->target + "\" to respell");
            platform_.pill->flash("Couldn't find “" + request->target + "” here. Select it and try again.");
            finishCommand();
            co_return;
        }
    }

    platform_.pill->status("Editing…");
    co_await prepareRewriter();
    // The clock starts after prepareRewriter(), so model loading is not counted in the seconds
    // reported.
    const Clock::TimePoint started = now();
    // The awaiting counter is passed along with the rewrite; a failure comes back as an error text
    // instead of a value.
    const Outcome<QString> edited = co_await Attempt(state_.awaiting, rewriter_->rewrite(target, trimmed));
    if (!edited.value) {
        report("Command mode failed: " + edited.error);
        platform_.pill->flash("Couldn't apply that: " + edited.error);
        finishCommand();
        co_return;
    }
    QString result = *edited.value;
    QStringList lines = result.split('\n');
    // Trailing whitespace is trimmed from each line while indentation and line count are kept: "a
    // \nb\t" becomes "a\nb".
    for (QString& line : lines) {
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1).isSpace())
            --end;
        line.truncate(end);
    }
    result = Vocabulary::apply(lines.join('\n'), Vocabulary::terms());
    // A failed replacement is handled as in the word-removal path: history only when a non-blank
    // result went to the clipboard.
    if (!replaceCommandTarget(selected, result, tail)) {
        if (!ControllerSupport::isBlank(result))
            addCommandHistory(trimmed, audioSeconds);
        finishCommand();
        co_return;
    }
    // The reported character count is that of the target before the edit, not of the result.
    report(QString("Command (\"%1\") changed %2 (%3 chars) in %4s")
               .arg(trimmed, selected ? QString("the selection") : QString("the whole field"))
               .arg(CommandText::length(target))
               .arg(QString::number(secondsSince(started), 'f', 2)));
    addCommandHistory(trimmed, audioSeconds);
    finishCommand();
}

} // namespace korvel
