#pragma once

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
// its earlier value being kept under backupKey by load().
void save(const QList<Term>& terms, SaveOrigin origin = SaveOrigin::automatic);
// The cached list: load() on first use, then what the last save()/reload() gave.
QList<Term> terms();
// Replaces the cached list by a fresh load(); the dictation start calls it.
void reload();

// "Spell these names and terms exactly like this: A, B." from the cached terms, or nothing.
std::optional<QString> promptHint();

// Replaces the spoken forms of the terms (and near misses of one-word terms) by the terms.
QString apply(const QString& text, const QList<Term>& terms);
// The same against a given word list (tests pass a fixture).
QString apply(const QString& text, const QList<Term>& terms,
              const SystemDictionary::WordSet& dictionary);

// Whether the word, lower-cased, or its stem is in the system word list.
bool isDictionaryWord(const QString& word);
bool isDictionaryWord(const QString& word, const SystemDictionary::WordSet& dictionary);

// Levenshtein distance over UTF-16 characters, compared exactly.
int editDistance(const QString& a, const QString& b);

// Camel-case parts ("WordPress" -> "Word", "Press"), or the word alone.
QStringList splitCompound(const QString& word);

} // namespace korvel::Vocabulary
