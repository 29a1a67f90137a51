/*
 * Feeds arbitrary bytes to the vocabulary code. The bytes before the first NUL are parsed as a
 * term list, and the rest is the text. Each term's word also goes through splitCompound and
 * isDictionaryWord. The terms are then applied to the text against a small fixed dictionary. The
 * harness traps unless encoding the terms and decoding them back reports intact with the same term
 * count. Last, the raw input is decoded as a stored form, and only a crash counts there.
 */
#include "engine/vocabulary.h"

#include <cstddef>
#include <cstdint>

// Input: a term list in the developer mode's form ("word=form,form;word"), a NUL, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    static const SystemDictionary::WordSet dictionary{"list", "run", "please", "word", "press",
                                                      "Paris", "send", "it", "to", "the"};
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QString list = QString::fromUtf8(split < 0 ? bytes : bytes.first(split));
    // With no NUL, the whole input is both the term list and the text, so inputs with one part
    // still exercise apply.
    const QString text = split < 0 ? list : QString::fromUtf8(bytes.sliced(split + 1));

    QList<Vocabulary::Term> terms;
    for (const QString& piece : list.split(u';')) {
        const qsizetype sign = piece.indexOf(u'=');
        const QString word = sign < 0 ? piece : piece.first(sign);
        // A piece without '=' gives a term with no forms. An empty piece, such as the one from an
        // empty list, still becomes a term, so the round-trip count below also covers empty words.
        const QStringList forms = sign < 0 ? QStringList() : piece.sliced(sign + 1).split(u',');
        terms.append({QUuid(), word, forms});
        Vocabulary::splitCompound(word);
        Vocabulary::isDictionaryWord(word, dictionary);
    }
    Vocabulary::apply(text, terms, dictionary);
    // Edit distance is only run when both strings are under 256 characters, which keeps each run's
    // cost bounded.
    if (text.size() < 256 && list.size() < 256)
        Vocabulary::editDistance(text, list);
    // The stored form must read back whatever the terms hold.
    const Vocabulary::Decoded decoded = Vocabulary::decode(Vocabulary::encode(terms));
    if (!decoded.intact || decoded.terms.size() != terms.size())
        __builtin_trap();
    // Decoding arbitrary bytes only has to return; its result is not checked.
    Vocabulary::decode(bytes);
    return 0;
}
