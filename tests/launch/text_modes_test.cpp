// --itn and --vocab through the built executable.
#include "engine/vocabulary.h"
#include "platform/user_defaults.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>


namespace korvel {
namespace {

struct Output {
    QString out;
    QString err;
    int status = -1;
};

// Runs the executable with an environment holding only HOME, so any preferences it reads come from
// the temporary home. A run that never finished is still returned after a recorded failure, so the
// checks that follow also fail.
Output runKorvel(const QString& home, const QStringList& arguments) {
    QProcessEnvironment env;
    env.insert("HOME", home);
    const testing::KorvelRun run = testing::runKorvel(arguments, env);
    EXPECT_TRUE(run.finished);
    return {run.out, run.err, run.exitCode};
}

TEST(TextModes, ItnPrintsEachPhraseWithItsDigits) {
    const QString home = testing::makeTempDir("itn");
    // Each phrase prints on its own line with its converted form: "three oh five" becomes "3:05",
    // a phrase without numbers comes back unchanged, and the comma after "fifty percent" stays
    // after "50%".
    const Output o = runKorvel(home, {"--itn", "twenty five", "three oh five", "the one I want",
                                      "fifty percent,"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.toStdString(), "twenty five  ->  25\n"
                                   "three oh five  ->  3:05\n"
                                   "the one I want  ->  the one I want\n"
                                   "fifty percent,  ->  50%,\n");
    EXPECT_EQ(o.err.toStdString(), "");

    // With no phrases the mode prints nothing and still exits with status 0.
    const Output none = runKorvel(home, {"--itn"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out.toStdString(), "");
}

TEST(TextModes, VocabAppliesTheGivenTerms) {
    const QString home = testing::makeTempDir("vocab");
    // A stored vocabulary is not what this mode applies.
    UserDefaults stored("local.stt.Korvel", home + "/Library/Preferences/local.stt.Korvel.json");
    // "Zebra" is stored with the spoken form "zee bra", yet the ";;" row expects "zee bra" to come
    // back unchanged.
    stored.setData("vocabulary", Vocabulary::encode({Vocabulary::Term::make("Zebra", {"zee bra"})}));

    struct Row {
        const char* terms;
        const char* text;
        const char* expected;
    };
    // As the expected outputs show, '=' separates a term from its spoken forms, ',' separates the
    // forms and ';' separates the terms. Empty pieces such as a leading "==" or ";;" are skipped.
    // A bare term like "Tamsa" still corrects a near spelling such as "tamza".
    for (const Row& row : {
             Row{"Kubernetes=cooper netties", "(cooper netties, please", "(Kubernetes, please\n"},
             Row{"Tamsa", "send it to tamza", "send it to Tamsa\n"},
             Row{"==Tamsa=tamzah,ta msa;", "tamzah and ta msa", "Tamsa and Tamsa\n"},
             Row{"Tamsa==x", "=x tamsa", "Tamsa Tamsa\n"},
             Row{";;", "zee bra  twice", "zee bra  twice\n"},
             Row{"===;Lisp", "lisk", "Lisp\n"},
         }) {
        const Output o = runKorvel(home, {"--vocab", row.terms, row.text});
        // The terms string labels any failure, so the failing row can be found.
        EXPECT_EQ(o.status, 0) << row.terms;
        EXPECT_EQ(o.out.toStdString(), row.expected) << row.terms;
    }
}

} // namespace
} // namespace korvel
