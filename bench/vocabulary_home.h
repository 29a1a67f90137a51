#pragma once

// A private home folder holding a small vocabulary, for as long as the object lives: what a run
// stores never touches the user's own, and the rendering benchmarks see the same terms.

#include "engine/vocabulary.h"

#include <QTemporaryDir>

namespace korvel::bench {

class VocabularyHome {
public:
    VocabularyHome()
    {
        qputenv("HOME", home_.path().toLocal8Bit());
        Vocabulary::save({Vocabulary::Term::make("Kubernetes", {"cooper netties"}), Vocabulary::Term::make("Anna", {"ana"}),
                          Vocabulary::Term::make("PostgreSQL", {"postgres"})},
                         Vocabulary::SaveOrigin::user);
    }

private:
    QTemporaryDir home_;
};

} // namespace korvel::bench
