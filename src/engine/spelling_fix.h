#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace korvel::SpellingFix {

struct Request {
    QString target;      // the word or two words to find, as said
    QString replacement; // the new form
    bool spelledOut = false;

    friend bool operator==(const Request&, const Request&) = default;
};

struct Applied {
    QString text;
    QString old;
    QString replacement; // the form written in place of `old` ("new" is reserved in C++)
};

struct Removed {
    QString text;
    QString removed;
};

// A half-open range of UTF-16 positions in a text.
struct Range {
    qsizetype start = 0;
    qsizetype end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// 'change X to Y', 'replace X with Y', 'X is spelled Y' and their variants, or nothing.
std::optional<Request> parse(const QString& request);
// Replaces the text's word (or two consecutive words) closest to the request's target.
std::optional<Applied> apply(const Request& request, const QString& text);
// The word that 'delete X' / 'remove the word X' names, or nothing.
std::optional<QString> removal(const QString& request);
// Deletes the text's word closest to `word`, with one neighbouring space.
std::optional<Removed> remove(const QString& word, const QString& text);
// The range of the text's word closest to `word`; when `word` has two words, the range of the
// closest single word or pair of consecutive words.
std::optional<Range> find(const QString& word, const QString& text);
// The word that spoken letter names spell ('see oh el oh are' -> "color"), or nothing.
std::optional<QString> letters(const QStringList& words);
// Lower-cased, with everything but letters and numbers removed.
QString normalize(const QString& text);

} // namespace korvel::SpellingFix
