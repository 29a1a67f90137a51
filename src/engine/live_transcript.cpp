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

namespace {

// The edit from `from` to the text `head` followed by `tail`, when `from` and `head` are known
// to agree on their first `same` units. Only what follows a place where both texts break
// between characters is compared: the start of a word after a space or line break, opening
// with a printable ASCII character (which no mark or joiner can attach to the separator), at
// or before `same`.
LiveTranscript::Edit editAfter(QStringView from, QStringView head, QStringView tail, qsizetype same)
{
    const qsizetype toSize = head.size() + tail.size();
    auto to = [&](qsizetype at) { return at < head.size() ? head[at] : tail[at - head.size()]; };
    auto opens = [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; };
    same = std::min({same, from.size(), head.size()});
    while (same > 0) {
        const QChar before = to(same - 1);
        if ((before == u' ' || before == u'\n') && (same == from.size() || opens(from[same])) &&
            (same == toSize || opens(to(same))))
            break;
        --same;
    }
    QString target = head.sliced(same).toString();
    target.append(tail);
    const auto old = graphemes(from.sliced(same).toString());
    const auto next = graphemes(target);
    std::size_t p = 0;
    while (p < old.size() && p < next.size() && old[p].normalized == next[p].normalized)
        ++p;
    LiveTranscript::Edit result;
    result.erase = int(old.size() - p);
    result.insert = p < next.size() ? target.mid(next[p].begin) : QString();
    return result;
}

} // namespace

LiveTranscript::Edit LiveTranscript::edit(const QString& from, const QString& to) { return edit(from, to, 0); }

LiveTranscript::Edit LiveTranscript::edit(const QString& from, const QString& to, qsizetype same)
{
    return editAfter(from, to, {}, same);
}

LiveTranscript::Edit LiveTranscript::update(const QString& hypothesis) { return updateWords(splitWords(hypothesis)); }

LiveTranscript::Edit LiveTranscript::update(const QStringList& hypothesis)
{
    // Words as the recogniser gives them are taken as they are, which spares a long dictation's
    // pass the splitting of its whole text; anything the split would change goes through it.
    for (const QString& word : hypothesis) {
        if (word.isEmpty() || std::any_of(word.begin(), word.end(), [](QChar c) { return c.isSpace(); }))
            return update(hypothesis.join(u' '));
    }
    return updateWords(hypothesis);
}

LiveTranscript::Edit LiveTranscript::updateWords(const QStringList& words)
{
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
        // In place: the words before `agreed` stay as they are, so a long dictation's update
        // costs what changed.
        const qsizetype keptLength = typedLength(agreed);
        committed_.resize(agreed);
        for (qsizetype i = agreed; i < stable; ++i)
            committed_.append(words.at(i));
        // A sentence's final period is left for the next word to decide, unless it is an ellipsis.
        if (repeated && stable == words.size()) {
            QString& last = committed_.back();
            if (last.endsWith(u'.') && !last.endsWith(QStringLiteral("..")))
                last.chop(1);
        }
        hashes_.update(committed_, agreed);
        // The typed text keeps its first `keptLength` units; what follows is built anew.
        QString tail;
        for (qsizetype i = agreed; i < committed_.size(); ++i) {
            if (i > 0 || leadingSpace_)
                tail += u' ';
            tail += committed_.at(i);
        }
        result = editAfter(typed_, QStringView(typed_).first(keptLength), tail, keptLength);
        typed_.truncate(keptLength);
        typed_.append(tail);
        wordEnds_.resize(size_t(agreed));
        qsizetype end = keptLength;
        for (qsizetype i = agreed; i < committed_.size(); ++i) {
            end += (i > 0 || leadingSpace_ ? 1 : 0) + committed_.at(i).size();
            wordEnds_.push_back(end);
        }
    }

    pending_ = committed_.size() < words.size() ? words.mid(committed_.size()) : QStringList();
    previous_ = words;
    return result;
}

qsizetype LiveTranscript::typedLength(qsizetype words) const
{
    return words == 0 ? 0 : wordEnds_[size_t(words - 1)];
}

} // namespace korvel
