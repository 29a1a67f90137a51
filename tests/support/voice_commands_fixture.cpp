/*
 * Builds the look-ups a VoiceCommands test needs over the fixture's own maps and word list, and
 * logs each look-up call in calls. It also formats a Rendered result and its display tokens as
 * one-line strings, so a test can compare them with expected text. The PrintTo overloads let gtest
 * print those values when an expectation fails.
 */
#include "tests/support/voice_commands_fixture.h"

namespace korvel::testing {

VoiceCommandsFixture::VoiceCommandsFixture()
{
    // Names appear in both capitalised and lower-case form because the dictionary check is
    // case-sensitive.
    dictionary = {"apple", "apples", "are", "red", "cat", "sat", "dog", "box", "walk", "quick",
                  "Paris", "paris", "Bill", "bill", "Mark", "mark", "safari", "report", "budget", "jump", "orange"};
    // The lambdas capture this. The fixture cannot be copied, so they never point at another
    // object.
    lookups.findApp = [this](const QString& name) -> std::optional<QUrl> {
        // The log keeps the name as spoken. The search lowercases it, so map keys must be lower
        // case. Example: findApp("Safari") logs "app:Safari" and looks up "safari".
        calls.push_back("app:" + name);
        if (auto it = apps.constFind(name.toLower()); it != apps.constEnd())
            return *it;
        return std::nullopt;
    };
    lookups.findWebsite = [this](const QString& name) -> std::optional<QUrl> {
        calls.push_back("website:" + name);
        if (auto it = websites.constFind(name.toLower()); it != websites.constEnd())
            return *it;
        return std::nullopt;
    };
    lookups.findProfile = [this](const QString& name) -> std::optional<QString> {
        calls.push_back("profile:" + name);
        if (auto it = profiles.constFind(name.toLower()); it != profiles.constEnd())
            return *it;
        return std::nullopt;
    };
    lookups.dictionaryContains = [this](const QString& word) { return dictionary.contains(word); };
}

std::string renderSummary(const VoiceCommands::Rendered& r)
{
    QString text = r.text;
    text.replace("\n", "\\n");
    QString out = '"' + text + '"';
    // Selection is shown when either field is nonzero. Example: selectLast 5 and selectOffset 0
    // give " select=5+0".
    if (r.selectLast != 0 || r.selectOffset != 0)
        out += QString(" select=%1+%2").arg(r.selectLast).arg(r.selectOffset);
    if (r.pressReturn)
        out += " return";
    if (r.rewrite)
        out += " rewrite=\"" + *r.rewrite + '"';
    if (!r.beyond.isEmpty()) {
        QStringList parts;
        for (const VoiceCommands::Beyond& b : r.beyond) {
            // Any kind other than word or sentence prints as "selection".
            const char* kind = b.kind == VoiceCommands::BeyondKind::word       ? "word"
                               : b.kind == VoiceCommands::BeyondKind::sentence ? "sentence"
                                                                               : "selection";
            parts.push_back(QString("%1:%2").arg(b.wordIndex).arg(kind));
        }
        out += " beyond=[" + parts.join(',') + ']';
    }
    if (r.open)
        out += QString(" open=") + (r.open->kind == VoiceCommands::OpenTarget::Kind::app ? "app:" : "website:") +
               r.open->url.toString();
    if (r.tab)
        out += " tab=" + r.tab->description();
    if (r.stop)
        out += " stop";
    if (r.resumeAt != 0)
        out += QString(" resume=%1").arg(r.resumeAt);
    return out.toStdString();
}

std::string displayTokens(const QList<VoiceCommands::DisplayToken>& display)
{
    QStringList parts;
    for (const VoiceCommands::DisplayToken& t : display)
        parts.push_back(t.isCommand ? t.text + '*' : t.text);
    return parts.join('|').toStdString();
}

} // namespace korvel::testing

namespace korvel::VoiceCommands {
// The overloads sit in the VoiceCommands namespace so gtest finds them by argument-dependent
// lookup when printing these types.
void PrintTo(const Rendered& rendered, std::ostream* out)
{
    *out << testing::renderSummary(rendered) << " display=" << testing::displayTokens(rendered.display);
}
void PrintTo(const TabAction& action, std::ostream* out) { *out << action.description().toStdString(); }
} // namespace korvel::VoiceCommands
