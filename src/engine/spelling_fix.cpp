/*
 * Recognises spoken spelling corrections and deletions and applies them to a text. parse() cuts
 * the request into words and matches them against lead-and-separator patterns. The words between
 * become the target; the rest becomes either spelled-out letters (through letters()) or a single
 * replacement word. apply() and remove() both locate the target with find(), which compares the
 * text's normalised words and adjacent word runs by edit distance and accepts the closest only
 * within a length-based allowance. Ranges are UTF-16 offsets built from grapheme sizes, so they
 * slice the original QString directly.
 */
#include "engine/spelling_fix.h"

#include "engine/text_scan.h"
#include "engine/vocabulary.h"

#include <QHash>

#include <array>

namespace korvel::SpellingFix {

namespace {

// Each name in an entry maps to that entry's letter by its index, so 'sea' and 'see' both give
// 'c'; lookups use lower-cased pieces, and 'w' is listed only as itself.
const QHash<QString, QChar>& letterNames() {
    static const QHash<QString, QChar> names = [] {
        const std::array<const char*, 26> table = {
            "a ay eh",     "b bee be",   "c see sea cee", "d dee",     "e ee",
            "f ef eff",    "g gee",      "h aitch age",   "i eye",     "j jay",
            "k kay okay",  "l el ell",   "m em",          "n en",      "o oh owe",
            "p pee pea",   "q cue queue", "r ar are",     "s es ess",  "t tee tea",
            "u you",       "v vee",      "w",             "x ex",      "y why wye",
            "z zee zed"};
        QHash<QString, QChar> names;
        for (int i = 0; i < 26; ++i)
            for (const QString& name : QString::fromLatin1(table[i]).split(u' '))
                names.insert(name, QChar(u'a' + i));
        return names;
    }();
    return names;
}

// lead must open the request word for word; separators are alternatives tried in order, each
// marking where the target ends and the replacement begins.
struct Pattern {
    QStringList lead;
    QList<QStringList> separators;
};

// Patterns are tried in this order and the first that returns a result wins, so each longer lead
// precedes its one-word form; the empty lead matches any request and comes last.
const QList<Pattern>& patterns() {
    static const QList<Pattern> list = {
        {{"replace", "the", "word"}, {{"with"}}},
        {{"replace"}, {{"with"}}},
        {{"change", "the", "word"}, {{"to"}}},
        {{"change"}, {{"to"}}},
        {{"fix", "the", "spelling", "of"}, {{"to"}}},
        {{"fix"}, {{"to"}}},
        {{"spell"}, {{"as"}, {"like"}}},
        {{"correct"}, {{"to"}}},
        {{}, {{"is", "spelled"}, {"should", "be", "spelled"}, {"should", "be"}}},
    };
    return list;
}

// Words that name no word of the text but the text itself: 'This should be shorter' and 'change
// it to formal' are edit instructions for the text model, not spelling requests.
bool namesNoWord(const QString& lower) {
    return lower == u"that" || lower == u"this" || lower == u"it" || lower == u"everything" ||
           lower == u"all";
}

// A lead that says "the word" or "the spelling of" names a word even when it is 'this'.
bool leadNamesAWord(const QStringList& lead) {
    return lead.contains(QStringLiteral("word")) || lead.contains(QStringLiteral("spelling"));
}

bool isCapitalMarker(const QString& piece) {
    return piece == u"capital" || piece == u"uppercase" || piece == u"upper" || piece == u"cap";
}

// Compares whole words exactly, so callers pass lower-cased words; an empty part matches at any
// position up to the end of the list.
bool startsWith(const QStringList& words, qsizetype at, const QStringList& part) {
    if (at + part.size() > words.size())
        return false;
    for (qsizetype j = 0; j < part.size(); ++j)
        if (words[at + j] != part[j])
            return false;
    return true;
}

// Cuts at the given separators (empty pieces dropped) and trims each piece of the given
// characters at both ends (pieces that become empty dropped).
QStringList cut(const QString& text, const QString& separators, const QString& trimmed) {
    QStringList words;
    qsizetype start = 0;
    auto take = [&](qsizetype end) {
        qsizetype b = start;
        qsizetype e = end;
        while (b < e && trimmed.contains(text[b]))
            ++b;
        while (e > b && trimmed.contains(text[e - 1]))
            --e;
        if (e > b)
            words.append(text.sliced(b, e - b));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (separators.contains(text[i])) {
            take(i);
            start = i + 1;
        }
    }
    take(text.size());
    return words;
}

const QString quotesAndStops = QStringLiteral(".?!\"\u201C\u201D");

bool isWordCharacter(QStringView grapheme) {
    return TextScan::isWordCharacter(TextScan::codePointAt(grapheme, 0));
}

struct TextWord {
    Range range;
    QString normalised;
};

// The text's maximal runs of letters and apostrophes.
QList<TextWord> textWords(const QString& text) {
    QList<TextWord> words;
    qsizetype position = 0;
    qsizetype start = -1;
    const QList<QStringView> characters = TextScan::graphemes(text);
    for (QStringView g : characters) {
        if (isWordCharacter(g)) {
            if (start < 0)
                start = position;
        } else if (start >= 0) {
            words.append(TextWord{Range{start, position}, {}});
            start = -1;
        }
        position += g.size();
    }
    if (start >= 0)
        words.append(TextWord{Range{start, position}, {}});
    for (TextWord& w : words)
        w.normalised = normalize(text.sliced(w.range.start, w.range.end - w.range.start));
    return words;
}

// A line or paragraph break ends adjacency, so a two-word target is never matched across lines;
// touching ranges (from equal to to) also count as not adjacent.
bool onlyBlanksBetween(const QString& text, qsizetype from, qsizetype to) {
    if (from >= to)
        return false;
    for (qsizetype i = from; i < to; ++i)
        if (!text[i].isSpace() || text[i] == u'\n' || text[i] == u'\r' || text[i] == u'\u2029' ||
            text[i] == u'\u2028')
            return false;
    return true;
}

} // namespace

// Trace: 'replace the word colour with color' matches the three-word lead and finds 'with' at
// index 4, giving target colour and rest color; color is no letter name, so letters() fails and
// the single rest word gives Request{colour, color, not spelled out}.
std::optional<Request> parse(const QString& request) {
    const QStringList said = cut(request, QStringLiteral(" ,"), quotesAndStops);
    QStringList lower;
    for (const QString& w : said)
        lower.append(w.toLower());

    for (const Pattern& pattern : patterns()) {
        if (!startsWith(lower, 0, pattern.lead))
            continue;
        const qsizetype leadCount = pattern.lead.size();
        for (const QStringList& separator : pattern.separators) {
            qsizetype k = -1;
            // Searching from one past the lead guarantees at least one target word before the
            // separator.
            for (qsizetype at = leadCount + 1; at + separator.size() <= lower.size(); ++at) {
                if (startsWith(lower, at, separator)) {
                    k = at;
                    break;
                }
            }
            if (k < 0)
                continue;
            const QStringList target = said.mid(leadCount, k - leadCount);
            // A target longer than two words moves on to the next separator and then the next
            // pattern instead of failing the request.
            if (target.size() > 2)
                continue;
            // 'change it to formal' ends the parse at once: no later pattern is tried.
            if (target.size() == 1 && !leadNamesAWord(pattern.lead) && namesNoWord(target.first().toLower()))
                return std::nullopt;
            const QStringList rest = said.mid(k + separator.size());
            if (rest.isEmpty())
                continue;
            // Spelled-out letters take precedence; a rest of several words that do not spell
            // letters tries the next separator.
            if (const auto spelled = letters(rest))
                return Request{target.join(u' '), *spelled, true};
            if (rest.size() == 1)
                return Request{target.join(u' '), rest.first(), false};
        }
    }
    return std::nullopt;
}

// Trace: 'capital bee ee' gives 'Be'; 'double el' writes the letter twice, and only the first copy
// takes a pending capital. Hyphenated words split into pieces, so 'c-o-l' reads as three. A
// trailing 'double' fails, a trailing capital marker is ignored, and a piece that is neither a
// letter name nor a single letter fails the whole list.
std::optional<QString> letters(const QStringList& words) {
    QStringList pieces;
    for (const QString& word : words)
        pieces += word.split(u'-', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;

    QString written;
    qsizetype writtenCharacters = 0;
    bool capital = false;
    bool doubled = false;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString piece = pieces[i].toLower();
        if (isCapitalMarker(piece)) {
            capital = true;
            continue;
        }
        if (piece == u"double") {
            if (i == pieces.size() - 1)
                return std::nullopt;
            doubled = true;
            continue;
        }
        QString letter;
        if (const auto it = letterNames().constFind(piece); it != letterNames().cend()) {
            letter = *it;
        } else {
            const QList<QStringView> characters = TextScan::graphemes(piece);
            if (characters.size() != 1 ||
                !TextScan::isLetter(TextScan::codePointAt(characters.first(), 0)))
                return std::nullopt;
            letter = piece;
        }
        written += capital ? letter.toUpper() : letter;
        ++writtenCharacters;
        if (doubled) {
            written += letter;
            ++writtenCharacters;
        }
        capital = false;
        doubled = false;
    }
    // Fewer than two letters is no spelling, so a lone 'you' or 'b' is left to the single-word
    // reading.
    if (writtenCharacters < 2)
        return std::nullopt;
    return written;
}

std::optional<Range> find(const QString& word, const QString& text) {
    // A target of several words is also looked for as that many consecutive words of the text,
    // so that 'New York' is matched by both of its words together.
    QStringList parts;
    for (const QString& part : word.split(QChar(u' '), Qt::SkipEmptyParts)) {
        const QString n = normalize(part);
        if (!n.isEmpty())
            parts.append(n);
    }
    // The target's parts are joined without spaces, so 'web site' is compared as 'website'.
    const QString target = parts.join(QString());
    if (target.isEmpty() || text.isEmpty())
        return std::nullopt;
    const qsizetype span = parts.size();

    // A target of two words is compared with single words as well as with pairs, so that 'web
    // site' finds 'website' whole instead of eating the word before it. Of equally close
    // candidates the last wins; at the same end the single word.
    const QList<TextWord> words = textWords(text);
    // For a one-word target only single words are tried; otherwise each end index first tries the
    // full run of span words, then the single word.
    const QList<qsizetype> sizes = span == 1 ? QList<qsizetype>{1} : QList<qsizetype>{span, 1};
    std::optional<Range> best;
    int bestDistance = 0;
    for (qsizetype i = 0; i < words.size(); ++i) {
        for (const qsizetype n : sizes) {
            const qsizetype first = i + 1 - n;
            if (first < 0)
                continue;
            QString candidate = words[first].normalised;
            bool adjacent = true;
            for (qsizetype j = first + 1; j <= i && adjacent; ++j) {
                adjacent = onlyBlanksBetween(text, words[j - 1].range.end, words[j].range.start);
                candidate += words[j].normalised;
            }
            if (!adjacent)
                continue;
            const int d = Vocabulary::editDistance(candidate, target);
            // Using <= lets later candidates replace earlier ties, which produces the last-wins
            // and single-word-wins order.
            if (!best || d <= bestDistance) {
                best = Range{words[first].range.start, words[i].range.end};
                bestDistance = d;
            }
        }
    }
    if (!best)
        return std::nullopt;
    const qsizetype n = TextScan::graphemes(target).size();
    // The allowance grows with the target's grapheme count: 'colour' (6) allows 3 edits, 'cat' (3)
    // allows 1, and a one-letter target allows 1.
    const qsizetype allowed = n >= 6 ? 3 : n >= 2 ? n / 2 : 1;
    if (bestDistance > allowed)
        return std::nullopt;
    return best;
}

std::optional<Applied> apply(const Request& request, const QString& text) {
    const auto range = find(request.target, text);
    if (!range)
        return std::nullopt;
    const QString old = text.sliced(range->start, range->end - range->start);
    QString replacement = request.replacement;
    const bool hasUpper = std::any_of(replacement.begin(), replacement.end(),
                                      [](QChar c) { return c.isUpper(); });
    // Only a spelled-out replacement without capitals inherits the old word's leading capital:
    // 'Colour' with spelled 'color' becomes 'Color'; a replacement said as a word is written as
    // said.
    if (request.spelledOut && !hasUpper && !old.isEmpty() &&
        QChar::isUpper(TextScan::codePointAt(old, 0)) && !replacement.isEmpty()) {
        qsizetype units = 1;
        // The first code point's UTF-16 length is taken so that a surrogate pair is upper-cased
        // whole.
        TextScan::codePointAt(replacement, 0, &units);
        replacement = replacement.first(units).toUpper() + replacement.sliced(units);
    }
    QString result = text;
    result.replace(range->start, range->end - range->start, replacement);
    return Applied{result, old, replacement};
}

// Trace: 'Delete the word um.' is lower-cased and cut to delete, the, word, um; the verb and 'the
// word' are dropped, leaving um. Exactly one word must remain, and 'this' or 'it' yield nothing
// even after 'the word'.
std::optional<QString> removal(const QString& request) {
    QStringList words = cut(request.toLower(), QStringLiteral(" "),
                            QStringLiteral(".?!,\"\u201C\u201D"));
    if (words.isEmpty())
        return std::nullopt;
    const QString& verb = words.first();
    if (verb != u"delete" && verb != u"remove" && verb != u"erase")
        return std::nullopt;
    words.removeFirst();
    if (words.size() >= 2 && words[0] == u"the" && words[1] == u"word")
        words.remove(0, 2);
    if (words.size() != 1)
        return std::nullopt;
    const QString& w = words.first();
    if (namesNoWord(w))
        return std::nullopt;
    return w;
}

// Takes the space before the word when there is one, else the space after: removing b from 'a b c'
// gives 'a c', and from 'b c' gives 'c'.
std::optional<Removed> remove(const QString& word, const QString& text) {
    const auto range = find(word, text);
    if (!range)
        return std::nullopt;
    const QString removed = text.sliced(range->start, range->end - range->start);
    qsizetype start = range->start;
    qsizetype end = range->end;
    if (start > 0 && text[start - 1] == u' ')
        --start;
    else if (end < text.size() && text[end] == u' ')
        ++end;
    QString result = text;
    result.remove(start, end - start);
    return Removed{result, removed};
}

// A grapheme is kept when its first code point is a letter or number, so combining marks stay with
// their letter while apostrophes and hyphens go: 'Don't' becomes 'dont'.
QString normalize(const QString& text) {
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    for (QStringView g : TextScan::graphemes(lower)) {
        const char32_t c = TextScan::codePointAt(g, 0);
        if (QChar::isLetterOrNumber(c))
            out += g;
    }
    return out;
}

} // namespace korvel::SpellingFix
