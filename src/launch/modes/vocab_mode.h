#pragma once

#include "engine/vocabulary.h"

#include <QList>
#include <QString>

namespace korvel::VocabMode {

// "word=form,form;word" -> terms, each with a new id. A piece made only of "=" signs names no
// word and is skipped.
QList<Vocabulary::Term> parseTerms(const QString& list);

// Prints the text after the option's term list with those terms applied; returns 0.
int run(int index);

} // namespace korvel::VocabMode
