#include "engine/system_dictionary.h"

namespace korvel::SystemDictionary {

WordSet parse(const QByteArray&) { return {}; }
WordSet read(const QString&) { return {}; }
const WordSet& words() { static const WordSet empty; return empty; }
const WordSet& lowerCasedWords() { static const WordSet empty; return empty; }
ScopedOverride::ScopedOverride(WordSet words) : words_(std::move(words)), previous_(nullptr), previousLower_(nullptr) {}
ScopedOverride::~ScopedOverride() = default;

} // namespace korvel::SystemDictionary
