#include "commands/voice_commands.h"

#include "commands/command_text.h"
#include "commands/segment_text.h"
#include "engine/number_formatting.h"
#include "engine/system_dictionary.h"
#include "engine/text_scan.h"
#include "engine/vocabulary.h"

#include <QHash>
#include <QSet>

#include <deque>
#include <span>
#include <unordered_map>

namespace korvel::VoiceCommands {

namespace CT = CommandText;
using namespace Qt::StringLiterals;

namespace {

const QHash<QString, QString>& punctuation()
{
    static const QHash<QString, QString> table{
        {"comma", ","},         {"period", "."},           {"full stop", "."},
        {"question mark", "?"}, {"exclamation point", "!"}, {"exclamation mark", "!"},
        {"colon", ":"},         {"semicolon", ";"},
    };
    return table;
}

const QSet<QString>& midSentenceLowercase()
{
    static const QSet<QString> words{
        "the",   "and",    "but",   "or",     "so",      "a",      "an",    "then",    "also",
        "because", "if",   "when",  "what",   "which",   "who",    "how",   "why",     "where",
        "there", "here",   "it",    "its",    "it's",    "this",   "that",  "these",   "those",
        "we",    "you",    "they",  "he",     "she",     "my",     "your",  "our",     "their",
        "his",   "her",    "is",    "are",    "was",     "were",   "be",    "been",    "to",
        "of",    "in",     "on",    "at",     "for",     "with",   "from",  "by",      "about",
        "as",    "not",    "no",    "yes",    "just",    "maybe",  "now",   "all",     "some",
        "any",   "can",    "could", "would",  "should",  "do",     "does",  "did",     "have",
        "has",   "had",    "let's", "like",   "than",    "into",   "out",   "up",      "down",
        "over",  "after",  "before", "while", "until",   "very",   "really", "too",    "more",
        "most",  "much",   "many",  "one",    "other",   "another", "each", "every",   "both",
        "either", "neither", "even", "still", "only",    "well",   "okay",  "yeah",
    };
    return words;
}

const QHash<QString, int>& ordinals()
{
    static const QHash<QString, int> table = [] {
        QHash<QString, int> t;
        const char* names[] = {"first",   "second", "third", "fourth",   "fifth",   "sixth",
                               "seventh", "eighth", "ninth", "tenth",    "eleventh", "twelfth"};
        const char* suffixes[] = {"st", "nd", "rd", "th", "th", "th", "th", "th", "th", "th", "th", "th"};
        for (int n = 1; n <= 12; ++n) {
            t.insert(QString::fromLatin1(names[n - 1]), n);
            t.insert(QString::number(n) + QString::fromLatin1(suffixes[n - 1]), n);
        }
        return t;
    }();
    return table;
}

const QHash<QString, int>& cardinals()
{
    static const QHash<QString, int> table{
        {"one", 1}, {"two", 2}, {"three", 3}, {"four", 4},    {"five", 5},    {"six", 6},
        {"seven", 7}, {"eight", 8}, {"nine", 9}, {"ten", 10}, {"eleven", 11}, {"twelve", 12},
    };
    return table;
}

bool isSentenceMark(QChar c) { return c == u'.' || c == u'?' || c == u'!'; }
bool isSentenceEnd(QChar c) { return isSentenceMark(c) || c == u'\n'; }
bool isApostrophe(QChar c) { return TextScan::isApostrophe(c.unicode()); }

QString foldApostrophes(QString text)
{
    text.replace(QChar(0x2019), u'\'');
    return text;
}

// --- Small edits on the end of the segment text. ---
// Each end edit is a length to keep, so that the same rule cuts a plain string and the
// renderer's SegmentText (which records the cut for an undo).

qsizetype withoutTrailingSpaces(QStringView text)
{
    while (CT::lastUnit(text) == u' ')
        text.chop(1);
    return text.size();
}

qsizetype withoutTrailing(QStringView text, QStringView marks)
{
    for (QChar c = CT::lastUnit(text); !c.isNull() && marks.contains(c); c = CT::lastUnit(text))
        text.chop(1);
    return text.size();
}

qsizetype withoutDanglingComma(QStringView text)
{
    return withoutTrailing(text.first(withoutTrailingSpaces(text)), u",;:");
}

void trimTrailingSpaces(SegmentText& text) { text.truncate(withoutTrailingSpaces(text.str())); }
void trimDanglingComma(SegmentText& text) { text.truncate(withoutDanglingComma(text.str())); }

void attach(SegmentText& text, const QString& mark)
{
    const QStringView all(text.str());
    text.truncate(withoutTrailing(all.first(withoutTrailingSpaces(all)), u",.?!:;"));
    text.append(mark);
}

// The last character once spaces and tabs are ignored, or null.
QChar lastBeforeSpacesAndTabs(QStringView text)
{
    while (true) {
        const QChar c = CT::lastUnit(text);
        if (c != u' ' && c != u'\t')
            return c;
        text.chop(1);
    }
}

bool nothingDictated(const QString& text)
{
    for (QChar c : text)
        if (c != u' ' && c != u'\t')
            return false;
    return true;
}

QString joinTrimmed(std::span<const QString> words, qsizetype from, qsizetype to, QStringView chars)
{
    QString joined;
    for (qsizetype k = from; k < to; ++k) {
        if (k > from)
            joined += u' ';
        joined += words[k];
    }
    return CT::trimChars(joined, chars).toString();
}

// --- Tokens of a text: runs of characters other than space and line feed. ---

struct Token {
    int start = 0; // character positions
    int end = 0;
    QString norm;
};

struct CharText {
    const QString& text;
    std::vector<int> bounds;

    explicit CharText(const QString& t) : text(t), bounds(CT::bounds(t)) {}
    int count() const { return int(bounds.size()) - 1; }
    int offset(int k) const { return bounds[size_t(k)]; }
    QStringView at(int k) const { return QStringView(text).mid(offset(k), offset(k + 1) - offset(k)); }
    // The character when it is one code unit, else null.
    QChar unit(int k) const
    {
        const QStringView c = at(k);
        return c.size() == 1 ? c[0] : QChar();
    }
    bool isSeparator(int k) const
    {
        const QChar c = unit(k);
        return c == u' ' || c == u'\n';
    }
    bool isPunctuation(int k) const
    {
        const QStringView c = at(k);
        const char32_t cp = c.size() >= 2 && c[0].isHighSurrogate() ? QChar::surrogateToUcs4(c[0], c[1])
                                                                     : c[0].unicode();
        return QChar::isPunct(cp);
    }
    QString mid(int from, int to) const { return text.mid(offset(from), offset(to) - offset(from)); }

    std::vector<Token> tokens() const
    {
        std::vector<Token> result;
        int k = 0;
        const int n = count();
        while (k < n) {
            while (k < n && isSeparator(k))
                ++k;
            if (k == n)
                break;
            const int start = k;
            while (k < n && !isSeparator(k))
                ++k;
            result.push_back({start, k, normalForm(mid(start, k))});
        }
        return result;
    }
};

// --- Text edits, as the change they make, in UTF-16 offsets. ---

struct TextEdit {
    qsizetype from = 0;
    qsizetype length = 0;
    QString insert;
};

// The exact search over the text's user-perceived characters: the character range of the last
// run of tokens whose normal forms are `words`, without trailing punctuation but the apostrophe.
std::optional<std::pair<int, int>> exactLastRun(const QStringList& words, const CharText& chars)
{
    if (words.isEmpty())
        return std::nullopt;
    const std::vector<Token> tokens = chars.tokens();
    const qsizetype n = words.size();
    if (qsizetype(tokens.size()) < n)
        return std::nullopt;
    for (qsizetype start = qsizetype(tokens.size()) - n; start >= 0; --start) {
        bool match = true;
        for (qsizetype k = 0; k < n && match; ++k)
            match = tokens[size_t(start + k)].norm == words[k];
        if (!match)
            continue;
        const int first = tokens[size_t(start)].start;
        int end = tokens[size_t(start + n - 1)].end;
        while (end > first && chars.isPunctuation(end - 1) && !isApostrophe(chars.unit(end - 1)))
            --end;
        return std::pair{first, end};
    }
    return std::nullopt;
}

bool simpleUnit(QChar c) { return c.unicode() < 0x300 && c != u'\r'; }
bool isTokenSeparator(QChar c) { return c == u' ' || c == u'\n'; }

// The tokens of a text from its end backward, while every code unit seen is a character of its
// own. Commands search the end of a long text, so the search stops where it finds its words
// instead of cutting the whole text into characters. A unit that could belong to a character
// of several units (or join its neighbour into one) ends the scan with exact() false, and the
// caller falls back to the exact search.
class TailTokens {
public:
    struct Found {
        qsizetype start = 0;
        qsizetype end = 0;
        QString norm;
    };

    explicit TailTokens(const QString& text) : text_(text), pos_(text.size()) {}

    std::optional<Found> next()
    {
        if (!exact_)
            return std::nullopt;
        while (pos_ > 0 && isTokenSeparator(text_[pos_ - 1]))
            --pos_;
        if (pos_ == 0)
            return std::nullopt;
        const qsizetype end = pos_;
        while (pos_ > 0 && !isTokenSeparator(text_[pos_ - 1])) {
            if (!simpleUnit(text_[pos_ - 1])) {
                exact_ = false;
                return std::nullopt;
            }
            --pos_;
        }
        // The separator before the token is a character of its own only when its left
        // neighbour cannot join it.
        if (!unitIsSimple(pos_ - 2)) {
            exact_ = false;
            return std::nullopt;
        }
        return Found{pos_, end, normalForm(text_.mid(pos_, end - pos_))};
    }

    bool exact() const { return exact_; }
    // Whether the unit at i is a character of its own as far as its left side goes (true
    // before the start of the text).
    bool unitIsSimple(qsizetype i) const { return i < 0 || simpleUnit(text_[i]); }

private:
    const QString& text_;
    qsizetype pos_;
    bool exact_ = true;
};

// The UTF-16 range of the last run of tokens whose normal forms are `words`.
std::optional<std::pair<qsizetype, qsizetype>> lastRun(const QStringList& words, const QString& text)
{
    if (words.isEmpty())
        return std::nullopt;
    const size_t n = size_t(words.size());
    TailTokens scan(text);
    std::deque<TailTokens::Found> window; // the latest n tokens seen, the earliest in front
    while (std::optional<TailTokens::Found> token = scan.next()) {
        window.push_front(std::move(*token));
        if (window.size() > n)
            window.pop_back();
        if (window.size() < n)
            continue;
        bool match = true;
        for (size_t k = 0; k < n && match; ++k)
            match = window[k].norm == words[qsizetype(k)];
        if (!match)
            continue;
        const qsizetype first = window.front().start;
        qsizetype end = window.back().end;
        while (end > first && text[end - 1].isPunct() && !isApostrophe(text[end - 1]))
            --end;
        return std::pair{first, end};
    }
    if (scan.exact())
        return std::nullopt;
    const CharText chars(text);
    const std::optional<std::pair<int, int>> range = exactLastRun(words, chars);
    if (!range)
        return std::nullopt;
    return std::pair<qsizetype, qsizetype>{chars.offset(range->first), chars.offset(range->second)};
}

// The replacement cased for where it goes: capitalised at a sentence start, lower-cased after
// other text when its first word may be.
QString casedFor(const Lookups& lookups, QChar before, bool found, const QString& replacement)
{
    const QStringList pieces = replacement.split(u' ', Qt::SkipEmptyParts);
    const QString first = pieces.isEmpty() ? QString() : pieces.first();
    if (!found || isSentenceEnd(before))
        return CT::withFirstUpper(replacement);
    if (lowercaseIsSafe(first) || isCommonNoun(lookups, first))
        return CT::withFirstLower(replacement);
    return replacement;
}

std::optional<TextEdit> exactReplaceLast(const Lookups& lookups, const QStringList& words, const QString& replacement,
                                         const QString& text)
{
    const CharText chars(text);
    const std::optional<std::pair<int, int>> range = exactLastRun(words, chars);
    if (!range)
        return std::nullopt;
    QChar before;
    bool found = false;
    for (int k = range->first - 1; k >= 0; --k) {
        if (chars.unit(k) != u' ') {
            before = chars.unit(k); // null for a character of several code units
            found = true;
            break;
        }
    }
    const int from = chars.offset(range->first);
    return TextEdit{from, chars.offset(range->second) - from, casedFor(lookups, before, found, replacement)};
}

std::optional<TextEdit> replaceLastEdit(const Lookups& lookups, const QStringList& words, const QString& replacement,
                                        const QString& text)
{
    if (replacement.isEmpty())
        return std::nullopt;
    const std::optional<std::pair<qsizetype, qsizetype>> range = lastRun(words, text);
    if (!range)
        return std::nullopt;
    qsizetype k = range->first - 1;
    while (k >= 0 && text[k] == u' ')
        --k;
    const bool found = k >= 0;
    if (found && !(simpleUnit(text[k]) && (k == 0 || simpleUnit(text[k - 1]))))
        return exactReplaceLast(lookups, words, replacement, text);
    return TextEdit{range->first, range->second - range->first,
                    casedFor(lookups, found ? text[k] : QChar(), found, replacement)};
}

std::optional<TextEdit> exactRemoveLast(const QString& word, const QString& text)
{
    const CharText chars(text);
    const std::vector<Token> tokens = chars.tokens();
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (it->norm != word)
            continue;
        if (it->start == 0 || chars.unit(it->start - 1) == u'\n') {
            int end = it->end;
            while (end < chars.count() && chars.unit(end) == u' ')
                ++end;
            const int from = chars.offset(it->start);
            return TextEdit{from, text.size() - from, CT::withFirstUpper(text.mid(chars.offset(end)))};
        }
        int punctuationStart = it->end;
        while (punctuationStart > it->start && chars.isPunctuation(punctuationStart - 1))
            --punctuationStart;
        const int spanStart = chars.unit(it->start - 1) == u' ' ? it->start - 1 : it->start;
        const int from = chars.offset(spanStart);
        return TextEdit{from, chars.offset(it->end) - from, chars.mid(punctuationStart, it->end)};
    }
    return std::nullopt;
}

std::optional<TextEdit> removeLastEdit(const QString& word, const QString& text)
{
    if (word.isEmpty())
        return std::nullopt;
    TailTokens scan(text);
    while (std::optional<TailTokens::Found> token = scan.next()) {
        if (token->norm != word)
            continue;
        if (token->start == 0 || text[token->start - 1] == u'\n') {
            qsizetype end = token->end;
            while (end < text.size() && text[end] == u' ')
                ++end;
            return TextEdit{token->start, text.size() - token->start, CT::withFirstUpper(text.mid(end))};
        }
        qsizetype punctuationStart = token->end;
        while (punctuationStart > token->start && text[punctuationStart - 1].isPunct())
            --punctuationStart;
        const qsizetype spanStart = text[token->start - 1] == u' ' ? token->start - 1 : token->start;
        return TextEdit{spanStart, token->end - spanStart, text.mid(punctuationStart, token->end - punctuationStart)};
    }
    if (scan.exact())
        return std::nullopt;
    return exactRemoveLast(word, text);
}

// A text that ends in a line break (after "new line", or after an earlier deletion) deletes
// the word or sentence before the break, and the break with it; otherwise a repeated deletion
// would find nothing before the break to take.
qsizetype withoutTrailingBreak(QStringView text)
{
    text.truncate(withoutTrailingSpaces(text));
    if (CT::lastUnit(text) != u'\n')
        return text.size();
    while (CT::lastUnit(text) == u' ' || CT::lastUnit(text) == u'\n')
        text.chop(1);
    return text.size();
}

qsizetype keptByDeletingLastSentence(QStringView text)
{
    text.truncate(withoutTrailingBreak(text));
    if (isSentenceMark(CT::lastUnit(text)))
        text.chop(1);
    while (!text.isEmpty() && !isSentenceEnd(CT::lastUnit(text)))
        text.chop(CT::lastLength(text));
    return text.size();
}

qsizetype keptByDeletingLastWord(QStringView text)
{
    text.truncate(withoutTrailingBreak(text));
    while (!text.isEmpty()) {
        const QChar c = CT::lastUnit(text);
        if (c == u' ' || c == u'\n')
            break;
        text.chop(CT::lastLength(text));
    }
    return withoutTrailingSpaces(text);
}

void apply(SegmentText& text, const TextEdit& edit) { text.replace(edit.from, edit.length, edit.insert); }

// --- The renderer. ---

enum class Selection { none, lastSentence, all, named };

// The renderings of the words after a "select" sentence, by the index in the top-level list
// where they start. Each is rendered once per top-level call: without this, a list with many
// "select" sentences would render its tail again at every one of them, exponentially often.
using TailRenderings = std::unordered_map<qsizetype, Rendered>;

// What a rendering has built when its cursor reaches a word: the text, the display tokens still
// open, the deletions of earlier text and the flags the next steps read.
struct RenderFields {
    qsizetype cursor = 0;
    qsizetype tokenStart = 0;
    bool plainWord = false;
    QList<DisplayToken> trailing; // the commands spoken since the last typed word
    QList<Beyond> beyond;
    bool capitalizeNext = false;
    bool suppressLeadingSpace = false;
    bool afterSelection = false;
    bool pressReturn = false;
    Selection selection = Selection::none;
    QStringList selected;
};
struct RenderState : RenderFields {
    SegmentText text;
};

// The leading part of a segment text already through the number, casing and vocabulary passes,
// with every cut it was built up to, so that an edit reaching back into it keeps what lies
// before the edit.
struct ProcessedPrefix {
    struct Cut {
        qsizetype raw = 0;   // the raw text up to the cut: just after a separator
        qsizetype guard = 0; // holds while the raw text before here is unchanged (the word after the cut)
        qsizetype text = 0;  // the finished text up to the cut
        qsizetype tokens = 0;
    };
    std::vector<Cut> cuts; // in text order; the last one is where `text` ends
    QString text;
    QList<DisplayToken> tokens; // the pill's tokens of `text`

    // The latest rendering's text and tokens, kept to build the next one in place: each pass
    // replaces only what follows the cut it resumed at. The result shares them, so they are
    // copied only when someone still holds the last result at the next rendering.
    struct Assembly {
        QString text;
        qsizetype textValid = 0; // leading units that are those of `ProcessedPrefix::text`
        QList<DisplayToken> tokens;
        qsizetype tokensValid = 0;
        qsizetype keptFromLast = 0; // leading units of the latest text the same as in the one before
        bool latest = false;        // `text` is the latest rendering's text
    };
    Assembly out;

    // The latest cut that holds when the raw text is unchanged before `untouched` and is
    // `length` long.
    const Cut* holding(qsizetype untouched, qsizetype length) const
    {
        for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
            if (it->guard <= untouched && it->guard <= length)
                return &*it;
        return nullptr;
    }

    // Keeps only what lies before the latest cut that still holds.
    void keepHolding(qsizetype untouched, qsizetype length)
    {
        while (!cuts.empty() && !(cuts.back().guard <= untouched && cuts.back().guard <= length))
            cuts.pop_back();
        text.truncate(cuts.empty() ? 0 : cuts.back().text);
        tokens.resize(cuts.empty() ? 0 : cuts.back().tokens);
        out.textValid = std::min(out.textValid, text.size());
        out.tokensValid = std::min(out.tokensValid, tokens.size());
    }
};

const QString& lineBreakMark()
{
    static const QString mark = QStringLiteral("↵");
    return mark;
}

// The pill's tokens of a text: its words, and a mark for every line break.
void appendLineTokens(QList<DisplayToken>& out, QStringView text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u' ' && text[i] != u'\n')
            continue;
        if (i > start)
            out.push_back({text.sliced(start, i - start).toString(), false});
        if (i < text.size() && text[i] == u'\n')
            out.push_back({lineBreakMark(), true});
        start = i + 1;
    }
}

// The text's tokens followed by the commands spoken after the last typed word, which replace
// any line-break marks at the end.
QList<DisplayToken> withTrailingCommands(QList<DisplayToken> lines, const QList<DisplayToken>& commands)
{
    if (commands.isEmpty())
        return lines;
    while (!lines.isEmpty() && lines.back().isCommand && lines.back().text == lineBreakMark())
        lines.pop_back();
    lines.append(commands);
    return lines;
}

class Renderer {
public:
    // A rendering of `words`, from their start or resumed from a state that an earlier rendering
    // of the same leading words reached (at `from->cursor`). A resumed rendering borrows that
    // state, text and all, and giveBack() returns it moved up to where this list settled.
    Renderer(const Lookups& lookups, RenderSettings settings, std::span<const QString> words, bool leadingSpace,
             StartCase startCase, bool afterSelection, bool inlineInsert, TailRenderings& tails, qsizetype base = 0,
             RenderState* from = nullptr)
        : lookups_(lookups), settings_(settings), words_(words), count_(qsizetype(words.size())),
          leadingSpace_(leadingSpace), startCase_(startCase),
          inline_(inlineInsert), tails_(tails), base_(base), borrowed_(from != nullptr)
    {
        st_.afterSelection = afterSelection;
        if (from) {
            st_ = std::move(*from);
            st_.text.resetLowWater();
            st_.text.startLog();
            settledFields_ = st_;
            settledPoint_ = st_.text.logPoint();
        }
        first_ = settled_ = st_.cursor;
        const qsizetype n = count_ - first_;
        norms_.reserve(size_t(std::max<qsizetype>(n, 0)));
        for (qsizetype k = first_; k < count_; ++k)
            norms_.push_back(normalForm(words_[k]));
        // Sentence ends and word counts, so the tests at each sentence boundary cost no scan.
        sentenceEnds_.resize(size_t(std::max<qsizetype>(n, 0)));
        for (qsizetype k = count_ - 1; k >= first_; --k) {
            const bool ends = isSentenceMark(CT::lastUnit(words_[k]));
            sentenceEnds_[size_t(k - first_)] = ends || k == count_ - 1 ? k + 1 : sentenceEnds_[size_t(k + 1 - first_)];
        }
        profilesBefore_.assign(size_t(std::max<qsizetype>(n, 0)) + 1, 0);
        besidesTheBefore_.assign(size_t(std::max<qsizetype>(n, 0)) + 1, 0);
        for (qsizetype k = 0; k < n; ++k) {
            profilesBefore_[size_t(k + 1)] = profilesBefore_[size_t(k)] + (norms_[size_t(k)] == u"profile"_s);
            besidesTheBefore_[size_t(k + 1)] = besidesTheBefore_[size_t(k)] + (norms_[size_t(k)] != u"the"_s);
        }
    }

    // `prefix`, when given, is the finished form of the leading text of `from`'s state.
    Rendered run(ProcessedPrefix* prefix = nullptr)
    {
        while (st_.cursor < count_) {
            if (step())
                break;
        }
        return finish(prefix);
    }

    // The borrowed state as it was at the top of the loop when the cursor reached settled():
    // the rendering's later changes to it are taken back.
    RenderState giveBack()
    {
        st_.text.rollBack(settledPoint_);
        st_.text.stopLog();
        RenderState state;
        static_cast<RenderFields&>(state) = settledFields_;
        state.text = std::move(st_.text);
        return state;
    }

    // The last cursor at which the state did not depend on whether any word follows the list:
    // every step before it looked only at words inside the list. The same state comes at that
    // cursor for any list that begins with these words.
    qsizetype settled() const { return settled_; }
    // How many leading words the steps before settled() looked at (which later words must not
    // change for that state to hold).
    qsizetype settledLooked() const { return settledLooked_; }

private:
    // One pass of the loop; true when the step ends it.
    bool step()
    {
        closeToken();
        if (horizon_ <= count_) {
            settled_ = st_.cursor;
            settledLooked_ = horizon_;
            if (borrowed_) {
                settledFields_ = st_;
                settledPoint_ = st_.text.logPoint();
            }
        }
        st_.plainWord = false;
        st_.pressReturn = false;
        st_.selection = Selection::none;
        p1_ = norm(0);
        p2_ = p1_ + u' ' + norm(1);
        p3_ = p2_ + u' ' + norm(2);
        if (atSentenceBoundary() && sentenceAction())
            return true;
        return wordStep();
    }

    // What a decision read beyond the words it looked at: `horizon_` is one past the last word
    // any decision so far depended on, or past the end when one depended on the list ending.
    void looked(qsizetype index) const { horizon_ = std::max(horizon_, index + 1); }
    void lookedPastEnd() const { horizon_ = count_ + 1; }
    bool exists(qsizetype index) const
    {
        if (index < count_) {
            looked(index);
            return true;
        }
        lookedPastEnd();
        return false;
    }

    const QString& normAt(qsizetype index) const { return norms_[size_t(index - first_)]; }

    const QString& norm(qsizetype k) const
    {
        static const QString empty;
        return exists(st_.cursor + k) ? normAt(st_.cursor + k) : empty;
    }

    qsizetype sentenceEnd(qsizetype from) const
    {
        if (from >= count_) {
            lookedPastEnd();
            return from;
        }
        const qsizetype end = sentenceEnds_[size_t(from - first_)];
        // A sentence that runs to the end of the list without a mark may go on.
        if (end == count_ && !isSentenceMark(CT::lastUnit(words_[end - 1])))
            lookedPastEnd();
        else
            looked(end - 1);
        return end;
    }

    bool textEndsSentence() const { return isSentenceEnd(lastBeforeSpacesAndTabs(st_.text.str())); }

    bool atSentenceBoundary() const
    {
        return CT::startsUpper(words_[st_.cursor]) || st_.text.isEmpty() || textEndsSentence();
    }

    bool atSentenceStart() const
    {
        return CT::startsUpper(words_[st_.cursor]) || (!st_.text.isEmpty() && textEndsSentence());
    }

    void snapshot() { st_.text.snapshot(); }
    void popUndo() { st_.text.undo(); }

    void closeToken()
    {
        if (st_.tokenStart >= st_.cursor)
            return;
        if (st_.plainWord) {
            st_.trailing.clear(); // the pill shows only the commands after the last typed word
        } else {
            QString joined = QStringLiteral("<");
            for (qsizetype k = st_.tokenStart; k < st_.cursor; ++k) {
                if (k > st_.tokenStart)
                    joined += u' ';
                joined += normAt(k);
            }
            joined += u'>';
            st_.trailing.push_back({joined, true});
        }
        st_.tokenStart = st_.cursor;
    }

    // --- Sentence-level actions. ---

    std::optional<TabAction> browserAction(const QStringList& s, const QString& sText, qsizetype end) const
    {
        std::optional<TabAction> found;
        auto is = [&](std::initializer_list<QStringView> phrases) {
            return std::find(phrases.begin(), phrases.end(), sText) != phrases.end();
        };
        using K = TabAction::Kind;
        if (s.size() == 2 && s[0] == u"next"_s && s[1] == u"tab"_s)
            found = TabAction::of(K::nextTab);
        if (s.size() == 2 && s[0] == u"previous"_s && s[1] == u"tab"_s)
            found = TabAction::of(K::previousTab);
        if (is({u"new tab", u"open new tab", u"open a new tab", u"create a new tab", u"create new tab"}))
            found = TabAction::of(K::newTab);
        if (is({u"close tab", u"close this tab", u"close the tab"}))
            found = TabAction::of(K::closeTab);
        if (is({u"reopen tab", u"reopen closed tab", u"reopen the last tab", u"reopen last tab"}))
            found = TabAction::of(K::reopenTab);
        if (is({u"new window", u"open new window", u"open a new window"}))
            found = TabAction::of(K::newWindow);
        if (is({u"next window", u"switch window", u"next chrome window"}))
            found = TabAction::of(K::nextWindow);
        if (is({u"previous window", u"previous chrome window"}))
            found = TabAction::of(K::previousWindow);
        if (std::optional<QString> profile = profileRequest(s, end))
            found = TabAction::profile(*profile);
        if (std::optional<int> position = tabPosition(s))
            found = TabAction::tabNumber(*position);
        if (is({u"scroll down", u"page down"}))
            found = TabAction::of(K::scrollDown);
        if (is({u"scroll up", u"page up"}))
            found = TabAction::of(K::scrollUp);
        if (is({u"scroll to the top", u"scroll to top", u"go to the top"}))
            found = TabAction::of(K::scrollToTop);
        if (is({u"scroll to the bottom", u"scroll to bottom", u"go to the bottom"}))
            found = TabAction::of(K::scrollToBottom);
        if (!found && s.size() >= 4 && (p3_ == u"switch to tab"_s || p3_ == u"go to tab"_s))
            found = TabAction::tab(joinTrimmed(words_, st_.cursor + 3, end, u".?!, "));
        return found;
    }

    std::optional<QString> profileRequest(const QStringList& s, qsizetype end) const
    {
        static const QList<QStringList> verbs{{"switch", "to"}, {"go", "to"}, {"open"}, {"use"}};
        qsizetype verbLength = 0;
        for (const QStringList& verb : verbs) {
            if (s.size() >= verb.size() && std::equal(verb.begin(), verb.end(), s.begin())) {
                verbLength = verb.size();
                break;
            }
        }
        const qsizetype profileAt = s.indexOf(QStringLiteral("profile"));
        if (verbLength == 0 || profileAt < 0)
            return std::nullopt;
        qsizetype from = st_.cursor + profileAt + 1;
        qsizetype to = end;
        if (profileAt == s.size() - 1) {
            from = st_.cursor + verbLength;
            to = st_.cursor + profileAt;
        }
        QStringList name;
        for (qsizetype k = from; k < to; ++k) {
            const QString word = CT::trimChars(words_[k], u".?!,").toString();
            const QString lower = word.toLower();
            if (lower == u"the"_s || lower == u"my"_s || lower == u"chrome"_s || lower == u"profile"_s)
                continue;
            name.push_back(word);
        }
        if (name.isEmpty())
            return std::nullopt;
        return lookups_.findProfile ? lookups_.findProfile(name.join(u' ')) : std::nullopt;
    }

    // Whether the sentence could be a stop or browser phrase at all: every fixed phrase has at
    // most four words, a tab position at most four besides "the", and the other two forms start
    // with "switch to tab"/"go to tab" or hold "profile". Long capitalised runs then cost no
    // sentence building on every word.
    bool mayBeBrowserOrStop(qsizetype end) const
    {
        if (end - st_.cursor <= 4 || p3_ == u"switch to tab"_s || p3_ == u"go to tab"_s)
            return true;
        if (profilesBefore_[size_t(end - first_)] > profilesBefore_[size_t(st_.cursor - first_)])
            return true;
        return besidesTheBefore_[size_t(end - first_)] - besidesTheBefore_[size_t(st_.cursor - first_)] <= 4;
    }

    bool sentenceAction()
    {
        const qsizetype end = sentenceEnd(st_.cursor);
        if (!mayBeBrowserOrStop(end))
            return openAction();
        QStringList s;
        s.reserve(end - st_.cursor);
        for (qsizetype k = st_.cursor; k < end; ++k)
            s.push_back(normAt(k));
        const QString sText = s.join(u' ');

        if (sText == u"stop dictation"_s || sText == u"stop dictating"_s || sText == u"stop listening"_s) {
            trimDanglingComma(st_.text);
            stop_ = true;
            st_.cursor = end;
            return true;
        }
        if (std::optional<TabAction> action = browserAction(s, sText, end)) {
            trimDanglingComma(st_.text);
            tab_ = std::move(action);
            st_.cursor = resumeAt_ = end;
            return true;
        }
        return openAction();
    }

    bool openAction()
    {
        qsizetype nameStart = -1;
        const bool goTo = p2_ == u"go to"_s;
        if (p1_ == u"open"_s || p1_ == u"launch"_s)
            nameStart = st_.cursor + 1;
        else if (p2_ == u"switch to"_s || goTo)
            nameStart = st_.cursor + 2;
        // A name past the end, or one of nothing but marks, can name nothing: no look-up is asked.
        if (nameStart < 0 || !exists(nameStart))
            return false;
        const qsizetype nameEnd = sentenceEnd(nameStart);
        const QString name = joinTrimmed(words_, nameStart, nameEnd, u".?!, ");
        if (name.isEmpty())
            return false;
        std::optional<OpenTarget> target;
        if (goTo && lookups_.findWebsite) {
            if (std::optional<QUrl> url = lookups_.findWebsite(name))
                target = OpenTarget::website(*url);
        }
        if (!target && lookups_.findApp) {
            if (std::optional<QUrl> url = lookups_.findApp(name))
                target = OpenTarget::app(*url);
        }
        if (!target)
            return false;
        open_ = std::move(target);
        trimDanglingComma(st_.text);
        st_.cursor = resumeAt_ = nameEnd;
        return true;
    }

    // --- Word-level steps. Returns true when the step ends the loop. ---

    bool wordStep()
    {
        const bool sentenceStart = atSentenceStart();

        // Rewrite.
        if ((p2_ == u"rewrite that"_s || p2_ == u"rewrite this"_s) && sentenceStart && exists(st_.cursor + 2) &&
            !nothingDictated(st_.text.str())) {
            lookedPastEnd();
            rewrite_ = joinTrimmed(words_, st_.cursor + 2, count_, u".?!, ");
            trimTrailingSpaces(st_.text);
            st_.cursor = count_;
            return true;
        }
        // Spoken punctuation; at the start of a segment the names are typed as words.
        if (!st_.text.isEmpty()) {
            const auto& marks = punctuation();
            if (auto it = marks.constFind(p2_); it != marks.constEnd()) {
                punctuate(*it, 2);
                return false;
            }
            if (auto it = marks.constFind(p1_); it != marks.constEnd()) {
                // "period" inside a phrase ("the period of time") is a word unless punctuated.
                const bool convert = p1_ != u"period"_s || !exists(st_.cursor + 1) ||
                                     CT::endsWithPunctuation(words_[st_.cursor]);
                if (convert) {
                    punctuate(*it, 1);
                    return false;
                }
            }
        }
        // Deleting the selection made just before this segment.
        if (st_.afterSelection && nothingDictated(st_.text.str())) {
            int length = 0;
            if (p2_ == u"delete that"_s || p2_ == u"scratch that"_s || p2_ == u"delete it"_s)
                length = 2;
            else if (p1_ == u"delete"_s)
                length = 1;
            if (length > 0) {
                st_.beyond.push_back({int(st_.cursor), BeyondKind::selection});
                st_.text.clear();
                st_.afterSelection = false;
                st_.suppressLeadingSpace = true;
                st_.cursor += length;
                return false;
            }
        }
        if (sentenceStart && p1_ == u"replace"_s && replaceStep())
            return false;
        if (sentenceStart && p1_ == u"select"_s && norm(1) != u"that"_s && norm(1) != u"all"_s && !norm(1).isEmpty()) {
            if (std::optional<bool> ended = selectStep())
                return *ended;
        }
        if ((p3_ == u"delete the word"_s || p3_ == u"remove the word"_s) && exists(st_.cursor + 3)) {
            snapshot();
            if (std::optional<TextEdit> edit = removeLastEdit(norm(3), st_.text.str()))
                apply(st_.text, *edit);
            st_.cursor += 4;
            return false;
        }
        if (p1_ == u"delete"_s) {
            const QString& next = norm(1);
            if (next != u"that"_s && next != u"last"_s && next != u"the"_s && next != u"it"_s && !next.isEmpty()) {
                if (std::optional<TextEdit> edit = removeLastEdit(next, st_.text.str())) {
                    snapshot();
                    apply(st_.text, *edit);
                    st_.cursor += 2;
                    return false;
                }
            }
        }
        if (p2_ == u"new line"_s || p2_ == u"new paragraph"_s) {
            snapshot();
            trimTrailingSpaces(st_.text);
            st_.text.append(p2_ == u"new line"_s ? u"\n" : u"\n\n");
            st_.capitalizeNext = true;
            st_.cursor += 2;
            return false;
        }
        if (p2_ == u"scratch that"_s || p2_ == u"delete that"_s) {
            if (nothingDictated(st_.text.str())) {
                st_.beyond.push_back({int(st_.cursor), BeyondKind::sentence});
                st_.text.clear();
                st_.suppressLeadingSpace = false;
            }
            snapshot();
            st_.text.truncate(keptByDeletingLastSentence(st_.text.str()));
            st_.cursor += 2;
            return false;
        }
        if (p3_ == u"delete last word"_s) {
            if (nothingDictated(st_.text.str())) {
                st_.beyond.push_back({int(st_.cursor), BeyondKind::word});
                st_.text.clear();
                st_.suppressLeadingSpace = true;
            }
            snapshot();
            st_.text.truncate(keptByDeletingLastWord(st_.text.str()));
            st_.cursor += 3;
            return false;
        }
        if (p2_ == u"undo that"_s) {
            popUndo();
            st_.cursor += 2;
            return false;
        }
        if (p2_ == u"select that"_s) {
            trimTrailingSpaces(st_.text);
            st_.cursor += 2;
            st_.selection = Selection::lastSentence;
            return false;
        }
        if ((p2_ == u"press enter"_s || p2_ == u"press return"_s) && !exists(st_.cursor + 2)) {
            trimDanglingComma(st_.text);
            st_.cursor += 2;
            st_.pressReturn = true;
            return false;
        }
        if (p2_ == u"select all"_s) {
            trimTrailingSpaces(st_.text);
            st_.cursor += 2;
            st_.selection = Selection::all;
            return false;
        }
        if (p1_ == u"undo"_s && !exists(st_.cursor + 1)) {
            popUndo();
            st_.cursor += 1;
            return false;
        }
        plainWord();
        return false;
    }

    void punctuate(const QString& mark, int length)
    {
        attach(st_.text, mark);
        st_.capitalizeNext = isSentenceMark(mark[0]);
        st_.cursor += length;
    }

    bool replaceStep()
    {
        const qsizetype end = sentenceEnd(st_.cursor);
        QStringList t;
        for (qsizetype k = st_.cursor + 1; k < end; ++k)
            t.push_back(normAt(k));
        const qsizetype with = t.indexOf(QStringLiteral("with"));
        if (with < 1 || with >= t.size() - 1)
            return false;
        const QString replacement = joinTrimmed(words_, st_.cursor + 2 + with, end, u".?!, ");
        const std::optional<TextEdit> edit = replaceLastEdit(lookups_, t.mid(0, with), replacement, st_.text.str());
        if (!edit)
            return false;
        snapshot();
        apply(st_.text, *edit);
        st_.cursor = end;
        return true;
    }

    // Empty when the step does not apply; otherwise whether it ended the loop.
    std::optional<bool> selectStep()
    {
        const qsizetype end = sentenceEnd(st_.cursor);
        QStringList t;
        for (qsizetype k = st_.cursor + 1; k < end; ++k)
            if (!normAt(k).isEmpty())
                t.push_back(normAt(k));
        if (t.isEmpty() || !lastRun(t, st_.text.str()))
            return std::nullopt;
        if (exists(end)) {
            lookedPastEnd(); // the rendering of every word after the sentence decides
            auto cached = tails_.find(base_ + end);
            if (cached == tails_.end()) {
                Rendered tail =
                    Renderer(lookups_, settings_, words_.subspan(size_t(end)), false, StartCase::keep, false, false,
                             tails_, base_ + end)
                        .run();
                cached = tails_.emplace(base_ + end, std::move(tail)).first;
            }
            const Rendered& inner = cached->second;
            const QString replacement = CT::trimChars(inner.text, u".?!, \n").toString();
            if (std::optional<TextEdit> edit = replaceLastEdit(lookups_, t, replacement, st_.text.str())) {
                snapshot();
                apply(st_.text, *edit);
                st_.pressReturn = inner.pressReturn;
                st_.cursor = count_;
                return true;
            }
        }
        trimTrailingSpaces(st_.text);
        st_.cursor = end;
        st_.selection = Selection::named;
        st_.selected = t;
        return false;
    }

    void plainWord()
    {
        QString w = words_[st_.cursor];
        if (st_.text.isEmpty()) {
            if (leadingSpace_ && !st_.suppressLeadingSpace)
                st_.text.append(u" ");
        } else {
            const QChar last = CT::lastUnit(st_.text.str());
            if (last != u'\n' && last != u' ')
                st_.text.append(u" ");
        }
        QStringView beforeSpaces(st_.text.str());
        while (CT::lastUnit(beforeSpaces) == u' ')
            beforeSpaces.chop(1);
        if (beforeSpaces.isEmpty()) {
            if (startCase_ == StartCase::lowercase && (lowercaseIsSafe(w) || isCommonNoun(lookups_, w)))
                w = CT::withFirstLower(w);
            else if (startCase_ == StartCase::capitalize)
                w = CT::withFirstUpper(w);
            if (st_.capitalizeNext)
                w = CT::withFirstUpper(w);
        } else if (st_.capitalizeNext) {
            w = CT::withFirstUpper(w);
        } else {
            const QChar c = CT::lastUnit(beforeSpaces);
            const bool keeps = isSentenceEnd(c) || c == u':';
            if (!keeps && lowercaseIsSafe(w))
                w = CT::withFirstLower(w);
        }
        st_.text.append(w);
        st_.plainWord = true;
        st_.capitalizeNext = false;
        st_.cursor += 1;
    }

    // --- The tail. ---

    Rendered finish(ProcessedPrefix* prefix)
    {
        closeToken();
        const qsizetype untouched = st_.text.lowWater();
        trimTrailingSpaces(st_.text);
        const QString& raw = st_.text.str();
        const ProcessedPrefix::Cut* cut = prefix ? prefix->holding(untouched, raw.size()) : nullptr;
        QString tail = postProcess(lookups_, settings_, cut ? raw.mid(cut->raw) : raw);
        if (inline_ && tail.endsWith(u'.') && !tail.endsWith(u".."))
            tail.chop(1); // the tail holds the word after the cut, so its end is the text's end
        QString text;
        QList<DisplayToken> lines;
        if (cut) {
            assemble(*prefix, *cut, tail);
            text = prefix->out.text;
        } else {
            if (prefix) {
                prefix->out.keptFromLast = 0;
                prefix->out.latest = false;
            }
            text = tail;
            appendLineTokens(lines, tail);
        }

        Rendered result;
        switch (st_.selection) {
        case Selection::none:
            break;
        case Selection::lastSentence:
            result.selectLast = CT::length(text) - sentenceStart(text);
            break;
        case Selection::all:
            result.selectLast = CT::length(text) - (leadingSpace_ && text.startsWith(u' ') ? 1 : 0);
            break;
        case Selection::named: {
            QString spoken = st_.selected.join(u' ');
            if (settings_.writeNumbersAsDigits)
                spoken = applyNumbers(spoken);
            spoken = applyVocabulary(settings_, spoken);
            QStringList written;
            for (const QString& piece : spoken.split(u' ', Qt::SkipEmptyParts))
                written.push_back(normalForm(piece));
            std::optional<std::pair<qsizetype, qsizetype>> range = lastRun(written, text);
            if (!range)
                range = lastRun(st_.selected, text);
            if (range) {
                // Lengths in characters, counted on the tail alone when it has no character of
                // several units (nor one next to its start).
                const QStringView tail = QStringView(text).sliced(std::max<qsizetype>(range->first - 1, 0));
                if (CT::isSimple(tail)) {
                    result.selectLast = int(range->second - range->first);
                    result.selectOffset = int(text.size() - range->second);
                } else {
                    const std::vector<int> bounds = CT::bounds(text);
                    auto at = [&](qsizetype offset) {
                        return int(std::lower_bound(bounds.begin(), bounds.end(), int(offset)) - bounds.begin());
                    };
                    result.selectLast = at(range->second) - at(range->first);
                    result.selectOffset = int(bounds.size()) - 1 - at(range->second);
                }
            }
            break;
        }
        }
        result.selectLast = std::max(0, result.selectLast);
        result.selectOffset = std::max(0, result.selectOffset);
        if (cut)
            result.display = trailingCommandsAssembled(prefix->out);
        else
            result.display = withTrailingCommands(std::move(lines), st_.trailing);
        result.text = text;
        result.pressReturn = st_.pressReturn;
        result.rewrite = std::move(rewrite_);
        result.beyond = std::move(st_.beyond);
        result.open = std::move(open_);
        result.tab = std::move(tab_);
        result.stop = stop_;
        result.resumeAt = int(resumeAt_);
        return result;
    }

    // The text and tokens of the prefix up to the cut followed by the tail's, built in the
    // prefix's assembly where the last rendering left them.
    static void assemble(ProcessedPrefix& prefix, const ProcessedPrefix::Cut& cut, const QString& tail)
    {
        ProcessedPrefix::Assembly& out = prefix.out;
        const QString& before = out.text;
        // What the latest text and the one before it share: the part of the prefix both hold,
        // and as much of the tail as has not changed.
        qsizetype kept = out.latest ? std::min(out.textValid, cut.text) : 0;
        if (out.latest && kept == cut.text && before.size() >= cut.text) {
            const QStringView old = QStringView(before).sliced(cut.text);
            const qsizetype common = qsizetype(
                std::mismatch(old.begin(), old.end(), tail.begin(), tail.end()).first - old.begin());
            kept = cut.text + common;
        }
        kept = std::min(kept, before.size());
        out.text.truncate(std::min(out.textValid, cut.text));
        if (out.text.size() < cut.text)
            out.text.append(QStringView(prefix.text).sliced(out.text.size(), cut.text - out.text.size()));
        out.text.append(tail);
        out.textValid = cut.text;
        out.keptFromLast = kept;
        out.latest = true;

        out.tokens.resize(std::min(out.tokensValid, cut.tokens));
        for (qsizetype k = out.tokens.size(); k < cut.tokens; ++k)
            out.tokens.push_back(prefix.tokens[k]);
        appendLineTokens(out.tokens, tail);
        out.tokensValid = cut.tokens;
    }

    // withTrailingCommands() on the assembled tokens, in place.
    QList<DisplayToken> trailingCommandsAssembled(ProcessedPrefix::Assembly& out) const
    {
        if (!st_.trailing.isEmpty()) {
            while (!out.tokens.isEmpty() && out.tokens.back().isCommand && out.tokens.back().text == lineBreakMark())
                out.tokens.pop_back();
            out.tokensValid = std::min(out.tokensValid, out.tokens.size());
            out.tokens.append(st_.trailing);
        }
        return out.tokens;
    }

public:
    // The passes over the finished segment text: numbers, sentence starts, vocabulary.
    static QString postProcess(const Lookups& lookups, RenderSettings settings, QString text)
    {
        if (settings.writeNumbersAsDigits)
            text = applyNumbers(text);
        if (settings.lowercaseSentenceStarts)
            text = lowercasingSentenceStarts(lookups, text);
        return applyVocabulary(settings, text);
    }
    static QString applyNumbers(const QString& text);
    static QString applyVocabulary(RenderSettings settings, const QString& text);

private:

    const Lookups& lookups_;
    const RenderSettings settings_;
    const std::span<const QString> words_;
    const qsizetype count_;
    std::vector<QString> norms_;
    std::vector<qsizetype> sentenceEnds_;
    std::vector<int> profilesBefore_;
    std::vector<int> besidesTheBefore_;
    const bool leadingSpace_;
    const StartCase startCase_;
    const bool inline_;
    TailRenderings& tails_;
    const qsizetype base_; // index of words_[0] in the top-level list
    const bool borrowed_;
    RenderFields settledFields_; // the state at settled_, but for its text
    SegmentText::LogPoint settledPoint_; // where its text was in the change log

    qsizetype first_ = 0; // the first word the tables above cover
    RenderState st_;
    mutable qsizetype horizon_ = 0;
    qsizetype settled_ = 0;
    qsizetype settledLooked_ = 0;
    std::optional<QString> rewrite_;
    std::optional<OpenTarget> open_;
    std::optional<TabAction> tab_;
    bool stop_ = false;
    qsizetype resumeAt_ = 0;

    QString p1_, p2_, p3_;
};

QString Renderer::applyNumbers(const QString& text) { return NumberFormatting::apply(text); }
// The sounds-like phrases are matched in the form the text has here: with its numbers as digits
// when number formatting ran before.
QString Renderer::applyVocabulary(RenderSettings settings, const QString& text)
{
    const QList<Vocabulary::Term> terms = Vocabulary::terms();
    if (terms.isEmpty() || text.isEmpty())
        return text;
    if (!settings.writeNumbersAsDigits)
        return Vocabulary::apply(text, terms);
    // The digit forms of a long list cost a number pass per phrase: made once per list.
    const QList<Vocabulary::Term> digits = Vocabulary::digitForms(terms);
    return Vocabulary::apply(text, digits);
}

} // namespace

bool systemWordListContains(const QString& word) { return SystemDictionary::words().contains(word); }

QString normalForm(const QString& word)
{
    QString lower = foldApostrophes(word.toLower());
    if (!CT::isSimple(lower))
        lower = lower.normalized(QString::NormalizationForm_C);
    const QStringView trimmed = CT::trimPunctuation(lower);
    if (trimmed.size() == lower.size())
        return lower;
    return trimmed.toString();
}

Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& words, bool leadingSpace,
                StartCase startCase, bool afterSelection, bool inlineInsert)
{
    TailRenderings tails;
    return Renderer(lookups, settings, std::span<const QString>(words.constData(), size_t(words.size())), leadingSpace,
                    startCase, afterSelection, inlineInsert, tails)
        .run();
}

struct RenderCache::State {
    bool leadingSpace = false;
    StartCase startCase = StartCase::keep;
    bool afterSelection = false;
    bool inlineInsert = false;
    RenderSettings settings;
    QList<Vocabulary::Term> terms;
    qsizetype first = 0;  // where the segment starts in the lists given
    bool hashed = false;  // whether the lists come with running hashes
    QStringList words;    // without hashes: a list whose first `looked` words `at` was reached with
    quint64 lookedHash = 0; // with hashes: the hash of the list up to those words
    qsizetype looked = 0; // counted from `first`
    RenderState at;
    ProcessedPrefix prefix; // of at.text

    bool fits(const QStringList& list, qsizetype from, const WordHashes* hashes, bool space, StartCase start,
              bool selection, bool inlined, RenderSettings current, const QList<Vocabulary::Term>& currentTerms) const
    {
        if (space != leadingSpace || start != startCase || selection != afterSelection || inlined != inlineInsert ||
            current != settings || from != first || hashed != (hashes != nullptr))
            return false;
        if (!(terms.constData() == currentTerms.constData() && terms.size() == currentTerms.size()) &&
            terms != currentTerms)
            return false;
        if (list.size() - first < looked)
            return false;
        // One comparison, however long the settled part has grown.
        if (hashes)
            return hashes->size() >= first + looked && hashes->at(first + looked) == lookedHash;
        // The committed words that did not change are the same shared strings pass after pass.
        for (qsizetype k = 0; k < looked; ++k)
            if (list[k].constData() != words[k].constData() && list[k] != words[k])
                return false;
        return true;
    }
};

namespace {

// The latest place in a raw segment text, after `floor` and within the last few thousand units,
// where the number, casing and vocabulary passes cannot reach across: just after the separator
// that follows a word ending a sentence, with a word after it, neither word part of a spoken
// number. Gives the cut and the end of that following word.
std::optional<std::pair<qsizetype, qsizetype>> latestCut(QStringView raw, qsizetype floor)
{
    constexpr qsizetype window = 4096; // a sentence is far shorter
    floor = std::max(floor, raw.size() - window);
    qsizetype pos = raw.size();
    std::optional<std::pair<qsizetype, qsizetype>> after; // the word to the right
    while (pos > floor) {
        qsizetype end = pos;
        while (end > floor && isTokenSeparator(raw[end - 1]))
            --end;
        if (end <= floor)
            break;
        qsizetype start = end;
        while (start > 0 && !isTokenSeparator(raw[start - 1]))
            --start;
        if (after) {
            const QStringView word = raw.sliced(start, end - start);
            const QStringView next = raw.sliced(after->first, after->second - after->first);
            if (isSentenceMark(CT::lastUnit(word)) && !NumberFormatting::mayBelongToNumber(word) &&
                !NumberFormatting::mayBelongToNumber(next))
                return std::pair{end + 1, after->second};
        }
        after = std::pair{start, end};
        pos = start;
    }
    return std::nullopt;
}

// The finished prefix carried forward to the latest cut of `raw`, once what an edit reached
// back into is dropped: only the text between the last cut that holds and the new one goes
// through the passes.
ProcessedPrefix extended(const Lookups& lookups, RenderSettings settings, ProcessedPrefix prefix, const QString& raw,
                         qsizetype untouched)
{
    prefix.keepHolding(untouched, raw.size());
    const qsizetype from = prefix.cuts.empty() ? 0 : prefix.cuts.back().raw;
    const std::optional<std::pair<qsizetype, qsizetype>> cut =
        latestCut(raw, prefix.cuts.empty() ? 0 : prefix.cuts.back().guard);
    if (!cut)
        return prefix;
    const QString piece = Renderer::postProcess(lookups, settings, raw.mid(from, cut->first - from));
    prefix.text += piece; // held by nothing else, so appended in place
    appendLineTokens(prefix.tokens, piece);
    prefix.cuts.push_back({cut->first, cut->second, prefix.text.size(), prefix.tokens.size()});
    return prefix;
}

} // namespace

namespace {

// A rendering of list[first..] through the cache; `hashes`, when given, are the list's running
// hashes, which stand in for comparing the words the kept state depends on.
Rendered renderThrough(const Lookups& lookups, RenderSettings settings, const QStringList& list, qsizetype first,
                       const WordHashes* hashes, bool leadingSpace, StartCase startCase, bool afterSelection,
                       bool inlineInsert, std::unique_ptr<RenderCache::State>& cache)
{
    const std::span<const QString> words(list.constData() + first, size_t(list.size() - first));
    if (hashes && hashes->size() < list.size())
        hashes = nullptr; // not the list's: the words are compared instead
    const QList<Vocabulary::Term> terms = Vocabulary::terms();
    RenderCache::State* kept = cache.get();
    if (!kept || !kept->fits(list, first, hashes, leadingSpace, startCase, afterSelection, inlineInsert, settings,
                                terms)) {
        auto fresh = std::make_unique<RenderCache::State>();
        fresh->leadingSpace = leadingSpace;
        fresh->startCase = startCase;
        fresh->afterSelection = afterSelection;
        fresh->inlineInsert = inlineInsert;
        fresh->settings = settings;
        fresh->terms = terms;
        fresh->first = first;
        fresh->hashed = hashes != nullptr;
        fresh->at.afterSelection = afterSelection;
        cache = std::move(fresh);
        kept = cache.get();
    }
    const qsizetype from = kept->at.cursor;
    TailRenderings tails;
    // The pass borrows the kept state and gives it back moved up to where this list settled, so
    // neither the text nor its undo record is copied.
    Renderer pass(lookups, settings, words, leadingSpace, startCase, afterSelection, inlineInsert, tails, 0, &kept->at);
    Rendered result;
    try {
        result = pass.run(&kept->prefix);
    } catch (...) {
        cache.reset(); // the borrowed state is gone with the pass
        throw;
    }
    kept->at = pass.giveBack();

    // Move the finished prefix up with the kept state.
    const qsizetype settled = pass.settled();
    if (settled > from) {
        kept->prefix =
            extended(lookups, settings, std::move(kept->prefix), kept->at.text.str(), kept->at.text.lowWater());
        kept->looked = std::max({kept->looked, kept->at.cursor, pass.settledLooked()});
        if (hashes)
            kept->lookedHash = hashes->at(first + kept->looked);
        else
            kept->words = list;
    }
    return result;
}

} // namespace

Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& words, bool leadingSpace,
                StartCase startCase, bool afterSelection, bool inlineInsert, RenderCache& cache)
{
    Rendered result = renderThrough(lookups, settings, words, 0, nullptr, leadingSpace, startCase, afterSelection,
                                    inlineInsert, cache.state_);
    cache.counted();
    return result;
}

Rendered render(const Lookups& lookups, RenderSettings settings, const QStringList& list, qsizetype first,
                const WordHashes& hashes, bool leadingSpace, StartCase startCase, bool afterSelection,
                bool inlineInsert, RenderCache& cache)
{
    Rendered result = renderThrough(lookups, settings, list, first, &hashes, leadingSpace, startCase, afterSelection,
                                    inlineInsert, cache.state_);
    cache.counted();
    return result;
}

qsizetype RenderCache::keptFromLast() const { return state_ ? state_->prefix.out.keptFromLast : 0; }
void RenderCache::counted() { ++renderings_; }

RenderCache::RenderCache() = default;
RenderCache::~RenderCache() = default;
RenderCache::RenderCache(const RenderCache&) {}
RenderCache& RenderCache::operator=(const RenderCache& other)
{
    if (this != &other)
        state_.reset();
    return *this;
}
RenderCache::RenderCache(RenderCache&&) noexcept = default;
RenderCache& RenderCache::operator=(RenderCache&&) noexcept = default;
void RenderCache::reset() { state_.reset(); }

// --- Text edits. ---

std::optional<std::pair<int, int>> findLast(const QStringList& words, const QString& text)
{
    return exactLastRun(words, CharText(text));
}

bool replaceLast(const Lookups& lookups, const QStringList& words, const QString& replacement, QString& text)
{
    const std::optional<TextEdit> edit = replaceLastEdit(lookups, words, replacement, text);
    if (edit)
        text.replace(edit->from, edit->length, edit->insert);
    return bool(edit);
}

bool removeLast(const QString& word, QString& text)
{
    const std::optional<TextEdit> edit = removeLastEdit(word, text);
    if (edit)
        text.replace(edit->from, edit->length, edit->insert);
    return bool(edit);
}

void deleteLastSentence(QString& text) { text.truncate(keptByDeletingLastSentence(text)); }
void deleteLastWord(QString& text) { text.truncate(keptByDeletingLastWord(text)); }

int sentenceStart(const QString& text)
{
    const CharText chars(text);
    const int count = chars.count();
    int end = count;
    if (end > 0 && isSentenceMark(chars.unit(end - 1)))
        --end;
    int position = 0;
    for (int k = end - 1; k >= 0; --k) {
        if (isSentenceEnd(chars.unit(k))) {
            position = k + 1;
            break;
        }
    }
    while (position < count && chars.unit(position) == u' ')
        ++position;
    return position;
}

QList<DisplayToken> pillTokens(const QString& text, const QList<DisplayToken>& spoken)
{
    qsizetype trailingStart = spoken.size();
    while (trailingStart > 0 && spoken[trailingStart - 1].isCommand)
        --trailingStart;
    QList<DisplayToken> lines;
    appendLineTokens(lines, text);
    return withTrailingCommands(std::move(lines), spoken.mid(trailingStart));
}

// --- Casing rules. ---

namespace {

// No uppercase code point after the first.
bool restIsNotUpper(QStringView word)
{
    bool first = true;
    for (char32_t cp : word.toUcs4()) {
        if (!first && QChar::isUpper(cp))
            return false;
        first = false;
    }
    return true;
}

bool inDictionary(const Lookups& lookups, const QString& word)
{
    return lookups.dictionaryContains && lookups.dictionaryContains(word);
}

} // namespace

bool lowercaseIsSafe(const QString& word)
{
    return !word.isEmpty() && CT::startsUpper(word) && restIsNotUpper(word) &&
           midSentenceLowercase().contains(normalForm(word));
}

bool isCommonNoun(const Lookups& lookups, const QString& word)
{
    const QString w = foldApostrophes(CT::trimPunctuation(word).toString());
    if (w == u"I"_s || !CT::startsUpper(w) || !restIsNotUpper(w))
        return false;
    if (lookups.findApp && lookups.findApp(w))
        return false;
    if (inDictionary(lookups, w))
        return false; // listed capitalised: a proper noun
    const QString lower = w.toLower();
    if (inDictionary(lookups, lower))
        return true;
    static const QStringList suffixes{"'s", "es", "s", "ed", "d", "ing", "ly"};
    const int lowerLength = CT::length(lower);
    for (const QString& suffix : suffixes) {
        if (!lower.endsWith(suffix) || lowerLength <= suffix.size() + 2)
            continue;
        const QString stem = lower.chopped(suffix.size());
        if (inDictionary(lookups, stem) && !inDictionary(lookups, CT::withFirstUpper(stem)))
            return true;
    }
    return false;
}

QString lowercasingSentenceStarts(const Lookups& lookups, const QString& text)
{
    QString result;
    result.reserve(text.size());
    bool atStart = true;
    QString pending;
    auto finish = [&] {
        if (pending.isEmpty())
            return;
        if (atStart && (lowercaseIsSafe(pending) || isCommonNoun(lookups, pending)))
            pending = CT::withFirstLower(pending);
        result += pending;
        atStart = isSentenceMark(CT::lastUnit(pending));
        pending.clear();
    };
    for (QChar c : text) {
        if (c == u' ' || c == u'\n') {
            finish();
            result += c;
            if (c == u'\n')
                atStart = true;
        } else {
            pending += c;
        }
    }
    finish();
    return result;
}

std::optional<int> tabPosition(const QStringList& input)
{
    static const QList<QStringList> verbs{{"open"}, {"go", "to"}, {"switch", "to"}, {"jump", "to"}};
    QStringList words;
    for (const QString& w : input)
        if (w != u"the"_s)
            words.push_back(w);
    for (const QStringList& verb : verbs) {
        if (words.size() >= verb.size() && std::equal(verb.begin(), verb.end(), words.begin())) {
            words.remove(0, verb.size());
            break;
        }
    }
    if (words.size() != 2)
        return std::nullopt;
    if (words[1] == u"tab"_s) {
        if (words[0] == u"last"_s)
            return 0;
        if (auto it = ordinals().constFind(words[0]); it != ordinals().constEnd())
            return *it;
    }
    if (words[0] == u"tab"_s) {
        if (auto it = cardinals().constFind(words[1]); it != cardinals().constEnd())
            return *it;
        // A decimal integer, sign "+" allowed; never negative (a "-" is trimmed as punctuation),
        // and nine digits at most, far beyond any tab.
        QStringView digits = words[1];
        if (digits.startsWith(u'+'))
            digits = digits.mid(1);
        if (digits.isEmpty() || digits.size() > 9)
            return std::nullopt;
        for (QChar c : digits)
            if (c < u'0' || c > u'9')
                return std::nullopt;
        return digits.toInt();
    }
    return std::nullopt;
}

StartCase Rendered::caseForSelection() const
{
    const int length = CT::length(text);
    const int prefix = length - selectOffset - selectLast;
    if (prefix < 1)
        return StartCase::capitalize;
    QString p = CT::slice(text, 0, prefix);
    while (CT::lastUnit(p) == u' ')
        p.chop(1);
    if (p.isEmpty() || isSentenceEnd(CT::lastUnit(p)))
        return StartCase::capitalize;
    return StartCase::lowercase;
}

std::optional<Rendered> commandModeAction(const Lookups& lookups, const QString& text)
{
    static const QList<QStringList> prefixes{
        {"please"}, {"can", "you"}, {"could", "you"}, {"would", "you"}, {"will", "you"},
        {"go", "ahead", "and"}, {"hey"}, {"okay"}, {"ok"}, {"now"}, {"just"}, {"i", "want", "to"},
        {"let's"}, {"lets"},
    };
    const QString t = CT::trimChars(foldApostrophes(text.toLower()), u".?!, ").toString();
    QStringList words;
    qsizetype pieceStart = 0;
    for (qsizetype k = 0; k <= t.size(); ++k) {
        if (k < t.size() && t[k] != u' ' && t[k] != u',')
            continue;
        const QString trimmed = CT::trimChars(QStringView(t).mid(pieceStart, k - pieceStart), u".?!").toString();
        if (!trimmed.isEmpty())
            words.push_back(trimmed);
        pieceStart = k + 1;
    }
    for (bool removed = true; removed;) {
        removed = false;
        for (const QStringList& prefix : prefixes) {
            if (words.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin())) {
                words.remove(0, prefix.size());
                removed = true;
            }
        }
    }
    for (const char16_t* suffix : {u"please", u"now", u"me", u"for"})
        if (words.size() >= 2 && words.back() == QStringView(suffix))
            words.removeLast();
    if (words.isEmpty())
        return std::nullopt;
    words.first() = CT::withFirstUpper(words.first());
    words.last() += u'.';
    // The text must come out empty, which no writing switch changes.
    Rendered rendering = render(lookups, RenderSettings{}, words, false, StartCase::keep, false, false);
    const bool acts = rendering.open || rendering.tab || rendering.pressReturn;
    if (acts && rendering.text.trimmed().isEmpty())
        return rendering;
    return std::nullopt;
}

// --- Action names. ---

QString TabAction::caseName() const
{
    switch (kind) {
    case Kind::tab: return QStringLiteral("tab");
    case Kind::tabNumber: return QStringLiteral("tabNumber");
    case Kind::profile: return QStringLiteral("profile");
    case Kind::nextTab: return QStringLiteral("nextTab");
    case Kind::previousTab: return QStringLiteral("previousTab");
    case Kind::scrollDown: return QStringLiteral("scrollDown");
    case Kind::scrollUp: return QStringLiteral("scrollUp");
    case Kind::scrollToTop: return QStringLiteral("scrollToTop");
    case Kind::scrollToBottom: return QStringLiteral("scrollToBottom");
    case Kind::nextWindow: return QStringLiteral("nextWindow");
    case Kind::previousWindow: return QStringLiteral("previousWindow");
    case Kind::newTab: return QStringLiteral("newTab");
    case Kind::closeTab: return QStringLiteral("closeTab");
    case Kind::reopenTab: return QStringLiteral("reopenTab");
    case Kind::newWindow: return QStringLiteral("newWindow");
    }
    return {};
}

QString TabAction::description() const
{
    auto quoted = [](const QString& value) {
        QString out = QStringLiteral("\"");
        for (QChar c : value) {
            if (c == u'"' || c == u'\\')
                out += u'\\';
            if (c == u'\n')
                out += u"\\n";
            else if (c == u'\t')
                out += u"\\t";
            else if (c == u'\r')
                out += u"\\r";
            else
                out += c;
        }
        return out + u'"';
    };
    switch (kind) {
    case Kind::tab:
    case Kind::profile: return caseName() + u'(' + quoted(text) + u')';
    case Kind::tabNumber: return caseName() + u'(' + QString::number(number) + u')';
    default: return caseName();
    }
}

bool operator==(const TabAction& a, const TabAction& b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case TabAction::Kind::tab:
    case TabAction::Kind::profile: return a.text == b.text;
    case TabAction::Kind::tabNumber: return a.number == b.number;
    default: return true;
    }
}

} // namespace korvel::VoiceCommands
