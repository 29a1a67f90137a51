/*
 * Keeps the user's list of terms (a word with the phrases it is heard as) in the user defaults as
 * a compact JSON array, and keeps a locked in-memory cache of it that terms(), save() and reload()
 * fill and promptHint() reads. Loading decodes element by element and keeps the readable ones; any
 * shortfall copies the raw stored value to backupKey and logs it. A save replaces the cache and
 * queues prepare(), which builds the indexes on one background thread, then writes unless an
 * automatic save meets an unreadable stored value. apply() hands text to the shared
 * VocabularyIndex for the list, and the word helpers at the end serve that matching and
 * rememberSpelling.
 */
#include "engine/vocabulary.h"

#include "engine/debug_log.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/number_formatting.h"
#include "engine/term_list_builds.h"
#include "engine/settings.h"
#include "engine/text_scan.h"
#include "engine/vocabulary_index.h"
#include "platform/user_defaults.h"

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
    // Tells a list never loaded apart from a loaded empty one, so an empty list is not reloaded on
    // every terms() call.
    bool loaded = false;
    QList<Term> terms;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Characters are compared after canonical composition, as user-perceived characters are.
QString composed(const QString& s) {
    // Plain ASCII is already in composed form, so it comes back unchanged without a normalization
    // pass.
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return s.normalized(QString::NormalizationForm_C);
    return s;
}

// Counts user-perceived characters, so isDictionaryWord's stem length is in characters rather than
// UTF-16 units.
qsizetype characterCount(const QString& s) { return TextScan::graphemes(s).size(); }

bool decodeTerm(const QJsonValue& value, Term* term) {
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value(QStringLiteral("id"));
    const QJsonValue word = o.value(QStringLiteral("word"));
    const QJsonValue soundsLike = o.value(QStringLiteral("soundsLike"));
    // One field of the wrong JSON type makes the whole element malformed.
    if (!id.isString() || !word.isString() || !soundsLike.isArray())
        return false;
    const QString idText = id.toString();
    // fromString gives a null id for text it cannot parse, so a null result passes only when the
    // text is the null id's own braceless form.
    const QUuid uuid = QUuid::fromString(idText);
    // The standard form only: 36 characters, no braces.
    if (idText.size() != 36 || (uuid.isNull() && idText != QUuid().toString(QUuid::WithoutBraces)))
        return false;
    QStringList forms;
    for (const QJsonValue& form : soundsLike.toArray()) {
        // A single non-string form rejects the whole term, not just that form.
        if (!form.isString())
            return false;
        forms.append(form.toString());
    }
    *term = {uuid, word.toString(), forms};
    return true;
}

enum class Stored { missing, intact, unreadable };

// Decodes the whole stored value again only to classify it; save() and rememberSpelling() ask
// before they write.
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
    // Written only when different, so loading the same unreadable value again does not rewrite the
    // defaults.
    if (defaults.value(QString::fromLatin1(backupKey)) != original)
        defaults.set(QString::fromLatin1(backupKey), original);
    // Each reason and value pair is logged once per process, however often terms() or reload()
    // meet it; the lock covers callers on other threads.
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
        // The id goes out braceless and upper-case, 36 characters, which the length check in
        // decodeTerm accepts.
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
    // A parse error or a top-level object gives no terms and skipped 0; load() uses that zero to
    // choose its log message.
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
    // A value that exists but is not data reads as an empty list, after being kept aside.
    if (!data) {
        keepAside(stored, QStringLiteral("the stored list is not data and reads as empty"));
        return {};
    }
    Decoded decoded = decode(*data);
    // A partial decode still returns its readable terms.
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
        // The cache changes before the stored value, so terms() and promptHint() see the new list
        // even when the write below is skipped.
        std::lock_guard lock(cache().mutex);
        cache().terms = terms;
        cache().loaded = true;
    }
    // Called after the cache is set, because the build task recognises its list by the data it
    // shares with the cache.
    prepare(terms);
    if (storedState() == Stored::unreadable) {
        if (origin == SaveOrigin::automatic) {
            DebugLog::write(QStringLiteral(
                "Vocabulary: the stored list could not be read completely, so an automatic save "
                "leaves it as it is"));
            return;
        }
        // A user's save overwrites the unreadable value, but only after it is copied under
        // backupKey.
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
    // Case-insensitive, so "kubernetes" is not added beside "Kubernetes".
    for (const Term& term : list)
        if (term.word.compare(word, Qt::CaseInsensitive) == 0)
            return false;
    QStringList forms;
    // Heard "cube ernetes", target "Kubernetes", word "Kubernetes" gives forms ["cube ernetes"]: a
    // form equal to the word in any case, or already present, is dropped.
    for (const QString& form : {heard, request.target})
        if (form.compare(word, Qt::CaseInsensitive) != 0 && !forms.contains(form))
            forms.append(form);
    std::sort(forms.begin(), forms.end());
    list.append(Term::make(word, forms));
    // Stable, so words that differ only in case keep their order.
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
            prepare(c.terms);
        }
    }
    return c.terms;
}

void reload() {
    // Loaded before taking the lock, as in terms().
    QList<Term> loaded = load();
    std::lock_guard lock(cache().mutex);
    cache().terms = std::move(loaded);
    cache().loaded = true;
    prepare(cache().terms);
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
    // Returns early so an empty list or text never fetches the system dictionary.
    if (terms.isEmpty() || text.isEmpty())
        return text;
    return apply(text, terms, SystemDictionary::words());
}

QString apply(const QString& text, const QList<Term>& terms,
              const SystemDictionary::WordSet& dictionary) {
    if (terms.isEmpty() || text.isEmpty())
        return text;
    // of() gives the index built for this list, shared with other callers of the same list.
    return VocabularyIndex::of(terms)->apply(text, dictionary);
}

namespace {

TermListBuilds<QList<Term>>& digitFormBuilds() {
    static TermListBuilds<QList<Term>> builds(&withSpokenNumbersAsDigits, 2);
    return builds;
}

// A thread of its own: the builds wait for nothing, and nothing queued elsewhere delays them.
ThreadPoolExecutor& builder() {
    static ThreadPoolExecutor thread(1, "vocabulary");
    return thread;
}

} // namespace

QList<Term> digitForms(const QList<Term>& terms) { return digitFormBuilds().get(terms); }

void prepare(const QList<Term>& terms) {
    if (terms.isEmpty())
        return;
    // The lambda's copy of the list shares its data with the cache until the cache is replaced.
    builder().post([terms] {
        // A list already replaced (the pane saves on every edit) is not worth building.
        {
            std::lock_guard lock(cache().mutex);
            // A newer save gives the cache other data, and the build is dropped; so is an equal
            // list that was built separately.
            if (cache().terms.constData() != terms.constData())
                return;
        }
        // Both indexes are built, so apply() finds the plain and the digit-form list ready.
        VocabularyIndex::of(terms);
        VocabularyIndex::of(digitForms(terms));
    });
}

QList<Term> withSpokenNumbersAsDigits(const QList<Term>& terms) {
    QList<Term> out = terms;
    for (Term& term : out) {
        // Counted before the loop, so digit forms appended here are not formatted again.
        const qsizetype said = term.soundsLike.size();
        for (qsizetype i = 0; i < said; ++i) {
            const QString written = NumberFormatting::apply(term.soundsLike[i]);
            // "web three" gives "web 3", appended once; a phrase with no spoken number adds
            // nothing.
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
    // With no word list, no word counts as a dictionary word.
    if (dictionary.isEmpty())
        return false;
    const QString lower = word.toLower();
    if (dictionary.contains(lower))
        return true;
    const qsizetype length = characterCount(lower);
    for (const char* suffix : {"'s", "s", "es", "ed", "ing", "ly", "er"}) {
        const QLatin1StringView s(suffix);
        // The stem must keep more than two characters: "eyes" (4 > 1 + 2) tries "eye", while "bus"
        // (3 > 3 is false) tries nothing.
        if (lower.endsWith(s) && length > s.size() + 2 &&
            dictionary.contains(lower.chopped(s.size())))
            return true;
    }
    return false;
}

int editDistance(const QString& a, const QString& b) {
    // Composed first, so a precomposed and a decomposed accent count as the same character.
    const QString ca = composed(a);
    const QString cb = composed(b);
    return VocabularyIndex::distance(TextScan::graphemes(ca), TextScan::graphemes(cb));
}

QStringList splitCompound(const QString& word) {
    QStringList parts;
    QString current;
    bool lastLower = false;
    for (QStringView c : TextScan::graphemes(word)) {
        const char32_t first = TextScan::codePointAt(c, 0);
        // A part ends at a capital that follows a lower-case character: "WordPress" splits into
        // "Word" and "Press", while "HTMLParser" stays one part until its first lower-case letter.
        if (QChar::isUpper(first) && !current.isEmpty() && lastLower) {
            parts.append(current);
            current.clear();
        }
        current += c;
        lastLower = QChar::isLower(first);
    }
    if (!current.isEmpty())
        parts.append(current);
    // Every part needs at least two characters, so "iPhone" ("i", "Phone") comes back whole.
    if (parts.size() >= 2 && std::all_of(parts.begin(), parts.end(), [](const QString& p) {
            return characterCount(p) >= 2;
        }))
        return parts;
    return {word};
}

} // namespace korvel::Vocabulary
