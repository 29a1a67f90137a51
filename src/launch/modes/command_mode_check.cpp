/*
 * Prints, for each argument after the option, one line saying how that phrase would be taken in
 * command mode. The first matching reading wins: deletion, then word removal, then respelling,
 * then a voice command, and otherwise text editing. Spelling changes are tried on the text in
 * FIELD. Lookups are built as the application builds them, with the profile lookup set from the
 * environment.
 */
#include "launch/modes/command_mode_check.h"

#include "app/console.h"
#include "app/controller/app_delegate.h"
#include "commands/app_locator.h"
#include "commands/voice_commands.h"
#include "engine/spelling_fix.h"
#include "launch/modes/profile_lookup.h"
#include "launch/process_args.h"

namespace korvel::CommandModeCheck {

namespace {

// Because the tests are ordered, a phrase that reads as a deletion is never checked as a
// respelling or a command.
QString understood(const VoiceCommands::Lookups& lookups, const QString& phrase)
{
    // An unset FIELD gives an empty string, so removals and respellings then report "not found"
    // unless they can apply to empty text.
    const QString field = qEnvironmentVariable("FIELD"); // read again for every phrase
    if (const std::optional<AppDelegate::Deletion> deletion = AppDelegate::deletion(phrase))
        return phrase + "  ->  deletes (" + AppDelegate::deletionName(*deletion) + ")";
    if (const std::optional<QString> word = SpellingFix::removal(phrase)) {
        const std::optional<SpellingFix::Removed> removed = SpellingFix::remove(*word, field);
        return phrase + "  ->  removes the word \"" + *word + "\": " + (removed ? removed->text : QString("not found"));
    }
    if (const std::optional<SpellingFix::Request> request = SpellingFix::parse(phrase)) {
        QString line = phrase + "  ->  respell \"" + request->target + "\" as \"" + request->replacement + "\"";
        if (request->spelledOut)
            line += " (spelled)";
        if (const std::optional<SpellingFix::Applied> applied = SpellingFix::apply(*request, field))
            line += ": " + applied->old + " → " + applied->replacement + " | " + applied->text;
        else
            line += ": not found";
        return line;
    }
    if (const std::optional<VoiceCommands::Rendered> action = VoiceCommands::commandModeAction(lookups, phrase)) {
        QString label = "?";
        // The label is the last display segment marked as a command, found by scanning backwards;
        // with no such segment it stays "?".
        for (qsizetype i = action->display.size() - 1; i >= 0; --i) {
            if (action->display[i].isCommand) {
                label = action->display[i].text;
                break;
            }
        }
        return phrase + "  ->  runs " + label;
    }
    return phrase + "  ->  edits the text";
}

} // namespace

int run(int index)
{
    VoiceCommands::Lookups lookups;
    lookups.findApp = [apps = AppLocator()](const QString& name) { return apps.find(name); };
    lookups.findWebsite = [](const QString& name) { return AppLocator::website(name); };
    ProfileLookup::applyEnvironment(lookups);
    const QStringList list = args();
    // Every argument after the option is a phrase, including ones that look like options.
    for (int i = index + 1; i < list.size(); ++i)
        Console::printLine(understood(lookups, list.at(i)));
    return 0;
}

} // namespace korvel::CommandModeCheck
