/*
 * Measures and edits short texts by user-perceived characters, taking a per-unit fast path when
 * every code unit is below U+0300 and not CR, and otherwise asking Qt's grapheme boundary finder.
 * bounds, length and slice analyse the whole text, while firstLength and lastLength run the finder
 * over at most a small window at one edge, so edge queries on long texts stay cheap. The case
 * changers rely on firstLength, and the punctuation helpers step over surrogate pairs as single
 * code points.
 */
#include "commands/command_text.h"

#include <QTextBoundaryFinder>

#include <numeric>

namespace korvel::CommandText {

namespace {

// A window wide enough for any realistic character at the edge of a text.
constexpr int edgeWindow = 32;

// Combining marks start at U+0300, and CR is excluded because CR followed by LF forms one
// character, so each simple unit stands alone.
bool simpleUnit(QChar c) { return c.unicode() < 0x300 && c != u'\r'; }

char32_t codePointAt(QStringView s, qsizetype i, int& units)
{
    const QChar c = s[i];
    // An unpaired surrogate is returned as one unit with its own value, so callers still advance
    // by at least one.
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, s[i + 1]);
    }
    units = 1;
    return c.unicode();
}

char32_t codePointBefore(QStringView s, qsizetype end, int& units)
{
    const QChar c = s[end - 1];
    if (c.isLowSurrogate() && end >= 2 && s[end - 2].isHighSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(s[end - 2], c);
    }
    units = 1;
    return c.unicode();
}

QString changeFirst(const QString& text, bool upper)
{
    const int n = firstLength(text);
    if (n == 0)
        return text;
    const QString head = text.left(n);
    const QString changed = upper ? head.toUpper() : head.toLower();
    // Returning the input unchanged when casing has no effect keeps the caller's implicitly shared
    // string rather than building a new one.
    if (changed == head)
        return text;
    return changed + text.mid(n);
}

} // namespace

bool isSimple(QStringView text)
{
    for (QChar c : text)
        if (!simpleUnit(c))
            return false;
    return true;
}

std::vector<int> bounds(const QString& text)
{
    std::vector<int> result;
    // Every offset is a boundary here: "ab" gives {0, 1, 2}.
    if (isSimple(text)) {
        result.resize(size_t(text.size()) + 1);
        std::iota(result.begin(), result.end(), 0);
        return result;
    }
    result.push_back(0);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        result.push_back(int(finder.position()));
    // Guarantees the last entry equals the text length, so the result always has characters plus
    // one entries; an empty text gives {0}.
    if (result.back() != text.size())
        result.push_back(int(text.size()));
    return result;
}

int length(const QString& text)
{
    if (isSimple(text))
        return int(text.size());
    return int(bounds(text).size()) - 1;
}

int firstLength(QStringView text)
{
    if (text.isEmpty())
        return 0;
    // Two simple leading units always have a boundary between them, so no analysis is needed.
    if (text.size() == 1 || (simpleUnit(text[0]) && simpleUnit(text[1])))
        return 1;
    qsizetype window = std::min<qsizetype>(text.size(), edgeWindow);
    // Widening by one keeps a surrogate pair from being split at the window's end.
    if (text[window - 1].isHighSurrogate() && window < text.size())
        ++window;
    const QString head = text.left(window).toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
    const qsizetype next = finder.toNextBoundary();
    // No boundary inside the window means the whole window is treated as one character.
    return next <= 0 ? int(head.size()) : int(next);
}

int lastLength(QStringView text)
{
    const qsizetype n = text.size();
    if (n == 0)
        return 0;
    if (n == 1 || (simpleUnit(text[n - 1]) && simpleUnit(text[n - 2])))
        return 1;
    qsizetype start = std::max<qsizetype>(0, n - edgeWindow);
    // Stepping back keeps the tail from starting with half of a surrogate pair.
    if (start > 0 && text[start].isLowSurrogate())
        --start;
    const QString tail = text.mid(start).toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, tail);
    finder.toEnd();
    const qsizetype previous = finder.toPreviousBoundary();
    // For a tail of "e" plus U+0301, the previous boundary is 0, so the length is 2 - 0 = 2.
    return previous < 0 ? int(tail.size()) : int(tail.size() - previous);
}

QChar lastUnit(QStringView text)
{
    return lastLength(text) == 1 ? text.back() : QChar();
}

QString slice(const QString& text, int from, int to)
{
    if (isSimple(text))
        return text.mid(from, std::max(0, to - from));
    const std::vector<int> b = bounds(text);
    const int count = int(b.size()) - 1;
    // Clamping to the character count and ordering `to` after `from` means reversed or
    // out-of-range bounds yield an empty or shortened slice: from 3 to 1 gives "".
    from = std::clamp(from, 0, count);
    to = std::clamp(to, from, count);
    return text.mid(b[size_t(from)], b[size_t(to)] - b[size_t(from)]);
}

QString withFirstUpper(const QString& text) { return changeFirst(text, true); }
QString withFirstLower(const QString& text) { return changeFirst(text, false); }

bool startsUpper(QStringView text)
{
    if (text.isEmpty())
        return false;
    int units = 0;
    return QChar::isUpper(codePointAt(text, 0, units));
}

bool endsWithPunctuation(QStringView text)
{
    int units = 0;
    return !text.isEmpty() && QChar::isPunct(codePointBefore(text, text.size(), units));
}

QStringView trimPunctuation(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    int units = 0;
    // Advancing by `units` removes both halves of a surrogate pair together.
    while (begin < end && QChar::isPunct(codePointAt(text, begin, units)))
        begin += units;
    while (end > begin && QChar::isPunct(codePointBefore(text, end, units)))
        end -= units;
    return text.mid(begin, end - begin);
}

QStringView trimChars(QStringView text, QStringView chars)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && chars.contains(text[begin]))
        ++begin;
    while (end > begin && chars.contains(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace korvel::CommandText
