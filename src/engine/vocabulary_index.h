#pragma once

#include "engine/system_dictionary.h"
#include "engine/vocabulary.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvel {

// The replacement rules and near-miss candidates of one term list, built once for the list, so
// that applying it costs a few hash look-ups per word however long the list is. Rules are found
// by their first spoken word; near-miss candidates by their first character and length, and
// candidates with a plural or possessive ending by the word without that ending.
class VocabularyIndex {
public:
    explicit VocabularyIndex(const QList<Vocabulary::Term>& terms);
    // Views point into the index's own text buffers.
    VocabularyIndex(const VocabularyIndex&) = delete;
    VocabularyIndex& operator=(const VocabularyIndex&) = delete;

    // The index of a list, shared while the same list comes again (a few recent lists are kept,
    // so the renderer's and the polish step's lists do not push each other out). Thread-safe.
    // A list whose build is under way is waited for rather than built twice.
    static std::shared_ptr<const VocabularyIndex> of(const QList<Vocabulary::Term>& terms);

    QString apply(const QString& text, const SystemDictionary::WordSet& dictionary) const;

    // Levenshtein distance over already split characters.
    static int distance(const QList<QStringView>& a, const QList<QStringView>& b);

    using Bag = std::array<quint8, 32>;

private:
    // A word as a hash key, with a hash cheaper than Qt's seeded one: the build hashes tens of
    // thousands of words, all from the user's own list.
    struct WordKey {
        QStringView text;
        friend bool operator==(WordKey a, WordKey b) noexcept { return a.text == b.text; }
        friend size_t qHash(WordKey key, size_t seed) noexcept
        {
            size_t hash = 1469598103934665603ull ^ seed; // FNV-1a
            for (QChar c : key.text)
                hash = (hash ^ c.unicode()) * 1099511628211ull;
            return hash;
        }
    };

    // A list of ten thousand terms is built on its first use, so the build keeps its allocations
    // few: the spoken words, lower-cased forms and characters of every term live in a handful of
    // shared buffers, and rules and candidates refer to them by position.
    struct Rule {
        qsizetype firstSpoken; // into spoken_
        qsizetype spokenCount;
        QString word;
    };
    struct Candidate {
        QString stored;
        QStringView lower;         // into lowerText_
        qsizetype firstCharacter;  // into characters_
        qsizetype characterCount;
        Bag bag;
    };

    std::span<const QStringView> characters(const Candidate& c) const
    {
        return std::span(characters_).subspan(size_t(c.firstCharacter), size_t(c.characterCount));
    }
    std::optional<QString> nearMiss(QStringView heard, const SystemDictionary::WordSet& dictionary) const;

    QString spokenText_;                                // every rule's spoken words, lower-cased
    std::vector<QStringView> spoken_;                   // views into spokenText_
    QList<Rule> rules_;                                 // longest first, then term and phrase order
    QHash<WordKey, qsizetype> firstRuleByWord_;         // the first rule that starts with a word
    std::vector<qsizetype> nextWithFirstWord_;          // the next rule with the same first word, or -1
    QString lowerText_;                                 // every candidate's lower-cased form
    std::vector<QStringView> characters_;               // every candidate's characters, views into lowerText_
    std::vector<Candidate> candidates_;                 // in term order
    QHash<quint64, QList<qsizetype>> byFirstAndLength_; // by first character and length
    QHash<WordKey, qsizetype> byLower_;                 // the first candidate of each lower-cased form
};

} // namespace korvel
