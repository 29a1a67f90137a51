/*
 * Shows how VoiceCommands renders one spoken phrase: it splits the phrase into words, applies the
 * PILL_PROFILES look-up, renders with default settings, then prints the action, the tokens and any
 * selection.
 */
#include "launch/modes/pill_mode.h"

#include "app/console.h"
#include "commands/command_text.h"
#include "commands/voice_commands.h"
#include "launch/modes/profile_lookup.h"
#include "launch/process_args.h"

namespace korvel::PillMode {

int run(int index)
{
    // Runs of spaces give no empty words: "a  b" becomes [a, b].
    const QStringList words = args().at(index + 1).split(u' ', Qt::SkipEmptyParts);
    VoiceCommands::Lookups lookups;
    ProfileLookup::applyEnvironment(lookups);
    const VoiceCommands::Rendered rendered = VoiceCommands::render(lookups, VoiceCommands::RenderSettings{}, words,
                                                                   false, VoiceCommands::StartCase::keep, false, false);

    if (rendered.tab)
        Console::printLine(QStringLiteral("action: ") + rendered.tab->description());

    QStringList tokens;
    for (const VoiceCommands::DisplayToken& token : rendered.display) {
        // Command tokens are bracketed, except ↵, which prints as is.
        const bool bracketed = token.isCommand && token.text != QStringLiteral("↵");
        tokens.push_back(bracketed ? u'[' + token.text + u']' : token.text);
    }
    Console::printLine(tokens.join(u' '));

    if (rendered.selectLast > 0) {
        const int length = CommandText::length(rendered.text);
        // The selection ends selectOffset units before the text's end and spans selectLast units:
        // length 20, offset 5 and last 3 slice 12 to 15.
        const int end = length - rendered.selectOffset;
        const QString selected = CommandText::slice(rendered.text, end - rendered.selectLast, end);
        Console::printLine(QStringLiteral("text: ") + rendered.text + QStringLiteral("\nselected: \"") +
                           selected + u'"');
    }
    return 0;
}

} // namespace korvel::PillMode
