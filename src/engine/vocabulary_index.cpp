#include "engine/vocabulary_index.h"

#include "engine/term_list_builds.h"
#include "engine/text_scan.h"

#include <algorithm>
#include <mutex>

namespace korvel {

namespace {

bool isPunctuation(char32_t c) { return TextScan::isPunctOutsideWords(c); }

QStringView leading(QStringView word) { return word.first(TextScan::prefixLength(word, isPunctuation)); }
QStringView trailing(QStringView word) { return word.last(TextScan::suffixLength(word, isPunctuation)); }
QStringView trimmedOfPunctuation(QStringView word) { return TextScan::trimmed(word, isPunctuation); }

// The word itself (shared, no copy) when it has no blanks to trim.
QString trimmedOfBlanks(const QString& word)
{
    const QStringView trimmed = TextScan::trimmed(word, [](char32_t c) { return c == U' ' || c == U'\t'; });
    return trimmed.size() == word.size() ? word : trimmed.toString();
}

// Characters are compared after canonical composition, as user-perceived characters are.
QString composed(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return s.normalized(QString::NormalizationForm_C);
    return s;
}

bool isAscii(QStringView s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// Appends s lower-cased to `to`, without a string of its own where s is plain ASCII.
void appendLower(QString& to, QStringView s)
{
    if (!isAscii(s)) {
        to.append(s.toString().toLower());
        return;
    }
    const qsizetype at = to.size();
    to.resize(at + s.size());
    char16_t* out = reinterpret_cast<char16_t*>(to.data()) + at;
    for (QChar c : s)
        *out++ = c.unicode() >= u'A' && c.unicode() <= u'Z' ? char16_t(c.unicode() + 32) : c.unicode();
}

// The parts of a spoken phrase: split at blanks and hyphens, empty parts skipped.
template <class Visit>
void forEachPart(QStringView phrase, Visit visit)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i <= phrase.size(); ++i)
        if (i == phrase.size() || phrase[i] == u' ' || phrase[i] == u'-') {
            if (i > start && !visit(phrase.sliced(start, i - start)))
                return;
            start = i + 1;
        }
}

bool isApostrophe(QChar c) { return TextScan::isApostrophe(c.unicode()); }

// The lengths of the plural and possessive endings a heard word may carry after a term: "s",
// "'s" and the plural possessive "s'" (either apostrophe). The longer ending comes first.
std::vector<qsizetype> endingLengths(QStringView word)
{
    std::vector<qsizetype> lengths;
    const qsizetype n = word.size();
    if (n >= 2 && ((isApostrophe(word[n - 2]) && word[n - 1] == u's') || (word[n - 2] == u's' && isApostrophe(word[n - 1]))))
        lengths.push_back(2);
    if (n >= 1 && word[n - 1] == u's')
        lengths.push_back(1);
    return lengths;
}

// The number of user-perceived characters, without splitting plain ASCII.
qsizetype characterCount(QStringView s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x80 || c == u'\r')
            return TextScan::graphemes(s).size();
    return s.size();
}

// A bucket of near-miss candidates: the first character and the length in characters. Two
// first characters may share a key; the search compares the character itself.
quint64 bucketKey(QStringView first, qsizetype length)
{
    return (quint64(qHash(first)) << 16) ^ quint64(length);
}

// Counts of the characters of a word, folded into a few slots. Each insertion, deletion or
// substitution changes the counts by at most one on each side, so the larger of the surplus
// and the shortfall never exceeds the edit distance: a cheap test before the distance itself.
VocabularyIndex::Bag bagOf(std::span<const QStringView> characters)
{
    VocabularyIndex::Bag bag{};
    for (QStringView c : characters) {
        size_t hash = 0; // a plain character lands in the slot of its code unit
        for (QChar unit : c)
            hash = hash * 31 + unit.unicode();
        quint8& slot = bag[hash % bag.size()];
        if (slot < 255)
            ++slot;
    }
    return bag;
}

int bagDistance(const VocabularyIndex::Bag& a, const VocabularyIndex::Bag& b)
{
    int surplus = 0, shortfall = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        const int d = int(a[k]) - int(b[k]);
        if (d > 0)
            surplus += d;
        else
            shortfall -= d;
    }
    return std::max(surplus, shortfall);
}

// The edit distance when it is at most `limit`, otherwise some value above it.
int boundedDistance(std::span<const QStringView> a, std::span<const QStringView> b, int limit)
{
    const qsizetype n = qsizetype(b.size());
    if (a.empty())
        return int(n);
    std::vector<int> row(size_t(n) + 1);
    for (qsizetype j = 0; j <= n; ++j)
        row[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= qsizetype(a.size()); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        int best = row[0];
        for (qsizetype j = 1; j <= n; ++j) {
            const int above = row[size_t(j)];
            const int substitution = diagonal + (a[size_t(i - 1)] == b[size_t(j - 1)] ? 0 : 1);
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, substitution});
            diagonal = above;
            best = std::min(best, row[size_t(j)]);
        }
        if (best > limit)
            return limit + 1; // every later row is at least as far
    }
    return row[size_t(n)];
}

} // namespace

int VocabularyIndex::distance(const QList<QStringView>& a, const QList<QStringView>& b)
{
    if (a.isEmpty())
        return int(b.size());
    QList<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            const int substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

VocabularyIndex::VocabularyIndex(const QList<Vocabulary::Term>& terms)
{
    rules_.reserve(terms.size() * 2);
    // Positions first: the buffers may still move while they grow, so views come at the end.
    std::vector<std::pair<qsizetype, qsizetype>> spokenAt; // offset and length in spokenText_
    spokenAt.reserve(size_t(terms.size()) * 3);
    {
        qsizetype length = 0;
        for (const Vocabulary::Term& term : terms) {
            length += 2 * term.word.size(); // the word, and its camel-case parts
            for (const QString& said : term.soundsLike)
                length += said.size();
        }
        spokenText_.reserve(length);
        lowerText_.reserve(length / 2);
    }
    std::vector<QString> words; // each term's word trimmed, for the candidates below
    words.reserve(size_t(terms.size()));
    for (const Vocabulary::Term& term : terms) {
        const QString& word = words.emplace_back(trimmedOfBlanks(term.word));
        if (word.isEmpty())
            continue;
        QString compound;
        // Only a word with a capital after its first character can split into camel-case parts.
        if (TextScan::prefixLength(QStringView(word).sliced(1), [](char32_t c) { return !QChar::isUpper(c); }) <
            word.size() - 1) {
            const QStringList parts = Vocabulary::splitCompound(word);
            if (parts.size() >= 2)
                compound = parts.join(u' ');
        }
        const qsizetype phraseCount = 1 + term.soundsLike.size() + (compound.isEmpty() ? 0 : 1);
        for (qsizetype k = 0; k < phraseCount; ++k) {
            const QString& phrase = k == 0 ? word : k <= term.soundsLike.size() ? term.soundsLike[k - 1] : compound;
            const qsizetype textBefore = spokenText_.size();
            const size_t first = spokenAt.size();
            bool valid = true;
            forEachPart(phrase, [&](QStringView part) {
                const qsizetype at = spokenText_.size();
                appendLower(spokenText_, trimmedOfPunctuation(part));
                valid = spokenText_.size() > at;
                if (valid)
                    spokenAt.emplace_back(at, spokenText_.size() - at);
                return valid;
            });
            if (valid && spokenAt.size() > first) {
                rules_.append({qsizetype(first), qsizetype(spokenAt.size() - first), word});
            } else {
                spokenText_.truncate(textBefore);
                spokenAt.resize(first);
            }
        }
    }
    spoken_.reserve(spokenAt.size());
    for (const auto& [at, length] : spokenAt)
        spoken_.push_back(QStringView(spokenText_).sliced(at, length));
    // Longest first, the order kept among rules of one length: a counting sort, as the lengths
    // are few.
    {
        std::vector<qsizetype> startOf;
        for (const Rule& rule : rules_) {
            if (size_t(rule.spokenCount) >= startOf.size())
                startOf.resize(size_t(rule.spokenCount) + 1);
            ++startOf[size_t(rule.spokenCount)];
        }
        qsizetype next = 0;
        for (size_t n = startOf.size(); n-- > 0;)
            next += std::exchange(startOf[n], next);
        QList<Rule> sorted(rules_.size());
        for (Rule& rule : rules_)
            sorted[startOf[size_t(rule.spokenCount)]++] = std::move(rule);
        rules_ = std::move(sorted);
    }
    // Chained from the last rule to the first, so each first word keeps its rules in order.
    nextWithFirstWord_.assign(size_t(rules_.size()), -1);
    firstRuleByWord_.reserve(rules_.size());
    for (qsizetype r = rules_.size() - 1; r >= 0; --r) {
        const QStringView first = spoken_[size_t(rules_[r].firstSpoken)];
        const auto it = firstRuleByWord_.find(WordKey{first});
        if (it == firstRuleByWord_.end()) {
            firstRuleByWord_.insert(WordKey{first}, r);
        } else {
            nextWithFirstWord_[size_t(r)] = *it;
            *it = r;
        }
    }

    // The candidates' lower-cased forms, then their characters once the text no longer moves.
    std::vector<std::pair<qsizetype, qsizetype>> lowerAt;
    std::vector<const QString*> stored;
    lowerAt.reserve(words.size());
    stored.reserve(words.size());
    for (const QString& word : words) {
        if (word.contains(u' ') || characterCount(word) <= 3)
            continue;
        const qsizetype at = lowerText_.size();
        if (isAscii(word))
            appendLower(lowerText_, word);
        else
            lowerText_.append(composed(word.toLower()));
        lowerAt.emplace_back(at, lowerText_.size() - at);
        stored.push_back(&word);
    }
    candidates_.reserve(lowerAt.size());
    characters_.reserve(size_t(lowerText_.size()));
    byLower_.reserve(qsizetype(lowerAt.size()));
    for (size_t i = 0; i < lowerAt.size(); ++i) {
        const QStringView lower = QStringView(lowerText_).sliced(lowerAt[i].first, lowerAt[i].second);
        const qsizetype firstCharacter = qsizetype(characters_.size());
        if (isAscii(lower) && !lower.contains(u'\r')) {
            for (qsizetype k = 0; k < lower.size(); ++k)
                characters_.push_back(lower.sliced(k, 1));
        } else {
            const QList<QStringView> split = TextScan::graphemes(lower);
            characters_.insert(characters_.end(), split.begin(), split.end());
        }
        const qsizetype count = qsizetype(characters_.size()) - firstCharacter;
        if (count == 0)
            continue;
        Candidate& c = candidates_.emplace_back(Candidate{*stored[i], lower, firstCharacter, count, {}});
        c.bag = bagOf(characters(c));
        const qsizetype at = qsizetype(candidates_.size()) - 1;
        byFirstAndLength_[bucketKey(characters_[size_t(firstCharacter)], count)].append(at);
        if (!byLower_.contains(WordKey{lower}))
            byLower_.insert(WordKey{lower}, at);
    }
}

namespace {

TermListBuilds<std::shared_ptr<const VocabularyIndex>>& indexBuilds()
{
    // A few recent lists are kept, so the renderer's and the polish step's lists do not push
    // each other out.
    static TermListBuilds<std::shared_ptr<const VocabularyIndex>> builds(
        [](const QList<Vocabulary::Term>& terms) { return std::make_shared<const VocabularyIndex>(terms); });
    return builds;
}

} // namespace

std::shared_ptr<const VocabularyIndex> VocabularyIndex::of(const QList<Vocabulary::Term>& terms)
{
    return indexBuilds().get(terms);
}

std::optional<QString> VocabularyIndex::nearMiss(QStringView heard, const SystemDictionary::WordSet& dictionary) const
{
    if (heard.size() <= 2 || candidates_.empty())
        return std::nullopt; // two UTF-16 units are never more than two characters
    const QString word = composed(heard.toString().toLower());
    const QList<QStringView> chars = TextScan::graphemes(word);
    if (chars.size() <= 2)
        return std::nullopt;
    for (QStringView c : chars) {
        const char32_t first = TextScan::codePointAt(c, 0);
        if (!TextScan::isWordCharacter(first))
            return std::nullopt;
    }
    // The closest candidate, the earliest in term order among equally close ones. The term
    // with a plural or possessive ending keeps that ending ("Kubernetes's docs", "two
    // Chromebooks", "the Chromebooks' screens") and counts as the closest of all.
    qsizetype best = -1;
    int bestDistance = 0;
    qsizetype bestEnding = 0;
    auto consider = [&](qsizetype at, int d, qsizetype ending) {
        if (best < 0 || d < bestDistance || (d == bestDistance && at < best)) {
            best = at;
            bestDistance = d;
            bestEnding = ending;
        }
    };
    for (qsizetype ending : endingLengths(word)) {
        const auto it = byLower_.constFind(WordKey{QStringView(word).chopped(ending)});
        if (it != byLower_.cend() && characters(candidates_[size_t(*it)]).front() == chars.first())
            consider(*it, 0, ending);
    }
    const qsizetype length = chars.size();
    const std::span<const QStringView> ours(chars.constData(), size_t(chars.size()));
    const Bag bag = bagOf(ours);
    for (qsizetype other = std::max<qsizetype>(length - 2, 1); other <= length + 2; ++other) {
        const int allowance = other < 7 ? 1 : 2;
        if (std::abs(other - length) > allowance)
            continue;
        const auto bucket = byFirstAndLength_.constFind(bucketKey(chars.first(), other));
        if (bucket == byFirstAndLength_.cend())
            continue;
        for (qsizetype at : *bucket) {
            if (best >= 0 && bestDistance == 0 && at > best)
                break; // an earlier ending already wins
            const Candidate& candidate = candidates_[size_t(at)];
            const std::span<const QStringView> theirs = characters(candidate);
            if (theirs.front() != chars.first() || candidate.lower == word ||
                bagDistance(bag, candidate.bag) > allowance)
                continue;
            const int d = boundedDistance(ours, theirs, allowance);
            if (d <= allowance)
                consider(at, d, 0);
        }
    }
    if (best < 0 || Vocabulary::isDictionaryWord(heard.toString(), dictionary))
        return std::nullopt;
    return candidates_[size_t(best)].stored + heard.last(bestEnding).toString();
}

QString VocabularyIndex::apply(const QString& text, const SystemDictionary::WordSet& dictionary) const
{
    QStringList lines;
    for (QStringView line : QStringView(text).split(u'\n')) {
        const QList<QStringView> words = line.split(u' ');
        QList<QString> keys; // each word trimmed of punctuation and lower-cased
        keys.reserve(words.size());
        for (QStringView w : words)
            keys.append(trimmedOfPunctuation(w).toString().toLower());

        QStringList out;
        qsizetype k = 0;
        while (k < words.size()) {
            if (words[k].isEmpty()) {
                out.append(QString());
                ++k;
                continue;
            }
            const Rule* match = nullptr;
            if (const auto starting = firstRuleByWord_.constFind(WordKey{keys[k]}); starting != firstRuleByWord_.cend()) {
                for (qsizetype r = *starting; r >= 0; r = nextWithFirstWord_[size_t(r)]) {
                    const Rule& rule = rules_[r];
                    const qsizetype n = rule.spokenCount;
                    if (k + n > words.size())
                        continue;
                    bool equal = true;
                    for (qsizetype j = 0; j < n && equal; ++j)
                        equal = keys[k + j] == spoken_[size_t(rule.firstSpoken + j)] && (j == n - 1 || trailing(words[k + j]).isEmpty());
                    if (equal) {
                        match = &rule;
                        break;
                    }
                }
            }
            if (match) {
                const qsizetype n = match->spokenCount;
                out.append(leading(words[k]).toString() + match->word + trailing(words[k + n - 1]).toString());
                k += n;
                continue;
            }
            if (const auto candidate = nearMiss(trimmedOfPunctuation(words[k]), dictionary))
                out.append(leading(words[k]).toString() + *candidate + trailing(words[k]).toString());
            else
                out.append(words[k].toString());
            ++k;
        }
        lines.append(out.join(u' '));
    }
    return lines.join(u'\n');
}

} // namespace korvel
