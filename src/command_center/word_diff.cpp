#include "command_center/word_diff.h"

#include "engine/live_window.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

// Lower-cased, trimmed of punctuation at both ends, composed: canonically equal words compare
// equal, and a word of punctuation alone becomes the empty key.
QString key(const QString& word) { return LiveWindow::normalized(word).normalized(QString::NormalizationForm_C); }

QStringList keys(const QStringList& words)
{
    QStringList result;
    result.reserve(words.size());
    for (const QString& word : words)
        result.push_back(key(word));
    return result;
}

} // namespace

QList<DiffItem> diffWords(const QString& base, const QString& other)
{
    // Spaces alone separate words: a line break stays inside its word.
    const QStringList a = keys(base.split(u' ', Qt::SkipEmptyParts));
    const QStringList words = other.split(u' ', Qt::SkipEmptyParts);
    const QStringList b = keys(words);
    const qsizetype n = a.size();
    const qsizetype m = b.size();

    // common[i][j]: the longest common sequence of a from i on and b from j on.
    std::vector<std::vector<int>> common(std::size_t(n + 1), std::vector<int>(std::size_t(m + 1), 0));
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = m - 1; j >= 0; --j) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }

    QList<DiffItem> result;
    result.reserve(m);
    qsizetype i = 0;
    for (qsizetype j = 0; j < m;) {
        if (i < n && a[i] == b[j]) {
            result.push_back({words[j], false});
            ++i;
            ++j;
        } else if (i < n && common[i + 1][j] >= common[i][j + 1]) {
            ++i;
        } else {
            result.push_back({words[j], true});
            ++j;
        }
    }
    return result;
}

} // namespace korvel
