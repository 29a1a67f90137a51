/*
 * Loads the system word list once and keeps a lower-cased copy of it. A ScopedOverride can point
 * both readers at a fixture list through two file-level pointers, which words() and
 * lowerCasedWords() check first.
 */
#include "engine/system_dictionary.h"

#include <QFile>

namespace korvel::SystemDictionary {

namespace {

const WordSet* overrideWords = nullptr;
const WordSet* overrideLower = nullptr;

WordSet lowerCased(const WordSet& words) {
    WordSet lower;
    lower.reserve(words.size());
    for (const QString& word : words)
        lower.insert(word.toLower());
    return lower;
}

const WordSet& systemWords() {
    static const WordSet words = read(QString::fromLatin1(defaultPath));
    return words;
}

} // namespace

WordSet parse(const QByteArray& contents) {
    WordSet words;
    const QString text = QString::fromUtf8(contents);
    // Lines are cut only at line feeds, so a file with CRLF endings keeps a carriage return on
    // each entry.
    for (const QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts))
        words.insert(line.toString());
    return words;
}

WordSet read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}

const WordSet& words() {
    if (overrideWords)
        return *overrideWords;
    return systemWords();
}

const WordSet& lowerCasedWords() {
    if (overrideLower)
        return *overrideLower;
    // Built from systemWords() rather than words(), so an override active at the first call is
    // never cached as the system list.
    static const WordSet lower = lowerCased(systemWords());
    return lower;
}

// words_ is declared before lowerCased_, so it is filled before lowerCased() reads it; the
// previous pointers are saved for restoring.
ScopedOverride::ScopedOverride(WordSet words)
    : words_(std::move(words)), lowerCased_(lowerCased(words_)), previous_(overrideWords),
      previousLower_(overrideLower) {
    overrideWords = &words_;
    overrideLower = &lowerCased_;
}

ScopedOverride::~ScopedOverride() {
    // Restoring the saved pointers lets overrides nest, provided each is destroyed in reverse
    // order of creation.
    overrideWords = previous_;
    overrideLower = previousLower_;
}

} // namespace korvel::SystemDictionary
