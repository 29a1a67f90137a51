/*
 * Rewrites spoken numbers in a text as digits in one left-to-right pass. The text is cut into word
 * and separator tokens and each word is normalised. parseRun then collects the longest stretch of
 * number words from the current word, and render turns that stretch into digits, trying decimal,
 * clock time, digit string, paired year and summed cardinal in that order. apply decides whether
 * to take each run, carries punctuation and percent or dollar words along with it, and rebuilds
 * the text from untouched tokens and replacements. The word tables are built once and only read
 * after that.
 */
#include "engine/number_formatting.h"

#include "engine/text_scan.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <algorithm>
#include <optional>

namespace korvel::NumberFormatting {

namespace {

// Word tables: the values of spoken units (with "oh" as 0), tens and scales, and the words that
// let a lone "one" become "1" when they stand before it (labels) or after it (unitWords).
struct Tables {
    QHash<QString, qint64> units;
    QHash<QString, qint64> tens;
    QHash<QString, qint64> scales;
    QSet<QString> labels;
    QSet<QString> unitWords;
};

const Tables& tables() {
    // Built on the first call; a function-local static is initialised exactly once even when
    // threads race, and is only read afterwards.
    static const Tables t = [] {
        Tables t;
        const char* unitNames[] = {"zero",    "one",     "two",       "three",    "four",
                                   "five",    "six",     "seven",     "eight",    "nine",
                                   "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                   "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
        for (int i = 0; i < 20; ++i)
            t.units.insert(QString::fromLatin1(unitNames[i]), i);
        t.units.insert(QStringLiteral("oh"), 0);
        const char* tenNames[] = {"twenty", "thirty",  "forty",  "fifty",
                                  "sixty",  "seventy", "eighty", "ninety"};
        for (int i = 0; i < 8; ++i)
            t.tens.insert(QString::fromLatin1(tenNames[i]), 20 + 10 * i);
        t.scales = {{QStringLiteral("hundred"), 100},
                    {QStringLiteral("thousand"), 1000},
                    {QStringLiteral("million"), 1000000},
                    {QStringLiteral("billion"), 1000000000}};
        for (const char* w : {"version", "step", "number", "page", "chapter", "option", "room",
                              "level", "season", "episode", "part", "phase", "round", "gate",
                              "floor", "line", "item", "slide", "table"})
            t.labels.insert(QString::fromLatin1(w));
        for (const char* w : {"second", "minute", "minutes", "hour",     "hours",      "day",
                              "days",   "week",   "weeks",   "month",    "months",     "year",
                              "years",  "percent", "dollar", "dollars",  "cent",       "cents",
                              "mile",   "miles",  "kilometer", "kilometers", "meter",  "meters",
                              "pound",  "pounds", "kilo",    "kilos",    "gram",       "grams",
                              "inch",   "inches", "foot",    "feet",     "point",      "pm",
                              "am",     "o'clock"})
            t.unitWords.insert(QString::fromLatin1(w));
        return t;
    }();
    return t;
}

const QString oh = QStringLiteral("oh");
const QString point = QStringLiteral("point");
const QString andWord = QStringLiteral("and");
const QString hundred = QStringLiteral("hundred");

bool isPercentWord(const QString& w) { return w == u"percent" || w == u"percents"; }
bool isDollarWord(const QString& w) { return w == u"dollar" || w == u"dollars" || w == u"bucks"; }

bool isSeparator(QStringView token) { return token == u" " || token == u"\n"; }

// Tokens: maximal stretches without space or line feed, and single spaces and line feeds.
QList<QStringView> tokenize(QStringView text) {
    QList<QStringView> tokens;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u' ' || text[i] == u'\n') {
            if (i > start)
                tokens.append(text.sliced(start, i - start));
            // Each space or line feed is a token of its own, so two spaces give two tokens and the
            // rebuilt text keeps both.
            tokens.append(text.sliced(i, 1));
            start = i + 1;
        }
    }
    if (start < text.size())
        tokens.append(text.sliced(start));
    return tokens;
}

// Lower-cases the word and strips punctuation at both ends but keeps hyphens there, so
// "Twenty-five," becomes "twenty-five" and "five-" still yields a number piece.
QString normalise(QStringView word) {
    const QString lower = word.toString().toLower();
    return TextScan::trimmed(lower, [](char32_t c) {
               return TextScan::isPunctOutsideWords(c) && c != U'-';
           }).toString();
}

// The hyphen pieces of a number word, or nothing when the word is not one.
std::optional<QStringList> numberPieces(const QString& normalised) {
    // SkipEmptyParts drops the empty pieces left by leading, trailing or doubled hyphens; an empty
    // word yields no pieces and so is no number.
    const QStringList pieces = normalised.split(u'-', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    const Tables& t = tables();
    for (const QString& p : pieces)
        if (!t.units.contains(p) && !t.tens.contains(p) && !t.scales.contains(p))
            return std::nullopt;
    return pieces;
}

// units, else tens; -1 for anything else.
qint64 wordValue(const QString& w) {
    const Tables& t = tables();
    if (auto it = t.units.constFind(w); it != t.units.cend())
        return *it;
    if (auto it = t.tens.constFind(w); it != t.tens.cend())
        return *it;
    return -1;
}

std::optional<qint64> unitValue(const QString& w) {
    const Tables& t = tables();
    if (auto it = t.units.constFind(w); it != t.units.cend())
        return *it;
    return std::nullopt;
}

std::optional<qint64> tensValue(const QString& w) {
    const Tables& t = tables();
    if (auto it = t.tens.constFind(w); it != t.tens.cend())
        return *it;
    return std::nullopt;
}

// Whether a line feed stands between word p - 1 and word p.
bool lineBreakBefore(const QList<qsizetype>& positions, int p, const QList<QStringView>& tokens) {
    // Looks only at the separator tokens strictly between the two words; p must be at least 1.
    for (qsizetype k = positions[p - 1] + 1; k < positions[p]; ++k)
        if (tokens[k] == u"\n")
            return true;
    return false;
}

bool endsInRunBreakingPunctuation(QStringView token) {
    if (token.isEmpty())
        return false;
    // Only the last code point counts, and a trailing hyphen does not end a run.
    const char32_t last = TextScan::codePointBefore(token, token.size());
    return TextScan::isPunct(last) && last != U'-';
}

std::optional<qint64> readSmallInteger(const QString& text) {
    // Eighteen digits always fit in a qint64, so toLongLong cannot overflow here; signs, points
    // and colons make the check fail, which tells plain integers apart from decimals and clock
    // times.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    return text.toLongLong();
}

// Pads to two digits with zeros, so 5 gives "05"; used for minutes and for the second half of
// paired years.
QString twoDigits(qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// The digits of a run's collected words; nothing when the sum leaves 64-bit range.
std::optional<QString> render(const QStringList& words) {
    const Tables& t = tables();

    // Decimal. A scale word after the fraction multiplies it ('two point five million' is
    // 2500000), so the value said is kept; a tens word there gives both its digits.
    if (const qsizetype k = words.indexOf(point); k >= 0) {
        const std::optional<QString> integer = render(words.mid(0, k));
        if (!integer)
            return std::nullopt;
        QString fraction;
        int zeros = 0;
        for (qsizetype i = k + 1; i < words.size(); ++i) {
            if (const auto v = unitValue(words[i])) {
                fraction += QString::number(*v);
            } else if (const auto tensPart = tensValue(words[i])) {
                // A tens word followed by 1..9 becomes one two-digit group, so "point twenty five"
                // gives "25"; a tens word alone keeps its zero, so "point twenty" gives "20".
                const auto unitPart = i + 1 < words.size() ? unitValue(words[i + 1]) : std::nullopt;
                if (unitPart && *unitPart >= 1 && *unitPart <= 9) {
                    fraction += QString::number(*tensPart + *unitPart);
                    ++i;
                } else {
                    fraction += QString::number(*tensPart);
                }
            } else if (auto it = t.scales.constFind(words[i]); it != t.scales.cend()) {
                // Each scale adds its count of zeros: hundred 2, thousand 3, million 6, billion 9.
                zeros += int(QString::number(*it).size() - 1);
            }
        }
        if (fraction.isEmpty())
            return integer;
        // Without a scale word, or when the integer part is not plain digits, the decimal is
        // written as said: "three point one four" gives "3.14".
        if (zeros == 0 || !readSmallInteger(*integer))
            return *integer + u'.' + fraction;
        // For "one point two five six thousand": integer "1", fraction "256", zeros 3, so the
        // digits are "1256" with no padding needed.
        QString digits = *integer + fraction.left(zeros);
        digits += QString(std::max<qsizetype>(0, zeros - fraction.size()), u'0');
        // A zero integer part leaves a leading zero: "zero point five million" gives "0500000",
        // which is trimmed to "500000".
        while (digits.size() > 1 && digits.front() == u'0')
            digits.remove(0, 1);
        // Fraction digits beyond the scale's zeros stay after a point: "one point two five six
        // hundred" gives "125.6".
        if (fraction.size() > zeros)
            digits += u'.' + fraction.sliced(zeros);
        return digits;
    }

    // Clock time.
    if (words.size() == 2 || words.size() == 3) {
        const auto h = unitValue(words[0]);
        if (h && *h >= 1 && *h <= 12) {
            std::optional<qint64> m;
            if (words.size() == 3) {
                const auto tensPart = tensValue(words[1]);
                const auto unitPart = unitValue(words[2]);
                if (tensPart && unitPart && *unitPart >= 1 && *unitPart <= 9)
                    m = *tensPart + *unitPart;
                else if (words[1] == oh && unitPart && *unitPart >= 1 && *unitPart <= 9)
                    m = *unitPart;
            } else {
                auto v = unitValue(words[1]);
                if (!v)
                    v = tensValue(words[1]);
                // With two words the minute must be 10 or more, so "three five" is no clock time
                // and falls through to the sum, giving 8.
                if (v && *v >= 10)
                    m = v;
            }
            if (m && *m <= 59)
                return QString::number(*h) + u':' + twoDigits(*m);
        }
    }

    // Digit string.
    if (words.size() >= 3) {
        QString digits;
        bool all = true;
        for (const QString& w : words) {
            const auto v = unitValue(w);
            if (!v || *v >= 10) {
                all = false;
                break;
            }
            digits += QString::number(*v);
        }
        if (all)
            return digits;
    }

    // Pairs (years and the like).
    if (words.size() >= 2) {
        const qint64 v = wordValue(words[0]);
        const bool secondOk = wordValue(words[1]) >= 10 || words[1] == oh;
        const bool plain = std::none_of(words.begin(), words.end(), [&](const QString& w) {
            return t.scales.contains(w) || w == andWord;
        });
        // For example, "nineteen eighty four" renders "eighty four" as 84 and gives "1984", and
        // "nineteen oh five" gives "1905".
        if (v >= 10 && secondOk && plain) {
            if (const auto rest = render(words.mid(1))) {
                // The second half must come out as a plain number below 100; otherwise the words
                // fall through to the sum.
                if (const auto r = readSmallInteger(*rest); r && *r < 100)
                    return QString::number(v) + twoDigits(*r);
            }
        }
    }

    // Sum.
    qint64 total = 0;
    // group holds the value since the last thousand-type scale, and total holds what earlier
    // scales closed. "two thousand three hundred and five" gives total 2000, then group 3, 300 and
    // 305, and finally 2305.
    qint64 group = 0;
    for (const QString& w : words) {
        if (w == andWord)
            continue;
        if (const auto v = wordValue(w); v >= 0) {
            if (__builtin_add_overflow(group, v, &group))
                return std::nullopt;
        } else if (w == hundred) {
            // A bare "hundred" counts as one hundred, because a group of 0 is taken as 1; the
            // scale branch below does the same.
            if (__builtin_mul_overflow(std::max<qint64>(group, 1), qint64(100), &group))
                return std::nullopt;
        } else if (auto it = t.scales.constFind(w); it != t.scales.cend()) {
            qint64 product = 0;
            if (__builtin_mul_overflow(std::max<qint64>(group, 1), *it, &product) ||
                __builtin_add_overflow(total, product, &total))
                return std::nullopt;
            group = 0;
        }
    }
    qint64 result = 0;
    if (__builtin_add_overflow(total, group, &result))
        return std::nullopt;
    return QString::number(result);
}

// count is the number of text words the run covers, which can be fewer than the collected pieces,
// since a hyphenated word splits into several.
struct Run {
    int count = 0;
    std::optional<QString> text; // nothing when the run's value overflows
};

// The grammar of one spoken number starting at word `from`.
Run parseRun(const QList<qsizetype>& positions, int from, const QList<QStringView>& tokens,
             const QStringList& normalised) {
    const Tables& t = tables();
    const int wordCount = int(positions.size());
    QStringList collected;
    int count = 0;
    bool decimal = false;
    for (int p = from; p < wordCount; ++p) {
        // A line or paragraph break ends a spoken number.
        if (p > from && lineBreakBefore(positions, p, tokens))
            break;
        const QString& w = normalised[p];
        // The next word counts only when no break stands before it.
        const QString next = p + 1 < wordCount && !lineBreakBefore(positions, p + 1, tokens)
                                 ? normalised[p + 1]
                                 : QString();
        // "oh" is taken only inside a number: after a single value word of 1 or more, or after two
        // or more words ending in a value of 10 or above, and before a digit 1..9, as in "nineteen
        // oh five". Otherwise it ends the run.
        if (w == oh) {
            const bool afterValue =
                (collected.size() == 1 && wordValue(collected[0]) >= 1) ||
                (collected.size() >= 2 && wordValue(collected.last()) >= 10);
            const auto nextUnit = unitValue(next);
            if (!(afterValue && next != oh && nextUnit && *nextUnit >= 1 && *nextUnit <= 9))
                break;
            collected.append(oh);
        } else if (const auto pieces = numberPieces(w)) {
            // After a decimal's scale word ('point five million') only further scale words
            // belong to it; another number starts a run of its own.
            const bool allScales = std::all_of(pieces->begin(), pieces->end(),
                                               [&](const QString& piece) { return t.scales.contains(piece); });
            if (decimal && t.scales.contains(collected.last()) && !allScales)
                break;
            collected.append(*pieces);
        } else if (w == point) {
            // A point needs a number before it and a unit or tens word after it.
            if (collected.isEmpty() || !(t.units.contains(next) || t.tens.contains(next)))
                break;
            collected.append(point);
            decimal = true;
        } else if (w == andWord) {
            // "and" joins only after a scale word and before a unit or tens word, as in "two
            // hundred and five", and never inside a decimal.
            if (decimal || collected.isEmpty() || !t.scales.contains(collected.last()) ||
                !(t.units.contains(next) || t.tens.contains(next)))
                break;
            collected.append(andWord);
        } else {
            break;
        }
        ++count;
        // Punctuation ends the run after the word that carries it, so "five, six" stays two
        // numbers.
        if (endsInRunBreakingPunctuation(tokens[positions[p]]))
            break;
    }
    // A start on a non-number word gives count 0, which apply answers by moving on one word.
    if (collected.isEmpty() || collected.first() == oh || collected.first() == point ||
        collected.first() == andWord)
        return {};
    return {count, render(collected)};
}

bool allNumeric(const QString& s) {
    return !s.isEmpty() && TextScan::allOf(s, [](char32_t c) { return QChar::isNumber(c); });
}

} // namespace

// Uses the same normalisation and tables as the run grammar, so a word it rejects can never start
// or extend a run.
bool mayBelongToNumber(QStringView word) {
    const QString w = normalise(word);
    return w == oh || w == point || w == andWord || numberPieces(w).has_value();
}

QString apply(const QString& text) {
    const QList<QStringView> tokens = tokenize(text);
    QList<qsizetype> positions; // word position -> token index
    for (qsizetype i = 0; i < tokens.size(); ++i)
        if (!isSeparator(tokens[i]))
            positions.append(i);
    if (positions.isEmpty())
        return text;

    const Tables& t = tables();
    const int wordCount = int(positions.size());
    QStringList normalised;
    normalised.reserve(wordCount);
    for (qsizetype p : positions)
        normalised.append(normalise(tokens[p]));

    // For each word: the text that replaces it when a run starts there, and whether a run further
    // left already took it.
    QList<std::optional<QString>> replacement(wordCount);
    QList<bool> consumed(wordCount, false);
    auto isPunct = [](char32_t c) { return TextScan::isPunct(c); };

    int i = 0;
    while (i < wordCount) {
        const Run run = parseRun(positions, i, tokens, normalised);
        if (run.count == 0) {
            ++i;
            continue;
        }
        if (!run.text) {
            // Too large for 64-bit arithmetic: the whole run stays as it was said.
            i += run.count;
            continue;
        }
        const QString before = i > 0 ? normalised[i - 1] : QString();
        const QString after = i + run.count < wordCount ? normalised[i + run.count] : QString();
        // A lone "one" stays a word ("one of them") unless a label comes before it ("page one"
        // gives "page 1") or a unit word or written number comes after it ("one hour" gives "1
        // hour").
        if (run.count == 1 && normalised[i] == u"one" && !t.labels.contains(before) &&
            !t.unitWords.contains(after) && !allNumeric(after)) {
            ++i;
            continue;
        }

        int last = i + run.count - 1;
        QString number = *run.text;
        QStringView lastToken = tokens[positions[last]];
        // Punctuation at the end of the run's last word moves to just after the digits.
        QStringView trailing = lastToken.last(TextScan::suffixLength(lastToken, isPunct));
        if (trailing.isEmpty() && last + 1 < wordCount && !lineBreakBefore(positions, last + 1, tokens)) {
            const QString& following = normalised[last + 1];
            const bool percent = isPercentWord(following);
            // A percent or dollar word right after the run, with no punctuation or line break
            // between, is absorbed: "twenty percent" gives "20%" and "five dollars" gives "$5".
            // That word's own trailing punctuation then closes the result.
            if (percent || isDollarWord(following)) {
                number = percent ? number + u'%' : u'$' + number;
                ++last;
                lastToken = tokens[positions[last]];
                trailing = lastToken.last(TextScan::suffixLength(lastToken, isPunct));
            }
        }
        const QStringView firstToken = tokens[positions[i]];
        // The first word's leading punctuation stays in front of the digits.
        const QStringView leading = firstToken.first(TextScan::prefixLength(
            firstToken, [](char32_t c) { return TextScan::isPunctOutsideWords(c); }));

        replacement[i] = leading.toString() + number + trailing.toString();
        // The other words of the run produce no output of their own; the replacement at i stands
        // for all of them.
        for (int p = i + 1; p <= last; ++p)
            consumed[p] = true;
        i = last + 1;
    }

    QString result;
    result.reserve(text.size());
    // nextToken moves past every word, consumed or not, so the separators before a consumed word
    // are never copied.
    qsizetype nextToken = 0;
    for (int p = 0; p < wordCount; ++p) {
        const qsizetype tokenIndex = positions[p];
        if (!consumed[p]) { // a run's words are joined without their spaces (a run has no line break)
            for (qsizetype k = nextToken; k < tokenIndex; ++k)
                result += tokens[k];
            if (replacement[p])
                result += *replacement[p];
            else
                result += tokens[tokenIndex];
        }
        nextToken = tokenIndex + 1;
    }
    // Separators after the last word are copied as they stand.
    for (qsizetype k = nextToken; k < tokens.size(); ++k)
        result += tokens[k];
    return result;
}

} // namespace korvel::NumberFormatting
