#include "commands/browser_control.h"

#include "commands/command_text.h"

#include <QSet>

namespace korvel::BrowserControl {

namespace {

// Lower-cased runs of letters and numbers.
QStringList words(const QString& text)
{
    QStringList result;
    QString current;
    for (char32_t cp : text.toLower().toUcs4()) {
        if (QChar::isLetterOrNumber(cp)) {
            current += QString::fromUcs4(&cp, 1);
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
