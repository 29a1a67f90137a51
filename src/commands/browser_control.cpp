#include "commands/browser_control.h"

#include "commands/command_text.h"

#include <QSet>

namespace korvel::BrowserControl {

namespace {

// Lower-cased, composed runs of characters that are letters or numbers; a character with a
// combining mark counts by its base.
QStringList words(const QString& text)
{
    const QString lower = text.toLower().normalized(QString::NormalizationForm_C);
    const std::vector<int> bounds = CommandText::bounds(lower);
    QStringList result;
    QString current;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const QStringView character = QStringView(lower).mid(bounds[k], bounds[k + 1] - bounds[k]);
        const char32_t first = character[0].isHighSurrogate() && character.size() > 1
                                   ? QChar::surrogateToUcs4(character[0], character[1])
                                   : character[0].unicode();
        if (QChar::isLetterOrNumber(first)) {
            current += character;
        } else if (!current.isEmpty()) {
            result.push_back(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        result.push_back(current);
    return result;
}

} // namespace

std::optional<int> bestMatch(const QString& query, const QStringList& candidates)
{
    const QStringList q = words(query);
    if (q.isEmpty())
        return std::nullopt;
    std::optional<int> best;
    int bestScore = 0;
    int bestLength = 0;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QStringList own = words(candidates[i]);
        const QSet<QString> set(own.begin(), own.end());
        const QString joined = own.join(QString());
        int score = 0;
        for (const QString& word : q)
            if (set.contains(word) || joined.contains(word))
                ++score;
        if (score < 1 || 2 * score < q.size())
            continue;
        const int length = CommandText::length(candidates[i]);
        if (!best || score > bestScore || (score == bestScore && length < bestLength)) {
            best = int(i);
            bestScore = score;
            bestLength = length;
        }
    }
    return best;
}

} // namespace korvel::BrowserControl

namespace korvel::BrowserControl {

QString perform(const VoiceCommands::TabAction&) { return {}; }
std::optional<ChromeProfile> findProfile(const QString&) { return std::nullopt; }
QList<ChromeProfile> chromeProfiles() { return {}; }
void setPlatform(const Platform&) {}

} // namespace korvel::BrowserControl
