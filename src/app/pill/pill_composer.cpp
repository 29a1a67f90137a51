#include "app/pill/pill_composer.h"

namespace korvel::PillComposer {

QString Content::plainText() const
{
    QString text;
    for (const Run& run : runs)
        text += run.text;
    return text;
}

Content words(const QList<VoiceCommands::DisplayToken>&, const QStringList&, bool command)
{
    return {{{placeholderText(command), Tone::secondary}}, true};
}

QList<VoiceCommands::DisplayToken> plainTokens(const QStringList& committed)
{
    QList<VoiceCommands::DisplayToken> tokens;
    for (const QString& word : committed)
        tokens.push_back({word, false});
    return tokens;
}

Content status(const QString& text) { return {{{QStringLiteral("✦ ") + text, Tone::secondary}}, false}; }

QString placeholderText(bool command)
{
    return command ? QStringLiteral("Say how to change the text…") : QStringLiteral("Listening…");
}

} // namespace korvel::PillComposer
