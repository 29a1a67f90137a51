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

    // The index of a list, shared while the same list comes again (a few recent lists are kept,
    // so the renderer's and the polish step's lists do not push each other out). Thread-safe.
    // A list whose build is under way is waited for rather than built twice.
    static std::shared_ptr<const VocabularyIndex> of(const QList<Vocabulary::Term>& terms);

    QString apply(const QString& text, const SystemDictionary::WordSet& dictionary) const;

    // Levenshtein distance over already split characters.
    static int distance(const QList<QStringView>& a, const QList<QStringView>& b);

    using Bag = std::array<quint8, 32>;

private:
    struct Rule {
        QStringList spoken;
        QString word;
    };
    struct Candidate {
        QString stored;
        QString lower;
        QList<QStringView> characters; // views into `lower`
        Bag bag;
    };

    std::optional<QString> nearMiss(QStringView heard, const SystemDictionary::WordSet& dictionary) const;

    QList<Rule> rules_;                                 // longest first, then term and phrase order
    QHash<QString, qsizetype> firstRuleByWord_;         // the first rule that starts with a word
    std::vector<qsizetype> nextWithFirstWord_;          // the next rule with the same first word, or -1
    std::vector<Candidate> candidates_;                 // in term order
    QHash<quint64, QList<qsizetype>> byFirstAndLength_; // by first character and length
    QHash<QString, qsizetype> byLower_; // the first candidate of each lower-cased form
};

} // namespace korvel
