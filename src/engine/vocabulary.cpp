#include "engine/vocabulary.h"

namespace korvel::Vocabulary {

Term Term::make(const QString& word, const QStringList& soundsLike) { return {QUuid::createUuid(), word, soundsLike}; }
size_t qHash(const Term& term, size_t seed) noexcept { return ::qHash(term.word, seed); }
QByteArray encode(const QList<Term>&) { return "[]"; }
Decoded decode(const QByteArray&) { return {}; }
QList<Term> load() { return {}; }
void save(const QList<Term>&, SaveOrigin) {}
QList<Term> terms() { return {}; }
void reload() {}
std::optional<QString> promptHint() { return std::nullopt; }
QString apply(const QString& text, const QList<Term>&) { return text; }
QString apply(const QString& text, const QList<Term>&, const SystemDictionary::WordSet&) { return text; }
bool isDictionaryWord(const QString&) { return false; }
bool isDictionaryWord(const QString&, const SystemDictionary::WordSet&) { return false; }
int editDistance(const QString& a, const QString& b) { return a == b ? 0 : int(std::max(a.size(), b.size())); }
QStringList splitCompound(const QString& word) { return {word}; }

} // namespace korvel::Vocabulary
