#pragma once

#include "engine/spelling_fix.h"
#include "engine/system_dictionary.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace korvel::Vocabulary {

struct Term {
    QUuid id;
    QString word;
    QStringList soundsLike;

    // A fresh term with a new random id.
    static Term make(const QString& word, const QStringList& soundsLike = {});

    friend bool operator==(const Term&, const Term&) = default;
};
size_t qHash(const Term& term, size_t seed = 0) noexcept;

// The stored JSON array (compact, keys "id", "word", "soundsLike").
QByteArray encode(const QList<Term>& terms);
struct Decoded {
    QList<Term> terms;
    // False when the data was not a JSON array or any element was malformed (and skipped).
    bool intact = true;
    int skipped = 0;
};
// Reads every well-formed element; malformed ones are skipped rather than losing the list.
Decoded decode(const QByteArray& data);

// Where the raw stored value is kept when it could not be read completely.
inline constexpr const char* backupKey = "vocabularyUnreadable";

// The list stored under "vocabulary"; empty when there is none. A value that does not decode
// completely gives its readable elements, is copied to backupKey and is logged.
QList<Term> load();
// Who asks for a save: the user editing the list, or the application on its own (a remembered
// spelling).
enum class SaveOrigin { user, automatic };
// Replaces the cached list, then stores the list. An automatic save never overwrites a stored
// value that could not be read completely (it is logged and left alone); a user's save does,
// after keeping that value under backupKey. The Vocabulary pane's edits are the user's saves.
void save(const QList<Term>& terms, SaveOrigin origin = SaveOrigin::automatic);
// The cached list: load() on first use, then what the last save()/reload() gave.
QList<Term> terms();
// Replaces the cached list by a fresh load(); the dictation start calls it.
void reload();

// Command mode's memory of a spelled-out correction: adds `word` as a term, heard as `heard`
// and as the request's target, and returns true; false (nothing added) unless the request was
// spelled out letter by letter, when the word has a space or is a dictionary word, when a term
// already has that word in any case, or when the stored list could not be read completely.
bool rememberSpelling(const QString& word, const SpellingFix::Request& request,
                      const QString& heard);

// "Spell these names and terms exactly like this: A, B." from the cached terms, or nothing.
std::optional<QString> promptHint();

// Replaces the spoken forms of the terms (and near misses of one-word terms) by the terms.
QString apply(const QString& text, const QList<Term>& terms);
// The same against a given word list (tests pass a fixture).
QString apply(const QString& text, const QList<Term>& terms,
              const SystemDictionary::WordSet& dictionary);

// The terms with each sounds-like phrase also as number formatting writes it ("web three" also
// as "web 3"), for texts whose spoken numbers were written as digits before the vocabulary.
QList<Term> withSpokenNumbersAsDigits(const QList<Term>& terms);
// The same, made once for each of the last lists (the same shared list comes back each time).
QList<Term> digitForms(const QList<Term>& terms);

// Builds the list's index and that of its digit forms on a background thread, so the first
// final pass with a new list finds them made; save(), reload() and the first terms() call it.
void prepare(const QList<Term>& terms);

// Whether the word, lower-cased, or its stem is in the system word list.
bool isDictionaryWord(const QString& word);
bool isDictionaryWord(const QString& word, const SystemDictionary::WordSet& dictionary);

// Levenshtein distance over user-perceived characters (compared after canonical composition).
int editDistance(const QString& a, const QString& b);

// Camel-case parts ("WordPress" -> "Word", "Press"), or the word alone.
QStringList splitCompound(const QString& word);

} // namespace korvel::Vocabulary
