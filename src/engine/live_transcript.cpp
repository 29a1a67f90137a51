#include "engine/live_transcript.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

QStringList splitWords(const QString& text)
{
    QStringList words;
    qsizetype begin = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || text.at(i).isSpace();
        if (space && begin >= 0) {
            words.append(text.mid(begin, i - begin));
            begin = -1;
        } else if (!space && begin < 0) {
            begin = i;
        }
    }
    return words;
}

qsizetype commonPrefix(const QStringList& a, const QStringList& b, qsizetype limit)
{
    qsizetype n = 0;
    while (n < limit && n < a.size() && n < b.size() && a.at(n) == b.at(n))
        ++n;
    return n;
}

struct Grapheme {
    qsizetype begin = 0;
    QString normalized;
};

std::vector<Grapheme> graphemes(const QString& text)
{
    std::vector<Grapheme> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype begin = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result.push_back({begin, text.mid(begin, end - begin).normalized(QString::NormalizationForm_C)});
        begin = end;
    }
    return result;
}

} // namespace

LiveTranscript::Edit LiveTranscript::edit(const QString& from, const QString& to)
{
    const auto old = graphemes(from);
    const auto target = graphemes(to);
    std::size_t p = 0;
    while (p < old.size() && p < target.size() && old[p].normalized == target[p].normalized)
        ++p;
    Edit result;
    result.erase = int(old.size() - p);
    result.insert = p < target.size() ? to.mid(target[p].begin) : QString();
    return result;
}

LiveTranscript::Edit LiveTranscript::update(const QString& hypothesis)
{
    const QStringList words = splitWords(hypothesis);
    const bool repeated = words == previous_;

    qsizetype stable = 0;
    if (repeated) {
        stable = words.size();
    } else {
        const qsizetype limit = std::min(previous_.size(), words.size() - 1);
        stable = limit < 1 ? 0 : commonPrefix(words, previous_, limit);
    }
    const qsizetype agreed = commonPrefix(committed_, words, std::min(stable, committed_.size()));

    Edit result;
    if (stable - agreed > 0) {
        QStringList committed = committed_.mid(0, agreed);
        for (qsizetype i = agreed; i < stable; ++i)
            committed.append(words.at(i));
        // A sentence's final period is left for the next word to decide, unless it is an ellipsis.
        if (repeated && stable == words.size()) {
            QString& last = committed.back();
            if (last.endsWith(u'.') && !last.endsWith(QStringLiteral("..")))
                last.chop(1);
        }
        QString typed = committed.join(u' ');
        if (leadingSpace_)
            typed.prepend(u' ');
        result = edit(typed_, typed);
        typed_ = typed;
        committed_ = committed;
    }

    pending_ = committed_.size() < words.size() ? words.mid(committed_.size()) : QStringList();
    previous_ = words;
    return result;
}

} // namespace korvel
