#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

namespace korvel::SystemDictionary {

using WordSet = QSet<QString>;

inline constexpr const char* defaultPath = "/usr/share/dict/words";

// The lines of a word list read as UTF-8, cut at line feeds, empty lines dropped, each kept
// exactly as written (no trimming, no case change: capitalised entries are proper names).
WordSet parse(const QByteArray& contents);
// parse() of a file; an unreadable file gives the empty set.
WordSet read(const QString& path);

// The system word list as written, read once per process (thread-safe) and then read-only.
// While a ScopedOverride is alive, its list instead.
const WordSet& words();
// The same entries lower-cased, built once per process from words() (or from the override).
const WordSet& lowerCasedWords();

// Tests install a small fixture list in place of the system one for the scope's lifetime.
// Not for concurrent use: install it before anything reads the list on other threads.
class ScopedOverride {
public:
    explicit ScopedOverride(WordSet words);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    WordSet words_;
    WordSet lowerCased_;
    const WordSet* previous_;
    const WordSet* previousLower_;
};

} // namespace korvel::SystemDictionary
