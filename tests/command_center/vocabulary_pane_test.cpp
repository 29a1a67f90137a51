/*
 * Checks VocabularyPane, which edits the custom word list that dictation uses, and its static
 * helper adding. adding merges a typed word and its comma-separated 'sounds like' phrases into a
 * term list. The fixture clears the stored list and its backup from the standard UserDefaults and
 * reloads Vocabulary before and after every test, so no test sees another's words. The pane writes
 * through Vocabulary::save and reads back Vocabulary::load, and later tests check that its changes
 * apply to the list currently stored.
 */
#include "command_center/kit/form_row.h"
#include "command_center/kit/form_section.h"
#include "command_center/vocabulary_pane.h"
#include "engine/settings.h"
#include "platform/user_defaults.h"
#include "tests/command_center/center_fixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

using namespace korvel;
using Vocabulary::Term;

namespace {

class VocabularyPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvel::testing::widgetsApp();
        UserDefaults::standard().remove(Settings::vocabularyKey);
        UserDefaults::standard().remove(Vocabulary::backupKey);
        Vocabulary::reload();
    }
    // Clearing again afterwards leaves the standard store empty for whatever runs next.
    void TearDown() override { SetUp(); }

    static QStringList words(const QList<Term>& terms)
    {
        QStringList list;
        for (const Term& term : terms)
            list << term.word;
        return list;
    }
    // Only fills the two fields. The caller then adds through the button, Return or add().
    static void type(VocabularyPane& pane, const QString& word, const QString& soundsLike)
    {
        pane.wordField()->setText(word);
        pane.soundsLikeField()->setText(soundsLike);
    }
};

} // namespace

TEST_F(VocabularyPaneTest, AddingTrimsPhrasesAndMergesByWordInAnyCase)
{
    // The word is trimmed of spaces and tabs. Phrases are split on commas and trimmed, and empty
    // pieces are dropped, so ' tam sa ,, Tamza ,' yields two phrases.
    QList<Term> terms = VocabularyPane::adding({}, "  Tamsa\t", " tam sa ,, Tamza ,");
    ASSERT_EQ(terms.size(), 1);
    EXPECT_EQ(terms[0].word, "Tamsa");
    EXPECT_EQ(terms[0].soundsLike, (QStringList{"tam sa", "Tamza"}));
    const QUuid id = terms[0].id;

    terms = VocabularyPane::adding(terms, "apple", "");
    // TAMSA matches Tamsa ignoring case, so it merges: the id stays, the word takes the new
    // spelling, and the phrases become their union without duplicates, sorted.
    terms = VocabularyPane::adding(terms, "TAMSA", "tahm sah, Tamza");
    ASSERT_EQ(terms.size(), 2);
    EXPECT_EQ(words(terms), (QStringList{"apple", "TAMSA"}));
    EXPECT_EQ(terms[1].id, id);
    // Ascending by code point: capitals first, then "tah" before "tam".
    EXPECT_EQ(terms[1].soundsLike, (QStringList{"Tamza", "tahm sah", "tam sa"}));

    // A space inside the word makes another word; a blank word changes nothing.
    EXPECT_EQ(VocabularyPane::adding(terms, "Tam sa", "").size(), 3);
    // A word that is blank after trimming returns the list unchanged, whatever the phrases are.
    EXPECT_EQ(VocabularyPane::adding(terms, " \t ", "x"), terms);
    // Line breaks are not trimmed, so they are part of the word.
    EXPECT_EQ(VocabularyPane::adding({}, "Tamsa\n", "")[0].word, "Tamsa\n");
}

TEST_F(VocabularyPaneTest, NewTermsAreSortedStablyByLowerCasedWordAndKeepTypedPhrases)
{
    QList<Term> terms{Term::make("Banana"), Term::make("zed"), Term::make("apple")}; // as stored
    // A new term keeps its phrases as typed, duplicates included, while the list is sorted by
    // lower-cased word.
    terms = VocabularyPane::adding(terms, "Cherry", "b, a, b");
    EXPECT_EQ(words(terms), (QStringList{"apple", "Banana", "Cherry", "zed"}));
    EXPECT_EQ(terms[2].soundsLike, (QStringList{"b", "a", "b"}));
    // Equal lower-cased words keep their order.
    terms = VocabularyPane::adding({Term::make("Émile"), Term::make("a")}, "b", "");
    // 'Émile' lower-cases to 'émile', whose first code point is above 'b', so it sorts last.
    EXPECT_EQ(words(terms), (QStringList{"a", "b", "Émile"}));
    // Code points, not UTF-16 units: U+FF21 sorts before U+1F600.
    terms = VocabularyPane::adding({Term::make(QString::fromUtf8("\U0001F600"))}, QString::fromUtf8("\uFF41"), "");
    // In UTF-16 the emoji starts with the surrogate 0xD83D, which is below 0xFF41, so a UTF-16
    // comparison would put it first.
    EXPECT_EQ(terms[0].word, QString::fromUtf8("\uFF41"));
}

TEST_F(VocabularyPaneTest, AddSavesEmptiesTheFieldsAndCountsTheWords)
{
    VocabularyPane pane;
    pane.show();
    EXPECT_EQ(pane.termsSection()->header(), "Your words");
    // The button stays disabled while the word is empty or blank.
    EXPECT_FALSE(pane.addButton()->isEnabled());
    type(pane, " \t", "x");
    EXPECT_FALSE(pane.addButton()->isEnabled());
    emit pane.soundsLikeField()->returnPressed(); // blank word: nothing happens, text stays
    EXPECT_EQ(pane.soundsLikeField()->text(), "x");
    EXPECT_TRUE(Vocabulary::load().isEmpty());

    type(pane, "Tamsa", "tam sa");
    EXPECT_TRUE(pane.addButton()->isEnabled());
    pane.addButton()->click();
    EXPECT_TRUE(pane.wordField()->text().isEmpty());
    EXPECT_TRUE(pane.soundsLikeField()->text().isEmpty());
    // Focus returns to the word field, ready for the next entry.
    EXPECT_EQ(pane.focusWidget(), pane.wordField());
    // The header shows the count only while the list has at least one word.
    EXPECT_EQ(pane.termsSection()->header(), "Your words (1)");
    EXPECT_EQ(words(Vocabulary::load()), QStringList{"Tamsa"});
    EXPECT_EQ(words(Vocabulary::terms()), QStringList{"Tamsa"}); // the list dictation uses

    // The try-it box follows the list at once.
    EXPECT_TRUE(pane.typedAsRow()->isHidden());
    pane.tryField()->setText("Send it to tamza tomorrow");
    EXPECT_FALSE(pane.typedAsRow()->isHidden());
    // The 'Typed as' row shows the result of Vocabulary::apply on the try-it text with the pane's
    // current terms.
    EXPECT_EQ(pane.typedAsRow()->value(), Vocabulary::apply("Send it to tamza tomorrow", pane.terms()));
    EXPECT_EQ(pane.typedAsRow()->value(), "Send it to Tamsa tomorrow");

    pane.removeButton(pane.terms()[0].id)->click();
    EXPECT_EQ(pane.termsSection()->header(), "Your words");
    EXPECT_TRUE(Vocabulary::load().isEmpty());
    // Removing the last term reruns the try-it text, which now comes back unchanged.
    EXPECT_EQ(pane.typedAsRow()->value(), "Send it to tamza tomorrow");
}

TEST_F(VocabularyPaneTest, ChangesApplyToTheStoredListSoOtherAdditionsSurvive)
{
    Vocabulary::save({Term::make("Banana")}, Vocabulary::SaveOrigin::user);
    VocabularyPane pane;
    ASSERT_EQ(pane.terms().size(), 1);
    const QUuid banana = pane.terms()[0].id;

    // Command mode remembers a word while the pane is open.
    QList<Term> stored = Vocabulary::load();
    stored.append(Term::make("Kubernetes", {"cooper netties"}));
    // Saved behind the pane's back with the automatic origin, as command mode does.
    Vocabulary::save(stored, Vocabulary::SaveOrigin::automatic);

    type(pane, "apple", "");
    pane.add();
    // The add was applied to the list loaded from the store at that moment, so Kubernetes
    // survives, and the pane's terms match the store afterwards.
    EXPECT_EQ(words(Vocabulary::load()), (QStringList{"apple", "Banana", "Kubernetes"}));
    EXPECT_EQ(words(pane.terms()), words(Vocabulary::load()));

    stored = Vocabulary::load();
    stored.append(Term::make("Zig"));
    Vocabulary::save(stored, Vocabulary::SaveOrigin::automatic);
    // Removal is by id, so Banana goes and Zig, added meanwhile, stays.
    pane.remove(banana);
    EXPECT_EQ(words(Vocabulary::load()), (QStringList{"apple", "Kubernetes", "Zig"}));

    // Merging into a term the pane never saw.
    type(pane, "ZIG", "sig");
    pane.add();
    const QList<Term> last = Vocabulary::load();
    ASSERT_EQ(last.size(), 3);
    // ZIG merges into Zig ignoring case, takes the new spelling, and keeps its sorted place after
    // Kubernetes.
    EXPECT_EQ(last[2].word, "ZIG");
    EXPECT_EQ(last[2].soundsLike, QStringList{"sig"});
}

TEST_F(VocabularyPaneTest, TheUsersSaveReplacesAnUnreadableListAfterKeepingItAside)
{
    // A string where a list is expected makes the stored list unreadable, so the pane starts
    // empty.
    UserDefaults::standard().set(Settings::vocabularyKey, QStringLiteral("not a list"));
    VocabularyPane pane;
    EXPECT_TRUE(pane.terms().isEmpty());
    type(pane, "Tamsa", "");
    pane.add();
    EXPECT_EQ(words(Vocabulary::load()), QStringList{"Tamsa"});
    // The user's save keeps the unreadable value under backupKey before writing the new list.
    EXPECT_FALSE(UserDefaults::standard().value(Vocabulary::backupKey).isUndefined());
}
