/*
 * Swaps in a profile look-up over the names from PILL_PROFILES, answering with the listed name
 * that BrowserControl::bestMatch picks.
 */
#include "launch/modes/profile_lookup.h"

#include "commands/browser_control.h"

#include <QtGlobal>

namespace korvel::ProfileLookup {

void applyEnvironment(VoiceCommands::Lookups& lookups)
{
    if (!qEnvironmentVariableIsSet("PILL_PROFILES"))
        return;
    // Set but empty, the variable still installs the look-up, over no names.
    const QStringList names = qEnvironmentVariable("PILL_PROFILES").split(u',', Qt::SkipEmptyParts);
    lookups.findProfile = [names](const QString& spoken) -> std::optional<QString> {
        if (std::optional<int> index = BrowserControl::bestMatch(spoken, names))
            return names.at(*index);
        return std::nullopt;
    };
}

} // namespace korvel::ProfileLookup
