/*
 * Checks the vocabulary engine and its storage. Parameterised cases run Vocabulary::apply against
 * a fixed word set, covering exact rules, near misses, plural and possessive endings, and other
 * scripts. Separate tests cover the dictionary check, edit distance, compound splitting, the
 * system word list and spelling memory. The storage tests share UserDefaults::standard() and
 * Vocabulary's cached list, so each fixture clears the stored key and its backup and then reloads
 * the cache before every test.
 */
#include "engine/debug_log.h"
#include "engine/vocabulary.h"
#include "platform/user_defaults.h"

#include <gtest/gtest.h>

#include <QFile>

namespace korvel {
namespace {

using Vocabulary::Term;

// A few words stand in for the system list, so that the sparing of real words is visible.
const SystemDictionary::WordSet fixtureWords{"list", "run", "up", "please", "word", "press",
                                             "Paris", "send", "it", "to", "tomorrow"};

// Builds a term from UTF-8 text through Term::make, so a case can list its spoken forms inline, or
// none.
Term term(const char* word, QStringList soundsLike = {}) {
    return Term::make(QString::fromUtf8(word), soundsLike);
}

// One table row: the name shown by PrintTo, the terms to apply, the dictated text, and the text
// expected after correction.
struct Case {
    const char* name;
    QList<Term> terms;
    const char* input;
    const char* expected;
};

// Lets gtest print a failing case by its name instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VocabularyApply : public ::testing::TestWithParam<Case> {};

// Every case passes fixtureWords rather than the installed dictionary, so whether a word is spared
// depends only on the short list above.
TEST_P(VocabularyApply, Corrects) {
    const Case& c = GetParam();
    EXPECT_EQ(Vocabulary::apply(QString::fromUtf8(c.input), c.terms, fixtureWords).toStdString(),
              c.expected);
}

// Term lists shared by several cases; the Kubernetes term has one two-word spoken form.
const QList<Term> kubernetes{term("Kubernetes", {"cooper netties"})};
const QList<Term> wordPress{term("WordPress")};
const QList<Term> lisp{term("Lisp")};

// Exact matches of a term or its forms. LongerRuleWins: "bar qux" fits Baz's two-word form and
// Foo's "bar", and the expected "Baz" rather than "Foo qux" shows that the longer form is taken.
// PunctuationInsideBlocks shows that a comma between the words stops a two-word form from
// matching.
INSTANTIATE_TEST_SUITE_P(Rules, VocabularyApply, ::testing::Values(
    Case{"NoTerms", {}, " a  b\n", " a  b\n"},
    Case{"EmptyText", kubernetes, "", ""},
    Case{"SpacingKept", kubernetes, "a  cooper netties\n\nb ", "a  Kubernetes\n\nb "},
    Case{"PunctuationAroundKept", kubernetes, "(cooper netties, please", "(Kubernetes, please"},
    Case{"PunctuationInsideBlocks", kubernetes, "cooper, netties", "cooper, netties"},
    Case{"HyphenatedForm", {term("Kubernetes", {"cooper-netties"})}, "cooper netties.", "Kubernetes."},
    Case{"WordItself", wordPress, "wordpress,", "WordPress,"},
    Case{"CompoundSplit", wordPress, "word press", "WordPress"},
    Case{"StoredCaseWins", {term("iOS")}, "IOS", "iOS"},
    Case{"WordTrimmedOfBlanks", {term(" \tTamsa ")}, "tamsa", "Tamsa"},
    Case{"EmptyWordIgnoresItsForms", {term("  ", {"foo"})}, "foo", "foo"},
    Case{"PunctuationOnlyFormSkipped", {term("Kubernetes", {"...", "cooper netties"})},
         "cooper netties", "Kubernetes"},
    Case{"LongerRuleWins", {term("Foo", {"bar"}), term("Baz", {"bar qux"})}, "bar qux", "Baz"},
    Case{"EarlierTermWinsATie", {term("Alpha", {"zed"}), term("Beta", {"zed"})}, "zed", "Alpha"}));

// Fuzzy matches against a term's own spelling. "tamza" is one substitution from Tamsa and is
// fixed, but "tamzo" is two and stays. The ten-letter Kubernetes accepts the two edits in
// "kubernetiz" but not the three in "kubernxtiz". Dictionary words ("list"), a wrong first letter,
// digits, inner hyphens and two-letter words are never corrected.
INSTANTIATE_TEST_SUITE_P(NearMiss, VocabularyApply, ::testing::Values(
    Case{"DictionaryWordSpared", lisp, "list", "list"},
    Case{"OneEditAway", lisp, "lisk.", "Lisp."},
    Case{"PlaceholderSentence", {term("Tamsa")}, "Send it to tamza tomorrow",
         "Send it to Tamsa tomorrow"},
    Case{"FirstLetterMustMatch", {term("Tamsa")}, "bamsa", "bamsa"},
    Case{"TwoEditsTooManyForShortTerm", {term("Tamsa")}, "tamzo", "tamzo"},
    Case{"TwoEditsAllowedForLongTerm", kubernetes, "kubernetiz", "Kubernetes"},
    Case{"ThreeEditsTooMany", kubernetes, "kubernxtiz", "kubernxtiz"},
    Case{"ShortTermNoCandidate", {term("Zed")}, "zeb", "zeb"},
    Case{"TermWithSpaceNoCandidate", {term("Tam Sa")}, "tam sb", "tam sb"},
    Case{"DigitBlocks", {term("Tamsa")}, "tams4", "tams4"},
    Case{"InnerHyphenBlocks", {term("Tamsa")}, "tam-za", "tam-za"},
    Case{"TwoCharactersTooShort", {term("Tamsa")}, "ta", "ta"},
    Case{"FirstOfEquallyCloseWins", {term("Tamsa"), term("Tamso")}, "tamsi", "Tamsa"},
    Case{"CloserLaterWins", {term("Tamsa"), term("Tamzi")}, "tamzi!", "Tamzi!"},
    Case{"EarlierTermOfAnotherLengthWinsATie", {term("Tamsix"), term("Tamsa")}, "tamsi", "Tamsix"},
    Case{"EndingBeatsAnEarlierNearMiss", {term("Chromebooc"), term("Chromebook")}, "chromebooks",
         "Chromebooks"}));

// The term with a plural or possessive ending keeps it, whichever apostrophe was written, and
// even where the ending is more than the term's allowance of edits.
INSTANTIATE_TEST_SUITE_P(Endings, VocabularyApply, ::testing::Values(
    Case{"Possessive", kubernetes, "Kubernetes's docs", "Kubernetes's docs"},
    Case{"PossessiveLowerCase", kubernetes, "kubernetes's docs", "Kubernetes's docs"},
    Case{"TypographicPossessive", kubernetes, "kubernetes’s, docs", "Kubernetes’s, docs"},
    Case{"Plural", {term("Chromebook")}, "two chromebooks", "two Chromebooks"},
    Case{"PluralPossessive", {term("Chromebook")}, "the chromebooks' screens", "the Chromebooks' screens"},
    Case{"TypographicPluralPossessive", {term("Chromebook")}, "the chromebooks’ screens",
         "the Chromebooks’ screens"},
    Case{"ShortTermPossessive", {term("Tamsa")}, "tamsa's", "Tamsa's"},
    Case{"DictionaryPluralSpared", lisp, "lists", "lists"},
    Case{"NearMissOfThePluralIsNoEnding", {term("Chromebook")}, "chromebooke", "Chromebook"}));

// Terms in other scripts among plain ones: rules and near misses find each term's own letters.
INSTANTIATE_TEST_SUITE_P(Scripts, VocabularyApply, ::testing::Values(
    Case{"CyrillicRuleAmongPlainTerms", {term("Tamsa"), term("Москва", {"мос ква"}), term("Chromebook")},
         "Мос ква, tamza", "Москва, Tamsa"},
    Case{"NearMissesOnEitherSideOfACyrillicTerm", {term("Tamsa"), term("Петербург"), term("Chromebook")},
         "tamza петербурк chromebooc", "Tamsa Петербург Chromebook"},
    Case{"HebrewNearMiss", {term("ירושלים")}, "ירושלימ", "ירושלים"},
    Case{"CyrillicCapitalFirstLetterMatchesLowerCase", {term("Петербург")}, "ПЕТЕРБУРК", "Петербург"}));

// Rows show how isDictionaryWord decides. Case is ignored ("List"), and simple endings are
// stripped ("runs", "lists", "list's"), but "running" is not reduced to "run" while "runing" is.
// "Paris" and "ups" are rejected even though "Paris" and "up" are in the fixture.
TEST(Vocabulary, DictionaryWordAndStems) {
    struct Row {
        const char* word;
        bool expected;
    };
    for (const Row& row : {Row{"List", true}, Row{"runs", true}, Row{"running", false},
                           Row{"runing", true}, Row{"ups", false}, Row{"Paris", false},
                           Row{"lists", true}, Row{"list's", true}, Row{"nope", false}}) {
        EXPECT_EQ(Vocabulary::isDictionaryWord(QString::fromUtf8(row.word), fixtureWords),
                  row.expected)
            << row.word;
    }
    // An unreadable list spares nothing.
    EXPECT_FALSE(Vocabulary::isDictionaryWord("list", {}));
}

// Plain Levenshtein counts: kitten to sitting takes two substitutions and one insertion, so 3. An
// empty side costs the other side's full length.
TEST(Vocabulary, EditDistance) {
    EXPECT_EQ(Vocabulary::editDistance("", "abc"), 3);
    EXPECT_EQ(Vocabulary::editDistance("abc", ""), 3);
    EXPECT_EQ(Vocabulary::editDistance("kitten", "sitting"), 3);
    EXPECT_EQ(Vocabulary::editDistance("flaw", "lawn"), 2);
    // Characters are user-perceived: a decomposed é is one character equal to the composed one.
    EXPECT_EQ(Vocabulary::editDistance(QString::fromUtf8("cafe\xCC\x81"), QString::fromUtf8("caf\xC3\xA9")), 0);
    EXPECT_EQ(Vocabulary::editDistance(QString::fromUtf8("caf\xC3\xA9"), "cafe"), 1);
}

// Splits where a lower-case letter is followed by an upper-case one ("Word|Press", "Mc|Donald").
// "iPhone" and "ABCDef" come back whole, so a single leading lower-case letter or a leading
// capital run does not split.
TEST(Vocabulary, SplitCompound) {
    EXPECT_EQ(Vocabulary::splitCompound("WordPress"), QStringList({"Word", "Press"}));
    EXPECT_EQ(Vocabulary::splitCompound("macOS"), QStringList({"mac", "OS"}));
    EXPECT_EQ(Vocabulary::splitCompound("iPhone"), QStringList({"iPhone"}));
    EXPECT_EQ(Vocabulary::splitCompound("ABCDef"), QStringList({"ABCDef"}));
    EXPECT_EQ(Vocabulary::splitCompound("McDonald"), QStringList({"Mc", "Donald"}));
}

// The stored list, through the standard user defaults of the test's own home.
class VocabularyStore : public ::testing::Test {
protected:
    // The stored key and backup are removed before reload(), so the cache starts from an empty
    // store. Reloading first would keep whatever the previous test left behind.
    void SetUp() override {
        defaults().remove(key);
        defaults().remove(Vocabulary::backupKey);
        Vocabulary::reload();
    }
    static UserDefaults& defaults() { return UserDefaults::standard(); }
    static QString stored() {
        return QString::fromUtf8(defaults().dataValue(key).value_or("<none>"));
    }
    // Reads the whole debug log, or an empty string if the file cannot be opened, so tests can
    // look for the messages the store writes.
    static QString log() {
        QFile file(DebugLog::url());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    static inline const QString key = QStringLiteral("vocabulary");
};

// save() updates both the in-memory list (terms()) and the stored one (load()). The id is checked
// in its written form because the tests compare stored bytes.
TEST_F(VocabularyStore, SaveReplacesCacheAndRoundTrips) {
    EXPECT_TRUE(Vocabulary::terms().isEmpty());
    const QList<Term> list{term("Tamsa", {"tamza", "tam sa"}), term("WordPress")};
    Vocabulary::save(list);
    EXPECT_EQ(Vocabulary::terms(), list);
    EXPECT_EQ(Vocabulary::load(), list);
    // The stored id is the standard upper-case form.
    const QString id = list.first().id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_TRUE(stored().contains("\"id\":\"" + id + "\"")) << stored().toStdString();
}

// Of four elements, the one without soundsLike and the bare number 42 are dropped, giving 2 loaded
// terms and "skipped 2". The untouched bytes are copied to backupKey. An automatic save then
// changes only the cache, which now has 3 terms, and leaves the stored bytes alone. A user save
// overwrites them and writes the backup again after it was removed.
TEST_F(VocabularyStore, MalformedElementIsSkippedKeptAsideAndNotOverwrittenAutomatically) {
    const QByteArray original =
        R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","word":"Tamsa","soundsLike":["tamza"]},)"
        R"({"id":"7F9619FF-8B86-D011-B42D-00C04FC964FF","word":"Broken"},)"
        R"(42,)"
        R"({"id":"8F9619FF-8B86-D011-B42D-00C04FC964FF","word":"Lisp","soundsLike":[]}])";
    defaults().setData(key, original);

    const QList<Term> loaded = Vocabulary::load();
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded[0].word, "Tamsa");
    EXPECT_EQ(loaded[0].soundsLike, QStringList{"tamza"});
    EXPECT_EQ(loaded[1].word, "Lisp");
    EXPECT_EQ(defaults().dataValue(Vocabulary::backupKey), original);
    EXPECT_TRUE(log().contains("skipped 2 malformed entries")) << log().toStdString();

    // A remembered spelling saves on its own: the unreadable original stays.
    Vocabulary::save(loaded + QList<Term>{term("Korvel")});
    EXPECT_EQ(defaults().dataValue(key), original);
    EXPECT_EQ(Vocabulary::terms().size(), 3);

    // The user's own edit replaces it; the original is still kept aside, even when another
    // writer changed the backup meanwhile.
    defaults().remove(Vocabulary::backupKey);
    Vocabulary::save(loaded, Vocabulary::SaveOrigin::user);
    EXPECT_EQ(Vocabulary::load(), loaded);
    EXPECT_EQ(defaults().dataValue(Vocabulary::backupKey), original);
    EXPECT_TRUE(log().contains("the user replaced a stored list")) << log().toStdString();
}

// A non-JSON string, a number, and a JSON string holding object text all load as empty. Each one
// is copied to the backup, and an automatic save afterwards does not replace it.
TEST_F(VocabularyStore, UndecodableValuesReadAsEmpty) {
    for (const QJsonValue& value : {QJsonValue(QStringLiteral("not json")), QJsonValue(7),
                                    QJsonValue(QStringLiteral("{\"word\":\"x\"}"))}) {
        defaults().set(key, value);
        EXPECT_TRUE(Vocabulary::load().isEmpty());
        EXPECT_EQ(defaults().value(Vocabulary::backupKey), value);
        Vocabulary::save({term("Tamsa")});
        EXPECT_EQ(defaults().value(key), value);
    }
}

// No hint with an empty list. The empty word is left out, while " WordPress" keeps its leading
// blank, hence the double space after the comma.
TEST_F(VocabularyStore, PromptHint) {
    EXPECT_FALSE(Vocabulary::promptHint().has_value());
    Vocabulary::save({term("Tamsa"), term(""), term(" WordPress")});
    EXPECT_EQ(Vocabulary::promptHint().value_or("none").toStdString(),
              "Spell these names and terms exactly like this: Tamsa,  WordPress.");
}

// parse splits on '\n' and drops empty lines, but keeps inner blanks and a trailing '\r'. A
// missing file reads as empty. ScopedOverride replaces the word list only inside its block, where
// isDictionaryWord's default list is the override. After the block the installed list is back.
TEST(SystemDictionary, ReadsLinesAsWritten) {
    const auto words = SystemDictionary::parse("apple\n\nParis\n  spaced \r\n");
    EXPECT_EQ(words, SystemDictionary::WordSet({"apple", "Paris", "  spaced \r"}));
    EXPECT_TRUE(SystemDictionary::read("/nonexistent/words").isEmpty());
    {
        SystemDictionary::ScopedOverride fixture({"Zebra", "lisp"});
        EXPECT_EQ(SystemDictionary::words(), SystemDictionary::WordSet({"Zebra", "lisp"}));
        EXPECT_EQ(SystemDictionary::lowerCasedWords(), SystemDictionary::WordSet({"zebra", "lisp"}));
        EXPECT_TRUE(Vocabulary::isDictionaryWord("Lisp"));
    }
    // The installed list (wamerican) holds common words.
    EXPECT_TRUE(SystemDictionary::words().contains("house"));
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// The words member is built before SetUp and destroyed after the test, so every test here sees
// only "colour" and "color" as dictionary words.
class RememberSpelling : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standard().remove("vocabulary");
        UserDefaults::standard().remove(Vocabulary::backupKey);
        Vocabulary::reload();
    }
    SystemDictionary::ScopedOverride words{{"colour", "color"}};
};

// Starts from a user-saved "zebra", then remembers Tamsa as heard "Tamzah". The new term takes the
// passed form and the request's "tamza" as soundsLike, in the stored order, and the list sorts
// Tamsa before zebra. The cache matches what is stored.
TEST_F(RememberSpelling, AddsSpelledOutNonWordsSortedByWord) {
    Vocabulary::save({Vocabulary::Term::make("zebra")}, Vocabulary::SaveOrigin::user);
    const SpellingFix::Request request{"tamza", "tamsa", true};
    EXPECT_TRUE(Vocabulary::rememberSpelling("Tamsa", request, "Tamzah"));
    const QList<Vocabulary::Term> stored = Vocabulary::load();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].word, "Tamsa");
    EXPECT_EQ(stored[0].soundsLike, QStringList({"Tamzah", "tamza"}));
    EXPECT_EQ(Vocabulary::terms(), stored);

    // Already a term in another case; a dictionary word; a space; said rather than spelled.
    EXPECT_FALSE(Vocabulary::rememberSpelling("TAMSA", request, "x"));
    EXPECT_FALSE(Vocabulary::rememberSpelling("Color", request, "colour"));
    EXPECT_FALSE(Vocabulary::rememberSpelling("Tam Sa", request, "x"));
    // The request's third field is false here, the case the comment above calls said rather than
    // spelled, so nothing is added.
    EXPECT_FALSE(Vocabulary::rememberSpelling("Korvax", {"korvex", "Korvax", false}, "x"));
    EXPECT_EQ(Vocabulary::load().size(), 2);
}

// A stored list that fails to decode makes rememberSpelling return false and keeps the stored
// bytes exactly as they were.
TEST_F(RememberSpelling, LeavesAnUnreadableStoredListAlone) {
    UserDefaults::standard().setData("vocabulary", "[{\"word\":\"broken\"}]");
    EXPECT_FALSE(Vocabulary::rememberSpelling("Tamsa", {"tamza", "tamsa", true}, "tamza"));
    EXPECT_EQ(UserDefaults::standard().dataValue("vocabulary"), "[{\"word\":\"broken\"}]");
}

} // namespace
} // namespace korvel
