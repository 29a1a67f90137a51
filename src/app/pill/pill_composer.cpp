/*
 * Turns a recording's state into the pill's runs of styled text. words() keeps the newest tokens
 * that fit within maxCharacters beside the pending words. Commands get the command tone in
 * semibold and pending words the faint tertiary tone. append() merges neighbouring runs painted
 * alike, so the window draws fewer pieces.
 */
#include "app/pill/pill_composer.h"

#include "commands/command_text.h"

namespace korvel::PillComposer {

namespace {

// Appends a run, joining it to the previous one when they are painted alike.
void append(Content& content, const QString& text, Tone tone, bool semibold = false)
{
    if (text.isEmpty())
        return;
    // Example: a label " " following a label "hello" becomes one run "hello ".
    if (!content.runs.isEmpty() && content.runs.last().tone == tone && content.runs.last().semibold == semibold) {
        content.runs.last().text += text;
        return;
    }
    content.runs.push_back({text, tone, semibold});
}

} // namespace

QString Content::plainText() const
{
    QString text;
    for (const Run& run : runs)
        text += run.text;
    return text;
}

Content words(const QList<VoiceCommands::DisplayToken>& display, const QStringList& pending, bool command)
{
    Content content;
    if (display.isEmpty() && pending.isEmpty()) {
        append(content, placeholderText(command), Tone::secondary);
        return content;
    }

    // The newest tokens that fit beside the pending words; the newest one is always kept.
    const QString pendingText = pending.join(u' ');
    // Lengths come from CommandText::length, and each token costs one more for the space before
    // it.
    int total = CommandText::length(pendingText);
    qsizetype first = display.size();
    while (first > 0) {
        const int cost = CommandText::length(display.at(first - 1).text) + 1;
        // Example, with a limit of 160: pending words of 20 and, from the end, tokens of 100 and
        // 50. The newest costs 101, giving 121; the next would cost 51 and reach 172, so only the
        // newest shows, after "… ". The first != display.size() test admits the newest token even
        // when it alone overflows.
        if (total + cost > maxCharacters && first != display.size())
            break;
        total += cost;
        --first;
    }

    if (first > 0)
        append(content, QStringLiteral("… "), Tone::secondary);
    for (qsizetype i = first; i < display.size(); ++i) {
        if (i > first)
            append(content, QStringLiteral(" "), Tone::label);
        const VoiceCommands::DisplayToken& token = display.at(i);
        if (token.isCommand)
            append(content, token.text, Tone::command, true);
        else
            append(content, token.text, Tone::label);
    }
    if (!pending.isEmpty())
        append(content, display.isEmpty() ? pendingText : u' ' + pendingText, Tone::tertiary);
    return content;
}

QList<VoiceCommands::DisplayToken> plainTokens(const QStringList& committed)
{
    QList<VoiceCommands::DisplayToken> tokens;
    tokens.reserve(committed.size());
    for (const QString& word : committed)
        tokens.push_back({word, false});
    return tokens;
}

Content status(const QString& text)
{
    Content content;
    content.showDot = false;
    append(content, QStringLiteral("✦ ") + text, Tone::secondary);
    return content;
}

QString placeholderText(bool command)
{
    return command ? QStringLiteral("Say how to change the text…") : QStringLiteral("Listening…");
}

} // namespace korvel::PillComposer
