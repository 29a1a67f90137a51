#include "commands/voice_commands.h"

#include "commands/command_text.h"
#include "engine/number_formatting.h"
#include "engine/system_dictionary.h"
#include "engine/text_scan.h"
#include "engine/vocabulary.h"

#include <QHash>
#include <QSet>

#include <unordered_map>

namespace korvel::VoiceCommands {

namespace CT = CommandText;
using namespace Qt::StringLiterals;

namespace {

bool systemWordListContains(const QString& word) { return SystemDictionary::words().contains(word); }

std::optional<QUrl> findsNoUrl(const QString&) { return std::nullopt; }
std::optional<QString> findsNoName(const QString&) { return std::nullopt; }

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

void trimTrailingSpaces(QString& text)
{
    while (CT::lastUnit(text) == u' ')
        text.chop(1);
}

void chopWhileLastIn(QString& text, QStringView marks)
{
    for (QChar c = CT::lastUnit(text); !c.isNull() && marks.contains(c); c = CT::lastUnit(text))
        text.chop(1);
}

void trimDanglingComma(QString& text)
{
    trimTrailingSpaces(text);
    chopWhileLastIn(text, u",;:");
}

void attach(QString& text, const QString& mark)
{
    trimTrailingSpaces(text);
    chopWhileLastIn(text, u",.?!:;");
    text += mark;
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

QString joinTrimmed(const QStringList& words, qsizetype from, qsizetype to, QStringView chars)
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

// --- The renderer. ---

enum class Selection { none, lastSentence, all, named };

// The renderings of the words after a "select" sentence, by the index in the top-level list
// where they start. Each is rendered once per top-level call: without this, a list with many
// "select" sentences would render its tail again at every one of them, exponentially often.
using TailRenderings = std::unordered_map<qsizetype, Rendered>;

class Renderer {
public:
    Renderer(const QStringList& words, bool leadingSpace, StartCase startCase, bool afterSelection,
             bool inlineInsert, TailRenderings& tails, qsizetype base = 0)
        : words_(words), count_(words.size()), leadingSpace_(leadingSpace), startCase_(startCase),
          afterSelection_(afterSelection), inline_(inlineInsert), tails_(tails), base_(base)
    {
        norms_.reserve(count_);
        for (const QString& w : words)
            norms_.push_back(normalForm(w));
        // Sentence ends and word counts, so the tests at each sentence boundary cost no scan.
        sentenceEnds_.resize(size_t(count_));
        for (qsizetype k = count_ - 1; k >= 0; --k) {
            const bool ends = isSentenceMark(CT::lastUnit(words_[k]));
            sentenceEnds_[size_t(k)] = ends || k == count_ - 1 ? k + 1 : sentenceEnds_[size_t(k + 1)];
        }
        profilesBefore_.assign(size_t(count_) + 1, 0);
        besidesTheBefore_.assign(size_t(count_) + 1, 0);
        for (qsizetype k = 0; k < count_; ++k) {
            profilesBefore_[size_t(k + 1)] = profilesBefore_[size_t(k)] + (norms_[size_t(k)] == u"profile"_s);
            besidesTheBefore_[size_t(k + 1)] = besidesTheBefore_[size_t(k)] + (norms_[size_t(k)] != u"the"_s);
        }
    }

    Rendered run()
    {
        while (cursor_ < count_) {
            closeToken();
            plainWord_ = false;
            pressReturn_ = false;
            selection_ = Selection::none;
            p1_ = norm(0);
            p2_ = p1_ + u' ' + norm(1);
            p3_ = p2_ + u' ' + norm(2);
            if (atSentenceBoundary() && sentenceAction())
                break;
            if (wordStep())
                break;
        }
        return finish();
    }

private:
    const QString& norm(qsizetype k) const
    {
        static const QString empty;
        return cursor_ + k < count_ ? norms_[size_t(cursor_ + k)] : empty;
    }

    qsizetype sentenceEnd(qsizetype from) const
    {
        return from >= count_ ? from : sentenceEnds_[size_t(from)];
    }

    bool textEndsSentence() const { return isSentenceEnd(lastBeforeSpacesAndTabs(text_)); }

    bool atSentenceBoundary() const
    {
        return CT::startsUpper(words_[cursor_]) || text_.isEmpty() || textEndsSentence();
    }

    bool atSentenceStart() const
    {
        return CT::startsUpper(words_[cursor_]) || (!text_.isEmpty() && textEndsSentence());
    }

    void snapshot() { undo_.push_back(text_); }

    void popUndo()
    {
        if (!undo_.empty()) {
            text_ = undo_.back();
            undo_.pop_back();
        }
    }

    void closeToken()
    {
        if (tokenStart_ >= cursor_)
            return;
        if (plainWord_) {
            tokens_.push_back({words_[tokenStart_], false});
        } else {
            QString joined = QStringLiteral("<");
            for (qsizetype k = tokenStart_; k < cursor_; ++k) {
                if (k > tokenStart_)
                    joined += u' ';
                joined += norms_[size_t(k)];
            }
            joined += u'>';
            tokens_.push_back({joined, true});
        }
        tokenStart_ = cursor_;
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
            found = TabAction::tab(joinTrimmed(words_, cursor_ + 3, end, u".?!, "));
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
        qsizetype from = cursor_ + profileAt + 1;
        qsizetype to = end;
        if (profileAt == s.size() - 1) {
            from = cursor_ + verbLength;
            to = cursor_ + profileAt;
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
        return findProfile ? findProfile(name.join(u' ')) : std::nullopt;
    }

    // Whether the sentence could be a stop or browser phrase at all: every fixed phrase has at
    // most four words, a tab position at most four besides "the", and the other two forms start
    // with "switch to tab"/"go to tab" or hold "profile". Long capitalised runs then cost no
    // sentence building on every word.
    bool mayBeBrowserOrStop(qsizetype end) const
    {
        if (end - cursor_ <= 4 || p3_ == u"switch to tab"_s || p3_ == u"go to tab"_s)
            return true;
        if (profilesBefore_[size_t(end)] > profilesBefore_[size_t(cursor_)])
            return true;
        return besidesTheBefore_[size_t(end)] - besidesTheBefore_[size_t(cursor_)] <= 4;
    }

    bool sentenceAction()
    {
        const qsizetype end = sentenceEnd(cursor_);
        if (!mayBeBrowserOrStop(end))
            return openAction();
        QStringList s;
        s.reserve(end - cursor_);
        for (qsizetype k = cursor_; k < end; ++k)
            s.push_back(norms_[size_t(k)]);
        const QString sText = s.join(u' ');

        if (sText == u"stop dictation"_s || sText == u"stop dictating"_s || sText == u"stop listening"_s) {
            trimDanglingComma(text_);
            stop_ = true;
            cursor_ = end;
            return true;
        }
        if (std::optional<TabAction> action = browserAction(s, sText, end)) {
            trimDanglingComma(text_);
            tab_ = std::move(action);
            cursor_ = resumeAt_ = end;
            return true;
        }
        return openAction();
    }

    bool openAction()
    {
        qsizetype nameStart = -1;
        const bool goTo = p2_ == u"go to"_s;
        if (p1_ == u"open"_s || p1_ == u"launch"_s)
            nameStart = cursor_ + 1;
        else if (p2_ == u"switch to"_s || goTo)
            nameStart = cursor_ + 2;
        // A name past the end, or one of nothing but marks, can name nothing: no look-up is asked.
        if (nameStart < 0 || nameStart >= count_)
            return false;
        const qsizetype nameEnd = sentenceEnd(nameStart);
        const QString name = joinTrimmed(words_, nameStart, nameEnd, u".?!, ");
        if (name.isEmpty())
            return false;
        std::optional<OpenTarget> target;
        if (goTo && findWebsite) {
            if (std::optional<QUrl> url = findWebsite(name))
                target = OpenTarget::website(*url);
        }
        if (!target && findApp) {
            if (std::optional<QUrl> url = findApp(name))
                target = OpenTarget::app(*url);
        }
        if (!target)
            return false;
        open_ = std::move(target);
        trimDanglingComma(text_);
        cursor_ = resumeAt_ = nameEnd;
        return true;
    }

    // --- Word-level steps. Returns true when the step ends the loop. ---

    bool wordStep()
    {
        const bool sentenceStart = atSentenceStart();

        // Rewrite.
        if ((p2_ == u"rewrite that"_s || p2_ == u"rewrite this"_s) && sentenceStart && cursor_ + 2 < count_ &&
            !nothingDictated(text_)) {
            rewrite_ = joinTrimmed(words_, cursor_ + 2, count_, u".?!, ");
            trimTrailingSpaces(text_);
            cursor_ = count_;
            return true;
        }
        // Spoken punctuation; at the start of a segment the names are typed as words.
        if (!text_.isEmpty()) {
            const auto& marks = punctuation();
            if (auto it = marks.constFind(p2_); it != marks.constEnd()) {
                punctuate(*it, 2);
                return false;
            }
            if (auto it = marks.constFind(p1_); it != marks.constEnd()) {
                // "period" inside a phrase ("the period of time") is a word unless punctuated.
                const bool convert = p1_ != u"period"_s || cursor_ == count_ - 1 ||
                                     CT::endsWithPunctuation(words_[cursor_]);
                if (convert) {
                    punctuate(*it, 1);
                    return false;
                }
            }
        }
        // Deleting the selection made just before this segment.
        if (afterSelection_ && nothingDictated(text_)) {
            int length = 0;
            if (p2_ == u"delete that"_s || p2_ == u"scratch that"_s || p2_ == u"delete it"_s)
                length = 2;
            else if (p1_ == u"delete"_s)
                length = 1;
            if (length > 0) {
                beyond_.push_back({int(cursor_), BeyondKind::selection});
                text_.clear();
                afterSelection_ = false;
                suppressLeadingSpace_ = true;
                cursor_ += length;
                return false;
            }
        }
        if (sentenceStart && p1_ == u"replace"_s && replaceStep())
            return false;
        if (sentenceStart && p1_ == u"select"_s && norm(1) != u"that"_s && norm(1) != u"all"_s && !norm(1).isEmpty()) {
            if (std::optional<bool> ended = selectStep())
                return *ended;
        }
        if ((p3_ == u"delete the word"_s || p3_ == u"remove the word"_s) && cursor_ + 3 < count_) {
            snapshot();
            removeLast(norm(3), text_);
            cursor_ += 4;
            return false;
        }
        if (p1_ == u"delete"_s) {
            const QString& next = norm(1);
            if (next != u"that"_s && next != u"last"_s && next != u"the"_s && next != u"it"_s && !next.isEmpty()) {
                QString copy = text_;
                if (removeLast(next, copy)) {
                    snapshot();
                    text_ = copy;
                    cursor_ += 2;
                    return false;
                }
            }
        }
        if (p2_ == u"new line"_s || p2_ == u"new paragraph"_s) {
            snapshot();
            trimTrailingSpaces(text_);
            text_ += p2_ == u"new line"_s ? QStringLiteral("\n") : QStringLiteral("\n\n");
            capitalizeNext_ = true;
            cursor_ += 2;
            return false;
        }
        if (p2_ == u"scratch that"_s || p2_ == u"delete that"_s) {
            if (nothingDictated(text_)) {
                beyond_.push_back({int(cursor_), BeyondKind::sentence});
                text_.clear();
                suppressLeadingSpace_ = false;
            }
            snapshot();
            deleteLastSentence(text_);
            cursor_ += 2;
            return false;
        }
        if (p3_ == u"delete last word"_s) {
            if (nothingDictated(text_)) {
                beyond_.push_back({int(cursor_), BeyondKind::word});
                text_.clear();
                suppressLeadingSpace_ = true;
            }
            snapshot();
            deleteLastWord(text_);
            cursor_ += 3;
            return false;
        }
        if (p2_ == u"undo that"_s) {
            popUndo();
            cursor_ += 2;
            return false;
        }
        if (p2_ == u"select that"_s) {
            trimTrailingSpaces(text_);
            cursor_ += 2;
            selection_ = Selection::lastSentence;
            return false;
        }
        if ((p2_ == u"press enter"_s || p2_ == u"press return"_s) && cursor_ + 2 >= count_) {
            trimDanglingComma(text_);
            cursor_ += 2;
            pressReturn_ = true;
            return false;
        }
        if (p2_ == u"select all"_s) {
            trimTrailingSpaces(text_);
            cursor_ += 2;
            selection_ = Selection::all;
            return false;
        }
        if (p1_ == u"undo"_s && cursor_ == count_ - 1) {
            popUndo();
            cursor_ += 1;
            return false;
        }
        plainWord();
        return false;
    }

    void punctuate(const QString& mark, int length)
    {
        attach(text_, mark);
        capitalizeNext_ = isSentenceMark(mark[0]);
        cursor_ += length;
    }

    bool replaceStep()
    {
        const qsizetype end = sentenceEnd(cursor_);
        QStringList t;
        for (qsizetype k = cursor_ + 1; k < end; ++k)
            t.push_back(norms_[size_t(k)]);
        const qsizetype with = t.indexOf(QStringLiteral("with"));
        if (with < 1 || with >= t.size() - 1)
            return false;
        const QString replacement = joinTrimmed(words_, cursor_ + 2 + with, end, u".?!, ");
        const QString before = text_;
        if (!replaceLast(t.mid(0, with), replacement, text_))
            return false;
        undo_.push_back(before);
        cursor_ = end;
        return true;
    }

    // Empty when the step does not apply; otherwise whether it ended the loop.
    std::optional<bool> selectStep()
    {
        const qsizetype end = sentenceEnd(cursor_);
        QStringList t;
        for (qsizetype k = cursor_ + 1; k < end; ++k)
            if (!norms_[size_t(k)].isEmpty())
                t.push_back(norms_[size_t(k)]);
        if (t.isEmpty() || !findLast(t, text_))
            return std::nullopt;
        if (end < count_) {
            auto cached = tails_.find(base_ + end);
            if (cached == tails_.end()) {
                const QStringList rest = words_.mid(end);
                Rendered tail = Renderer(rest, false, StartCase::keep, false, false, tails_, base_ + end).run();
                cached = tails_.emplace(base_ + end, std::move(tail)).first;
            }
            const Rendered& inner = cached->second;
            const QString replacement = CT::trimChars(inner.text, u".?!, \n").toString();
            const QString before = text_;
            if (replaceLast(t, replacement, text_)) {
                undo_.push_back(before);
                pressReturn_ = inner.pressReturn;
                cursor_ = count_;
                return true;
            }
        }
        trimTrailingSpaces(text_);
        cursor_ = end;
        selection_ = Selection::named;
        selected_ = t;
        return false;
    }

    void plainWord()
    {
        QString w = words_[cursor_];
        if (text_.isEmpty()) {
            if (leadingSpace_ && !suppressLeadingSpace_)
                text_ = QStringLiteral(" ");
        } else {
            const QChar last = CT::lastUnit(text_);
            if (last != u'\n' && last != u' ')
                text_ += u' ';
        }
        QStringView beforeSpaces(text_);
        while (CT::lastUnit(beforeSpaces) == u' ')
            beforeSpaces.chop(1);
        if (beforeSpaces.isEmpty()) {
            if (startCase_ == StartCase::lowercase && (lowercaseIsSafe(w) || isCommonNoun(w)))
                w = CT::withFirstLower(w);
            else if (startCase_ == StartCase::capitalize)
                w = CT::withFirstUpper(w);
            if (capitalizeNext_)
                w = CT::withFirstUpper(w);
        } else if (capitalizeNext_) {
            w = CT::withFirstUpper(w);
        } else {
            const QChar c = CT::lastUnit(beforeSpaces);
            const bool keeps = isSentenceEnd(c) || c == u':';
            if (!keeps && lowercaseIsSafe(w))
                w = CT::withFirstLower(w);
        }
        text_ += w;
        plainWord_ = true;
        capitalizeNext_ = false;
        cursor_ += 1;
    }

    // --- The tail. ---

    Rendered finish()
    {
        closeToken();
        trimTrailingSpaces(text_);
        if (writeNumbersAsDigits)
            text_ = applyNumbers(text_);
        if (lowercaseSentenceStarts)
            text_ = lowercasingSentenceStarts(text_);
        text_ = applyVocabulary(text_);
        if (inline_ && text_.endsWith(u'.') && !text_.endsWith(u".."))
            text_.chop(1);

        Rendered result;
        const int length = CT::length(text_);
        switch (selection_) {
        case Selection::none:
            break;
        case Selection::lastSentence:
            result.selectLast = length - sentenceStart(text_);
            break;
        case Selection::all:
            result.selectLast = length - (leadingSpace_ && text_.startsWith(u' ') ? 1 : 0);
            break;
        case Selection::named: {
            QString spoken = selected_.join(u' ');
            if (writeNumbersAsDigits)
                spoken = applyNumbers(spoken);
            spoken = applyVocabulary(spoken);
            QStringList written;
            for (const QString& piece : spoken.split(u' ', Qt::SkipEmptyParts))
                written.push_back(normalForm(piece));
            std::optional<std::pair<int, int>> range = findLast(written, text_);
            if (!range)
                range = findLast(selected_, text_);
            if (range) {
                result.selectLast = range->second - range->first;
                result.selectOffset = length - range->second;
            }
            break;
        }
        }
        result.selectLast = std::max(0, result.selectLast);
        result.selectOffset = std::max(0, result.selectOffset);
        result.display = pillTokens(text_, tokens_);
        result.text = std::move(text_);
        result.pressReturn = pressReturn_;
        result.rewrite = std::move(rewrite_);
        result.beyond = std::move(beyond_);
        result.open = std::move(open_);
        result.tab = std::move(tab_);
        result.stop = stop_;
        result.resumeAt = int(resumeAt_);
        return result;
    }

    static QString applyNumbers(const QString& text);
    static QString applyVocabulary(const QString& text);

    const QStringList& words_;
    const qsizetype count_;
    std::vector<QString> norms_;
    std::vector<qsizetype> sentenceEnds_;
    std::vector<int> profilesBefore_;
    std::vector<int> besidesTheBefore_;
    const bool leadingSpace_;
    const StartCase startCase_;
    bool afterSelection_;
    const bool inline_;
    TailRenderings& tails_;
    const qsizetype base_; // index of words_[0] in the top-level list

    QString text_;
    qsizetype cursor_ = 0;
    QList<DisplayToken> tokens_;
    qsizetype tokenStart_ = 0;
    bool plainWord_ = false;
    QList<Beyond> beyond_;
    std::vector<QString> undo_;
    bool capitalizeNext_ = false;
    bool suppressLeadingSpace_ = false;
    bool pressReturn_ = false;
    Selection selection_ = Selection::none;
    QStringList selected_;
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
QString Renderer::applyVocabulary(const QString& text)
{
    const QList<Vocabulary::Term> terms = Vocabulary::terms();
    if (terms.isEmpty() || text.isEmpty())
        return text;
    return Vocabulary::apply(text, writeNumbersAsDigits ? Vocabulary::withSpokenNumbersAsDigits(terms) : terms);
}

} // namespace

UrlLookup findApp = findsNoUrl;
UrlLookup findWebsite = findsNoUrl;
NameLookup findProfile = findsNoName;
WordListTest dictionaryContains = systemWordListContains;
bool writeNumbersAsDigits = true;
bool lowercaseSentenceStarts = false;

void resetToDefaults()
{
    findApp = findsNoUrl;
    findWebsite = findsNoUrl;
    findProfile = findsNoName;
    dictionaryContains = systemWordListContains;
    writeNumbersAsDigits = true;
    lowercaseSentenceStarts = false;
}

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

Rendered render(const QStringList& words, bool leadingSpace, StartCase startCase, bool afterSelection,
                bool inlineInsert)
{
    TailRenderings tails;
    return Renderer(words, leadingSpace, startCase, afterSelection, inlineInsert, tails).run();
}

// --- Text edits. ---

std::optional<std::pair<int, int>> findLast(const QStringList& words, const QString& text)
{
    if (words.isEmpty())
        return std::nullopt;
    const CharText chars(text);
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

bool replaceLast(const QStringList& words, const QString& replacement, QString& text)
{
    const std::optional<std::pair<int, int>> range = findLast(words, text);
    if (!range || replacement.isEmpty())
        return false;
    const CharText chars(text);
    QChar before;
    bool found = false;
    for (int k = range->first - 1; k >= 0; --k) {
        if (chars.unit(k) != u' ') {
            before = chars.unit(k); // null for a character of several code units
            found = true;
            break;
        }
    }
    const QStringList pieces = replacement.split(u' ', Qt::SkipEmptyParts);
    const QString first = pieces.isEmpty() ? QString() : pieces.first();
    QString written = replacement;
    if (!found || isSentenceEnd(before))
        written = CT::withFirstUpper(replacement);
    else if (lowercaseIsSafe(first) || isCommonNoun(first))
        written = CT::withFirstLower(replacement);
    const int from = chars.offset(range->first);
    const int to = chars.offset(range->second);
    text.replace(from, to - from, written);
    return true;
}

bool removeLast(const QString& word, QString& text)
{
    if (word.isEmpty())
        return false;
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
            QString rest = text.mid(chars.offset(end));
            text = text.left(from) + CT::withFirstUpper(rest);
            return true;
        }
        int punctuationStart = it->end;
        while (punctuationStart > it->start && chars.isPunctuation(punctuationStart - 1))
            --punctuationStart;
        const QString kept = chars.mid(punctuationStart, it->end);
        const int spanStart = chars.unit(it->start - 1) == u' ' ? it->start - 1 : it->start;
        const int from = chars.offset(spanStart);
        text.replace(from, chars.offset(it->end) - from, kept);
        return true;
    }
    return false;
}

// A text that ends in a line break (after "new line", or after an earlier deletion) deletes
// the word or sentence before the break, and the break with it; otherwise a repeated deletion
// would find nothing before the break to take.
static void trimTrailingBreak(QString& text)
{
    trimTrailingSpaces(text);
    if (CT::lastUnit(text) != u'\n')
        return;
    while (CT::lastUnit(text) == u' ' || CT::lastUnit(text) == u'\n')
        text.chop(1);
}

void deleteLastSentence(QString& text)
{
    trimTrailingBreak(text);
    if (isSentenceMark(CT::lastUnit(text)))
        text.chop(1);
    while (!text.isEmpty() && !isSentenceEnd(CT::lastUnit(text)))
        text.chop(CT::lastLength(text));
}

void deleteLastWord(QString& text)
{
    trimTrailingBreak(text);
    while (!text.isEmpty()) {
        const QChar c = CT::lastUnit(text);
        if (c == u' ' || c == u'\n')
            break;
        text.chop(CT::lastLength(text));
    }
    trimTrailingSpaces(text);
}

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
    static const QString lineBreak = QStringLiteral("↵");
    qsizetype trailingStart = spoken.size();
    while (trailingStart > 0 && spoken[trailingStart - 1].isCommand)
        --trailingStart;

    QList<DisplayToken> result;
    const QStringList lines = text.split(u'\n');
    for (qsizetype l = 0; l < lines.size(); ++l) {
        if (l > 0)
            result.push_back({lineBreak, true});
        for (const QString& part : lines[l].split(u' ', Qt::SkipEmptyParts))
            result.push_back({part, false});
    }
    if (trailingStart < spoken.size()) {
        while (!result.isEmpty() && result.back().isCommand && result.back().text == lineBreak)
            result.pop_back();
        result.append(spoken.mid(trailingStart));
    }
    return result;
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

bool inDictionary(const QString& word) { return dictionaryContains && dictionaryContains(word); }

} // namespace

bool lowercaseIsSafe(const QString& word)
{
    return !word.isEmpty() && CT::startsUpper(word) && restIsNotUpper(word) &&
           midSentenceLowercase().contains(normalForm(word));
}

bool isCommonNoun(const QString& word)
{
    const QString w = foldApostrophes(CT::trimPunctuation(word).toString());
    if (w == u"I"_s || !CT::startsUpper(w) || !restIsNotUpper(w))
        return false;
    if (findApp && findApp(w))
        return false;
    if (inDictionary(w))
        return false; // listed capitalised: a proper noun
    const QString lower = w.toLower();
    if (inDictionary(lower))
        return true;
    static const QStringList suffixes{"'s", "es", "s", "ed", "d", "ing", "ly"};
    const int lowerLength = CT::length(lower);
    for (const QString& suffix : suffixes) {
        if (!lower.endsWith(suffix) || lowerLength <= suffix.size() + 2)
            continue;
        const QString stem = lower.chopped(suffix.size());
        if (inDictionary(stem) && !inDictionary(CT::withFirstUpper(stem)))
            return true;
    }
    return false;
}

QString lowercasingSentenceStarts(const QString& text)
{
    QString result;
    result.reserve(text.size());
    bool atStart = true;
    QString pending;
    auto finish = [&] {
        if (pending.isEmpty())
            return;
        if (atStart && (lowercaseIsSafe(pending) || isCommonNoun(pending)))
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

std::optional<Rendered> commandModeAction(const QString& text)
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
    Rendered rendering = render(words, false, StartCase::keep, false, false);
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
