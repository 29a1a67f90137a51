#include "engine/vocabulary.h"

#include "engine/debug_log.h"
#include "engine/number_formatting.h"
#include "engine/settings.h"
#include "engine/text_scan.h"
#include "platform/user_defaults.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvel::Vocabulary {

namespace {

const QString vocabularyKey = QString::fromLatin1(Settings::vocabularyKey);

// The cached list. The text model reads it (through promptHint) on its own executor while the
// main thread may replace it, so every access holds the lock.
struct Cache {
    std::mutex mutex;
    bool loaded = false;
    QList<Term> terms;
};

Cache& cache() {
    static Cache c;
    return c;
}

struct Rule {
    QStringList spoken;
    QString word;
};

bool isPunctuation(char32_t c) { return TextScan::isPunctOutsideWords(c); }

QStringView leading(QStringView word) { return word.first(TextScan::prefixLength(word, isPunctuation)); }
QStringView trailing(QStringView word) { return word.last(TextScan::suffixLength(word, isPunctuation)); }
QStringView trimmedOfPunctuation(QStringView word) { return TextScan::trimmed(word, isPunctuation); }

QString trimmedOfBlanks(const QString& word) {
    return TextScan::trimmed(word, [](char32_t c) { return c == U' ' || c == U'\t'; }).toString();
}

// Characters are compared after canonical composition, as user-perceived characters are.
QString composed(const QString& s) {
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return s.normalized(QString::NormalizationForm_C);
    return s;
}

qsizetype characterCount(const QString& s) { return TextScan::graphemes(s).size(); }

int distance(const QList<QStringView>& a, const QList<QStringView>& b) {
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

// A near-miss candidate, prepared once per apply call.
struct Candidate {
    QString stored;
    QString lower;
    QList<QStringView> characters; // views into `lower`
};

std::optional<QString> nearMiss(QStringView heard, const std::vector<Candidate>& candidates,
                                const SystemDictionary::WordSet& dictionary) {
    if (heard.size() <= 2 || candidates.empty())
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
    // The term with a plural or possessive ending keeps that ending ("Kubernetes's docs", "two
    // Chromebooks"), and counts as the closest of all.
    auto ending = [&](const Candidate& candidate) -> qsizetype {
        if (!word.startsWith(candidate.lower))
            return 0;
        const QStringView rest = QStringView(word).sliced(candidate.lower.size());
        if (rest == u"s" || (rest.size() == 2 && TextScan::isApostrophe(rest[0].unicode()) && rest[1] == u's'))
            return rest.size();
        return 0;
    };
    const Candidate* best = nullptr;
    int bestDistance = 0;
    qsizetype bestEnding = 0;
    for (const Candidate& candidate : candidates) {
        if (candidate.lower == word)
            continue;
        if (candidate.characters.first() != chars.first())
            continue;
        if (const qsizetype n = ending(candidate); n > 0) {
            if (!best || bestDistance > 0) {
                best = &candidate;
                bestDistance = 0;
                bestEnding = n;
            }
            continue;
        }
        const int allowance = candidate.characters.size() < 7 ? 1 : 2;
        if (std::abs(candidate.characters.size() - chars.size()) > allowance)
            continue;
        const int d = distance(chars, candidate.characters);
        if (d > allowance)
            continue;
        if (!best || d < bestDistance) {
            best = &candidate;
            bestDistance = d;
            bestEnding = 0;
        }
    }
    if (!best || isDictionaryWord(heard.toString(), dictionary))
        return std::nullopt;
    return best->stored + heard.last(bestEnding).toString();
}

QList<Rule> buildRules(const QList<Term>& terms) {
    QList<Rule> rules;
    for (const Term& term : terms) {
        const QString word = trimmedOfBlanks(term.word);
        if (word.isEmpty())
            continue;
        QStringList phrases{word};
        phrases += term.soundsLike;
        const QStringList parts = splitCompound(word);
        if (parts.size() >= 2)
            phrases.append(parts.join(u' '));
        for (const QString& phrase : phrases) {
            QStringList spoken;
            bool valid = true;
            for (QStringView piece : QStringView(phrase).tokenize(u' ', Qt::SkipEmptyParts)) {
                for (QStringView part : piece.tokenize(u'-', Qt::SkipEmptyParts)) {
                    const QString p = trimmedOfPunctuation(part).toString().toLower();
                    if (p.isEmpty()) {
                        valid = false;
                        break;
                    }
                    spoken.append(p);
                }
                if (!valid)
                    break;
            }
            if (valid && !spoken.isEmpty())
                rules.append({spoken, word});
        }
    }
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
        return a.spoken.size() > b.spoken.size();
    });
    return rules;
}

std::vector<Candidate> nearMissCandidates(const QList<Term>& terms) {
    std::vector<Candidate> candidates;
    candidates.reserve(terms.size()); // no reallocation: the views point into each `lower`
    for (const Term& term : terms) {
        const QString word = trimmedOfBlanks(term.word);
        if (word.contains(u' ') || characterCount(word) <= 3)
            continue;
        Candidate& c = candidates.emplace_back();
        c.stored = word;
        c.lower = composed(word.toLower());
        c.characters = TextScan::graphemes(c.lower);
        if (c.characters.isEmpty())
            candidates.pop_back();
    }
    return candidates;
}

bool decodeTerm(const QJsonValue& value, Term* term) {
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue word = o.value(QStringLiteral("word"));
    const QJsonValue soundsLike = o.value(QStringLiteral("soundsLike"));
    if (!id.isString() || !word.isString() || !soundsLike.isArray())
        return false;
    const QString idText = id.toString();
    const QUuid uuid = QUuid::fromString(idText);
    // The standard form only: 36 characters, no braces.
    if (idText.size() != 36 || (uuid.isNull() && idText != QUuid().toString(QUuid::WithoutBraces)))
        return false;
    QStringList forms;
    for (const QJsonValue& form : soundsLike.toArray()) {
        if (!form.isString())
            return false;
        forms.append(form.toString());
    }
    *term = {uuid, word.toString(), forms};
    return true;
}

enum class Stored { missing, intact, unreadable };

Stored storedState() {
    const UserDefaults& defaults = UserDefaults::standard();
    if (defaults.value(vocabularyKey).isUndefined())
        return Stored::missing;
    const std::optional<QByteArray> data = defaults.dataValue(vocabularyKey);
    if (!data)
        return Stored::unreadable;
    return decode(*data).intact ? Stored::intact : Stored::unreadable;
}

// Keeps the original of an unreadable stored list where no save overwrites it.
void keepAside(const QJsonValue& original, const QString& why) {
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.value(QString::fromLatin1(backupKey)) != original)
        defaults.set(QString::fromLatin1(backupKey), original);
    static std::mutex mutex;
    static QList<QJsonValue> reported;
    std::lock_guard lock(mutex);
    const QJsonValue report = QJsonArray{why, original};
    if (reported.contains(report))
        return;
    reported.append(report);
    DebugLog::write(QStringLiteral("Vocabulary: %1; its original is kept under \"%2\"")
                        .arg(why, QString::fromLatin1(backupKey)));
}

} // namespace

Term Term::make(const QString& word, const QStringList& soundsLike) {
    return {QUuid::createUuid(), word, soundsLike};
}

size_t qHash(const Term& term, size_t seed) noexcept {
    return qHashMulti(seed, term.id, term.word, term.soundsLike);
}

QByteArray encode(const QList<Term>& terms) {
    QJsonArray array;
    for (const Term& term : terms) {
        array.append(QJsonObject{
            {QStringLiteral("id"), term.id.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("word"), term.word},
            {QStringLiteral("soundsLike"), QJsonArray::fromStringList(term.soundsLike)},
        });
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

Decoded decode(const QByteArray& data) {
    Decoded decoded;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        decoded.intact = false;
        return decoded;
    }
    for (const QJsonValue& element : document.array()) {
        Term term;
        if (decodeTerm(element, &term)) {
            decoded.terms.append(term);
        } else {
            decoded.intact = false;
            ++decoded.skipped;
        }
    }
    return decoded;
}

QList<Term> load() {
    const UserDefaults& defaults = UserDefaults::standard();
    const QJsonValue stored = defaults.value(vocabularyKey);
    if (stored.isUndefined())
        return {};
    const std::optional<QByteArray> data = defaults.dataValue(vocabularyKey);
    if (!data) {
        keepAside(stored, QStringLiteral("the stored list is not data and reads as empty"));
        return {};
    }
    Decoded decoded = decode(*data);
    if (!decoded.intact) {
        keepAside(stored, decoded.skipped > 0
                              ? QStringLiteral("skipped %1 malformed entries of the stored list")
                                    .arg(decoded.skipped)
                              : QStringLiteral("the stored list is not a JSON array and reads as empty"));
    }
    return decoded.terms;
}

void save(const QList<Term>& terms, SaveOrigin origin) {
    {
        std::lock_guard lock(cache().mutex);
        cache().terms = terms;
        cache().loaded = true;
    }
    if (storedState() == Stored::unreadable) {
        if (origin == SaveOrigin::automatic) {
            DebugLog::write(QStringLiteral(
                "Vocabulary: the stored list could not be read completely, so an automatic save "
                "leaves it as it is"));
            return;
        }
        keepAside(UserDefaults::standard().value(vocabularyKey),
                  QStringLiteral("the user replaced a stored list that could not be read completely"));
    }
    UserDefaults::standard().setData(vocabularyKey, encode(terms));
}

bool rememberSpelling(const QString& word, const SpellingFix::Request& request,
                      const QString& heard) {
    if (!request.spelledOut || word.contains(u' ') || isDictionaryWord(word))
        return false;
    if (storedState() == Stored::unreadable) {
        DebugLog::write(QStringLiteral("Vocabulary: not remembering \"%1\" while the stored list "
                                       "cannot be read completely")
                            .arg(word));
        return false;
    }
    QList<Term> list = load();
    for (const Term& term : list)
        if (term.word.compare(word, Qt::CaseInsensitive) == 0)
            return false;
    QStringList forms;
    for (const QString& form : {heard, request.target})
        if (form.compare(word, Qt::CaseInsensitive) != 0 && !forms.contains(form))
            forms.append(form);
    std::sort(forms.begin(), forms.end());
    list.append(Term::make(word, forms));
    std::stable_sort(list.begin(), list.end(), [](const Term& a, const Term& b) {
        return a.word.toLower() < b.word.toLower();
    });
    save(list, SaveOrigin::automatic);
    return true;
}

QList<Term> terms() {
    Cache& c = cache();
    std::unique_lock lock(c.mutex);
    if (!c.loaded) {
        // Loading touches the user defaults and the log; not under the cache lock.
        lock.unlock();
        QList<Term> loaded = load();
        lock.lock();
        if (!c.loaded) {
            c.terms = std::move(loaded);
            c.loaded = true;
        }
    }
    return c.terms;
}

void reload() {
    QList<Term> loaded = load();
    std::lock_guard lock(cache().mutex);
    cache().terms = std::move(loaded);
    cache().loaded = true;
}

std::optional<QString> promptHint() {
    QStringList words;
    for (const Term& term : terms())
        if (!term.word.isEmpty())
            words.append(term.word);
    if (words.isEmpty())
        return std::nullopt;
    return QStringLiteral("Spell these names and terms exactly like this: ") +
           words.join(QStringLiteral(", ")) + u'.';
}

QString apply(const QString& text, const QList<Term>& terms) {
    if (terms.isEmpty() || text.isEmpty())
        return text;
    return apply(text, terms, SystemDictionary::words());
}

QString apply(const QString& text, const QList<Term>& terms,
              const SystemDictionary::WordSet& dictionary) {
    if (terms.isEmpty() || text.isEmpty())
        return text;
    const QList<Rule> rules = buildRules(terms);
    // The rules that can start at a word, by their first spoken word, in sorted order.
    QHash<QString, QList<qsizetype>> rulesByFirstWord;
    for (qsizetype r = 0; r < rules.size(); ++r)
        rulesByFirstWord[rules[r].spoken.first()].append(r);
    const std::vector<Candidate> candidates = nearMissCandidates(terms);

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
            const auto starting = rulesByFirstWord.constFind(keys[k]);
            for (qsizetype r : starting == rulesByFirstWord.cend() ? QList<qsizetype>() : *starting) {
                const Rule& rule = rules[r];
                const qsizetype n = rule.spoken.size();
                if (k + n > words.size())
                    continue;
                bool equal = true;
                for (qsizetype j = 0; j < n && equal; ++j) {
                    equal = keys[k + j] == rule.spoken[j] &&
                            (j == n - 1 || trailing(words[k + j]).isEmpty());
                }
                if (equal) {
                    match = &rule;
                    break;
                }
            }
            if (match) {
                const qsizetype n = match->spoken.size();
                out.append(leading(words[k]).toString() + match->word +
                           trailing(words[k + n - 1]).toString());
                k += n;
                continue;
            }
            if (const auto candidate =
                    nearMiss(trimmedOfPunctuation(words[k]), candidates, dictionary)) {
                out.append(leading(words[k]).toString() + *candidate +
                           trailing(words[k]).toString());
            } else {
                out.append(words[k].toString());
            }
            ++k;
        }
        lines.append(out.join(u' '));
    }
    return lines.join(u'\n');
}

QList<Term> withSpokenNumbersAsDigits(const QList<Term>& terms) {
    QList<Term> out = terms;
    for (Term& term : out) {
        const qsizetype said = term.soundsLike.size();
        for (qsizetype i = 0; i < said; ++i) {
            const QString written = NumberFormatting::apply(term.soundsLike[i]);
            if (written != term.soundsLike[i] && !term.soundsLike.contains(written))
                term.soundsLike.append(written);
        }
    }
    return out;
}

bool isDictionaryWord(const QString& word) {
    return isDictionaryWord(word, SystemDictionary::words());
}

bool isDictionaryWord(const QString& word, const SystemDictionary::WordSet& dictionary) {
    if (dictionary.isEmpty())
        return false;
    const QString lower = word.toLower();
    if (dictionary.contains(lower))
        return true;
    const qsizetype length = characterCount(lower);
    for (const char* suffix : {"'s", "s", "es", "ed", "ing", "ly", "er"}) {
        const QLatin1StringView s(suffix);
        if (lower.endsWith(s) && length > s.size() + 2 &&
            dictionary.contains(lower.chopped(s.size())))
            return true;
    }
    return false;
}

int editDistance(const QString& a, const QString& b) {
    const QString ca = composed(a);
    const QString cb = composed(b);
    return distance(TextScan::graphemes(ca), TextScan::graphemes(cb));
}

QStringList splitCompound(const QString& word) {
    QStringList parts;
    QString current;
    bool lastLower = false;
    for (QStringView c : TextScan::graphemes(word)) {
        const char32_t first = TextScan::codePointAt(c, 0);
        if (QChar::isUpper(first) && !current.isEmpty() && lastLower) {
            parts.append(current);
            current.clear();
        }
        current += c;
        lastLower = QChar::isLower(first);
    }
    if (!current.isEmpty())
        parts.append(current);
    if (parts.size() >= 2 && std::all_of(parts.begin(), parts.end(), [](const QString& p) {
            return characterCount(p) >= 2;
        }))
        return parts;
    return {word};
}

} // namespace korvel::Vocabulary
