#pragma once

#include "commands/voice_commands.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <ostream>
#include <string>

namespace korvel::testing {

// Recording look-ups over a small word list, for the renderer of one test.
class VoiceCommandsFixture {
public:
    // Names found by each look-up map to these URLs; every call is recorded as "app:<name>",
    // "website:<name>" or "profile:<name>".
    QMap<QString, QUrl> apps;
    QMap<QString, QUrl> websites;
    QMap<QString, QString> profiles;
    QStringList calls;
    QSet<QString> dictionary;
    // Over the members above, which a test may change at any time.
    VoiceCommands::Lookups lookups;

    // The word list: a few common nouns, names written capitalised, and stems for the suffix rule.
    VoiceCommandsFixture();
    VoiceCommandsFixture(const VoiceCommandsFixture&) = delete;
    VoiceCommandsFixture& operator=(const VoiceCommandsFixture&) = delete;
};

// A rendering in one line, naming only the fields that differ from their defaults:
// "Hello, world." select=5+0 return rewrite="x" beyond=[0:sentence] open=app:<url> tab=nextTab
// stop resume=2. The text is quoted with line feeds written as \n.
std::string renderSummary(const VoiceCommands::Rendered& rendered);
// The display tokens, commands marked with '*': "Hello,|world.|<period>*".
std::string displayTokens(const QList<VoiceCommands::DisplayToken>& display);

} // namespace korvel::testing

namespace korvel::VoiceCommands {
void PrintTo(const Rendered& rendered, std::ostream* out);
void PrintTo(const TabAction& action, std::ostream* out);
} // namespace korvel::VoiceCommands
