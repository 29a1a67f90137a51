#pragma once

#include <QChar>
#include <QList>
#include <QStringView>
#include <QTextBoundaryFinder>

// Code-point-wise scanning helpers shared by the text passes (number formatting, vocabulary,
// spelling fixes), so that characters outside the Basic Multilingual Plane are classified as
// one character rather than two surrogate halves.
namespace korvel::TextScan {

// The code point that starts at i, and how many UTF-16 units it takes.
inline char32_t codePointAt(QStringView s, qsizetype i, qsizetype* units = nullptr) {
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        if (units)
            *units = 2;
        return QChar::surrogateToUcs4(c, s[i + 1]);
    }
    if (units)
        *units = 1;
    return c.unicode();
}

// The code point that ends just before `end`, and how many UTF-16 units it takes.
inline char32_t codePointBefore(QStringView s, qsizetype end, qsizetype* units = nullptr) {
    const QChar c = s[end - 1];
    if (c.isLowSurrogate() && end >= 2 && s[end - 2].isHighSurrogate()) {
        if (units)
            *units = 2;
        return QChar::surrogateToUcs4(s[end - 2], c);
    }
    if (units)
        *units = 1;
    return c.unicode();
}

// UTF-16 length of the longest prefix whose code points all satisfy pred.
template <class Pred>
qsizetype prefixLength(QStringView s, Pred pred) {
    qsizetype i = 0;
    while (i < s.size()) {
        qsizetype n = 1;
        if (!pred(codePointAt(s, i, &n)))
            break;
        i += n;
    }
    return i;
}

// UTF-16 length of the longest suffix whose code points all satisfy pred.
template <class Pred>
qsizetype suffixLength(QStringView s, Pred pred) {
    qsizetype end = s.size();
    while (end > 0) {
        qsizetype n = 1;
        if (!pred(codePointBefore(s, end, &n)))
            break;
        end -= n;
    }
    return s.size() - end;
}

// s without the longest prefix and suffix that satisfy pred.
template <class Pred>
QStringView trimmed(QStringView s, Pred pred) {
    const qsizetype front = prefixLength(s, pred);
    if (front == s.size())
        return s.sliced(s.size());
    const qsizetype back = suffixLength(s, pred);
    return s.sliced(front, s.size() - front - back);
}

// Whether every code point satisfies pred (true for an empty view).
template <class Pred>
bool allOf(QStringView s, Pred pred) {
    return prefixLength(s, pred) == s.size();
}

// The user-perceived characters (grapheme clusters) of s, as views into it.
inline QList<QStringView> graphemes(QStringView s) {
    QList<QStringView> out;
    bool simple = true;
    for (QChar c : s)
        if (c.unicode() >= 0x80 || c == u'\r') {
            simple = false;
            break;
        }
    if (simple) {
        out.reserve(s.size());
        for (qsizetype i = 0; i < s.size(); ++i)
            out.append(s.sliced(i, 1));
        return out;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s.data(), s.size());
    qsizetype start = 0;
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        out.append(s.sliced(start, next - start));
        start = next;
    }
    return out;
}

inline bool isPunct(char32_t c) { return QChar::isPunct(c); }
inline bool isLetter(char32_t c) { return QChar::isLetter(c); }

// The typewriter and the typographic apostrophe: either belongs to the word it stands in
// ("don't", "don’t"), so words are cut the same way whichever the speech model or a field wrote.
inline bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
// Punctuation that stands around words: every punctuation character but the apostrophes.
inline bool isPunctOutsideWords(char32_t c) { return isPunct(c) && !isApostrophe(c); }
// Letters and apostrophes make up a word.
inline bool isWordCharacter(char32_t c) { return isLetter(c) || isApostrophe(c); }

} // namespace korvel::TextScan
