/*
 * Parses a vocabulary list from the first argument after the option and prints the second argument
 * with those terms applied.
 */
#include "launch/modes/vocab_mode.h"

#include "app/console.h"
#include "launch/process_args.h"

namespace korvel::VocabMode {

QList<Vocabulary::Term> parseTerms(const QString& list) {
    QList<Vocabulary::Term> terms;
    for (const QString& piece : list.split(u';', Qt::SkipEmptyParts)) {
        // Split once at the first "=" after the word; "=" signs before it are skipped.
        qsizetype start = 0;
        // For "==cat=kat,cad", start becomes 2 and sign 5, giving the word cat with the forms kat
        // and cad; "dog" gives dog with no forms.
        while (start < piece.size() && piece[start] == u'=')
            ++start;
        if (start == piece.size())
            continue;
        const qsizetype sign = piece.indexOf(u'=', start);
        const QString word = sign < 0 ? piece.sliced(start) : piece.sliced(start, sign - start);
        QStringList soundsLike;
        if (sign >= 0)
            soundsLike = piece.sliced(sign + 1).split(u',', Qt::SkipEmptyParts);
        terms.append(Vocabulary::Term::make(word, soundsLike));
    }
    return terms;
}

int run(int index) {
    // Both the list and the text must follow the option.
    const QList<Vocabulary::Term> terms = parseTerms(args().at(index + 1));
    Console::printLine(Vocabulary::apply(args().at(index + 2), terms));
    return 0;
}

} // namespace korvel::VocabMode
