// Renderer tables: each case renders a word list (split at spaces, as the pill mode does) and
// compares a one-line summary of the rendering.
#include "commands/voice_commands.h"
#include "engine/vocabulary.h"
#include "tests/support/voice_commands_fixture.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using VoiceCommands::StartCase;
using testing::renderSummary;
using testing::displayTokens;

// The four render flags; the defaults mean no leading space, the start case kept, nothing selected
// and no inline insert.
struct Context {
    bool leadingSpace = false;
    StartCase startCase = StartCase::keep;
    bool afterSelection = false;
    bool inlineInsert = false;
};

struct Case {
    const char* words;
    // renderSummary output: the rendered text in quotes, then any action fields such as beyond,
    // select, tab, open, resume or rewrite.
    const char* expected;
    Context context = {};
};

class Render : public ::testing::Test {
protected:
    // Only names listed here resolve; "Notes" and a "gaming" profile therefore stay typed words in
    // the cases below.
    void SetUp() override
    {
        fixture.apps = {{"safari", QUrl("file:///apps/safari")}, {"slack", QUrl("file:///apps/slack")}};
        fixture.websites = {{"example.com", QUrl("https://example.com")}};
        fixture.profiles = {{"work", "Work"}, {"personal", "Personal"}};
    }

    VoiceCommands::Rendered renderWords(const QString& words, const Context& c = {}) const
    {
        // Splits at spaces as the pill mode does, so a word keeps whatever punctuation the speech
        // model attached to it.
        return VoiceCommands::render(fixture.lookups, settings, words.split(' ', Qt::SkipEmptyParts), c.leadingSpace,
                                     c.startCase, c.afterSelection, c.inlineInsert);
    }

    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.words);
            EXPECT_EQ(renderSummary(renderWords(QString::fromUtf8(c.words), c.context)), c.expected);
        }
    }

    // Created anew for each test, so apps, websites, profiles and recorded calls start from these
    // values every time.
    testing::VoiceCommandsFixture fixture;
    // Defaults are used unless a test changes them; any change lasts only to the end of that test.
    VoiceCommands::RenderSettings settings;
};

TEST_F(Render, EmptyWordListRendersNothing)
{
    // An empty word list yields a default Rendered even with every flag set; in particular, no
    // leading space is written.
    EXPECT_EQ(VoiceCommands::render(fixture.lookups, settings, {}, true, StartCase::capitalize, true, true),
              VoiceCommands::Rendered{});
}

TEST_F(Render, Punctuation)
{
    // A punctuation word acts only where it ends a phrase: "The period of time" keeps it as a
    // word. A spoken mark replaces a mark already on the previous word ("Hello, period" gives
    // "Hello."), a "." the model put on the spoken word is consumed with it, and the next sentence
    // is capitalized.
    check({
        {"Hello comma world period", R"("Hello, world.")"},
        {"The period of time", R"("The period of time")"},
        {"Wait period. then go", R"("Wait. Then go")"},
        {"Wait Period, then", R"("Wait. Then")"},
        {"Comma is a word", R"("Comma is a word")"},
        {"Hello, period", R"("Hello.")"},
        {"Hello, full stop", R"("Hello.")"},
        {"Really question mark yes", R"("Really? Yes")"},
        {"Wow exclamation mark", R"("Wow!")"},
        {"Stop exclamation point", R"("Stop!")"},
        {"Note colon The plan", R"("Note: The plan")"},
        {"Red semicolon blue", R"("Red; blue")"},
        {"Hello. Comma", R"("Hello,")"},
    });
}

TEST_F(Render, DisplayTokensShowTheTextThenTheTrailingCommands)
{
    const auto r = renderWords("Hello comma world period");
    // The text words come first, then the trailing command words, each with "*".
    EXPECT_EQ(displayTokens(r.display), "Hello,|world.|<period>*");
    EXPECT_EQ(displayTokens(renderWords("Hello new line").display), "Hello|<new line>*");
    // A command with words after it collapses into its symbol, and the next word starts a new line
    // with a capital.
    EXPECT_EQ(displayTokens(renderWords("Hello new line there").display), "Hello|↵*|There");
    // Stopping dictation hides everything, the words after it included.
    EXPECT_EQ(displayTokens(renderWords("Stop dictation. More words").display), "<stop dictation>*");
}

TEST_F(Render, PhrasesMatchOnNormalForms)
{
    // Commands are found on normal forms, so case, commas and quote marks around the words don't
    // stop a match. A capital after a comma is lowered only for a common word, keeping each
    // apostrophe as typed.
    check({
        {"Press Enter.", R"("" return)"},
        {"Hello NEW LINE, there", R"("Hello\nThere")"},
        {"Next tab.", R"("" tab=nextTab resume=2)"},
        {"Yes, It’s fine", R"("Yes, it’s fine")"},
        {"Yes, It's fine", R"("Yes, it's fine")"},
        {"Yes, The cat", R"("Yes, the cat")"},
        {"Yes, Paris", R"("Yes, Paris")"},
        {"Hi, \"new\" line there", R"("Hi,\nThere")"},
    });
}

TEST_F(Render, SentenceLevelActions)
{
    check({
        {"Stop dictation. More words", R"("" stop)"},
        {"Hello, Stop dictation.", R"("Hello" stop)"},
        {"Stop listening", R"("" stop)"},
        {"Hello world. Next tab. More", R"("Hello world." tab=nextTab resume=4)"},
        {"I want the next tab", R"("I want the next tab")"},
        {"Previous tab", R"("" tab=previousTab resume=2)"},
        {"Open new tab", R"("" tab=newTab resume=3)"},
        {"Create a new tab.", R"("" tab=newTab resume=4)"},
        {"Close this tab.", R"("" tab=closeTab resume=3)"},
        {"Reopen the last tab.", R"("" tab=reopenTab resume=4)"},
        {"Open a new window.", R"("" tab=newWindow resume=4)"},
        {"Next Chrome window.", R"("" tab=nextWindow resume=3)"},
        {"Previous window", R"("" tab=previousWindow resume=2)"},
        {"Switch to tab 3.", R"("" tab=tabNumber(3) resume=4)"},
        {"Go to the second tab", R"("" tab=tabNumber(2) resume=5)"},
        {"Last tab.", R"("" tab=tabNumber(0) resume=2)"},
        {"Switch to tab budget report.", R"("" tab=tab("budget report") resume=5)"},
        {"Scroll down.", R"("" tab=scrollDown resume=2)"},
        {"Page up", R"("" tab=scrollUp resume=2)"},
        {"Go to the top.", R"("" tab=scrollToTop resume=4)"},
        {"Scroll to bottom", R"("" tab=scrollToBottom resume=3)"},
        {"Switch to work profile.", R"("" tab=profile("Work") resume=4)"},
        {"Use the Personal profile", R"("" tab=profile("Personal") resume=4)"},
        {"Open profile Work Chrome.", R"("" tab=profile("Work") resume=4)"},
        {"Open Safari.", R"("" open=app:file:///apps/safari resume=2)"},
        {"Hello. Launch Slack. Then more", R"("Hello." open=app:file:///apps/slack resume=3)"},
        {"Launch Slack, then more", R"("Launch Slack, then more")"},
        {"Open Notes.", R"("Open Notes.")"},
        {"Go to example.com", R"("" open=website:https://example.com resume=3)"},
        {"Go to Slack.", R"("" open=app:file:///apps/slack resume=3)"},
    });
}

TEST_F(Render, LookUpsAreAskedInOrderAndOnlyWhenNamed)
{
    // Clears the recorded calls first, so each result lists only the lookups made by this one
    // render.
    auto callsFor = [&](const char* words) {
        fixture.calls.clear();
        renderWords(words);
        return fixture.calls.join(", ").toStdString();
    };
    // A "go to" name is tried as a website first and then as an app, each with the word as spoken.
    EXPECT_EQ(callsFor("Go to Slack."), "website:Slack, app:Slack");
    EXPECT_EQ(callsFor("Open Safari. Go"), "app:Safari");
    EXPECT_EQ(callsFor("Open"), "");
    EXPECT_EQ(callsFor("Open ."), "");
    EXPECT_EQ(callsFor("Switch to work profile."), "profile:work");
    // Only filler words name no profile, so the phrase falls through to an application name.
    EXPECT_EQ(callsFor("Switch to my profile."), "app:my profile");
    // Fixed tab phrases match before any lookup is made.
    EXPECT_EQ(callsFor("Open new tab"), "");
}

TEST_F(Render, UnknownProfileFallsThroughToTypedWords)
{
    check({{"Switch to gaming profile.", R"("Switch to gaming profile.")"}});
}

TEST_F(Render, DeletionsOfEarlierText)
{
    // Each beyond entry is the word index where a deletion of earlier text starts, then what it
    // removes: "Scratch that scratch that" gives 0 and 2.
    const Context spaced{.leadingSpace = true};
    const Context selected{.afterSelection = true};
    const Context selectedSpaced{.leadingSpace = true, .afterSelection = true};
    // "Delete" removes the selection when one exists and otherwise the last sentence. The leading
    // space survives a sentence deletion but is gone after a word deletion. When the utterance has
    // text of its own, the deletion acts on that text and reaches nothing earlier.
    check({
        {"Scratch that.", R"("" beyond=[0:sentence])"},
        {"Scratch that hello", R"(" hello" beyond=[0:sentence])", spaced},
        {"Delete last word hello", R"("hello" beyond=[0:word])", spaced},
        {"Delete that", R"("" beyond=[0:selection])", selected},
        {"Delete", R"("" beyond=[0:selection])", selected},
        {"Delete it hello", R"("hello" beyond=[0:selection])", selectedSpaced},
        {"Delete that", R"("" beyond=[0:sentence])"},
        {"Scratch that scratch that", R"("" beyond=[0:sentence,2:sentence])"},
        {"Delete that delete that", R"("" beyond=[0:selection,2:sentence])", selected},
        {"Hello world. Scratch that.", R"("")"},
        {"Hello delete that", R"("")", selected},
    });
}

TEST_F(Render, SegmentEdits)
{
    // Deletions, undo, replace and press enter act on this utterance's own text; with nothing
    // earlier in it, "Delete apples" and "Replace apples with oranges" stay typed, and so does a
    // "press enter" phrase with more words after it.
    check({
        {"One. Two three. Scratch that", R"("One.")"},
        {"Hello new line world", R"("Hello\nWorld")"},
        {"Hello new paragraph world", R"("Hello\n\nWorld")"},
        {"Hello, new line", R"("Hello,\n")"},
        // A deletion after a line break, or repeated after one, still finds what came before.
        {"One two new line three delete last word delete last word", R"("One")"},
        {"One two new line delete last word", R"("One")"},
        // The deletion takes "three!"; the "one two" left is a two-word number run, which sums
        // to 3: the digit is not the deleted word coming back.
        {"one two three exclamation point. Delete last word.", R"("3")"},
        {"one two three four exclamation point. Delete last word.", R"("123")"},
        {"First one. Second one new line scratch that", R"("First one.")"},
        {"One. Two new line three. Scratch that scratch that", R"("One.")"},
        {"I like apples delete the word apples", R"("I like")"},
        {"I like apples and pears delete apples", R"("I like and pears")"},
        {"Delete apples", R"("Delete apples")"},
        {"Hello delete the word apples", R"("Hello")"},
        {"Hello world undo", R"("Hello world")"},
        {"Hello new line undo", R"("Hello")"},
        {"Hello world. Scratch that undo that", R"("Hello world.")"},
        {"Undo is a word", R"("Undo is a word")"},
        {"I like apples. Replace apples with oranges.", R"("I like oranges.")"},
        {"Apples are red. Replace apples with pears.", R"("Pears are red.")"},
        {"Replace apples with oranges", R"("Replace apples with oranges")"},
        {"I like apples. Replace with pears", R"("I like apples. Replace with pears")"},
        {"I like apples. Replace apples with oranges. Undo", R"("I like apples.")"},
        {"Hello press enter", R"("Hello" return)"},
        {"Hello, press return", R"("Hello" return)"},
        {"Press enter twice", R"("Press enter twice")"},
    });
}

// Undo takes back one snapshot at a time, whatever the steps in between cut, appended or
// changed further back in the text.
TEST_F(Render, UndoRestoresEachSnapshotInTurn)
{
    // Each undo steps back exactly one edit: a new line, a deletion or a replacement, even when
    // that edit cut text across a line break.
    check({
        {"Red new line blue new line green undo that", R"("Red\nBlue")"},
        {"Red new line blue new line green undo that undo that", R"("Red")"},
        {"Hello new line world undo that undo that undo", R"("Hello")"},
        {"Alpha beta new line gamma delete alpha", R"("Beta\nGamma")"},
        {"Alpha beta new line gamma delete alpha undo that", R"("Alpha beta\nGamma")"},
        {"Alpha beta new line gamma delete alpha undo that undo that", R"("Alpha beta")"},
        {"Hello world new line foo bar delete last word undo that", R"("Hello world\nFoo bar")"},
        {"Red blue new line delete last word delete last word undo that", R"("Red")"},
        {"Red blue new line delete last word delete last word undo that undo that", R"("Red blue\n")"},
        {"Red. Blue green. Scratch that scratch that undo that pink", R"("Red. pink")"},
        {"I like red apples. Replace red apples with pears. Undo", R"("I like red apples.")"},
    });
}

TEST_F(Render, Selections)
{
    const Context spaced{.leadingSpace = true};
    check({
        {"Hello world select that", R"("Hello world" select=11+0)"},
        {"One. Big red. Select that.", R"("One. Big red." select=8+0)"},
        {"Hello world select that again", R"("Hello world again")"},
        {"Hello world select all", R"(" Hello world" select=11+0)", spaced},
        {"Hello world select all", R"("Hello world" select=11+0)"},
        {"I like apples and pears. Select apples.", R"("I like apples and pears." select=6+11)"},
        {"Pay Bill. Select bill.", R"("Pay Bill." select=4+1)"},
        {"I like apples. Select apples. Oranges.", R"("I like oranges.")"},
        {"I like apples. Select apples. Press enter", R"("I like apples." return)"},
        {"Select apples", R"("Select apples")"},
        {"I like pears. Select bananas.", R"("I like pears. Select bananas.")"},
        {"Hello select world", R"("Hello select world")"},
        {"Hi 👍🏽 select that", R"("Hi 👍🏽" select=4+0)"},
        {"Un café noir. Select café.", R"("Un café noir." select=4+6)"},
        {"Un cafe\u0301 noir. Select cafe\u0301.", "\"Un cafe\u0301 noir.\" select=4+6"},
    });
}

TEST_F(Render, Casing)
{
    // A lowercase start lowers only common words, so names, app names, "I" and "Marks" keep their
    // capitals; capitalize raises the first letter; keep changes nothing.
    const Context lower{.startCase = StartCase::lowercase};
    const Context upper{.startCase = StartCase::capitalize};
    // "e" with a combining accent becomes "E" with the same accent still combining.
    check({
        {"The cat sat", R"("the cat sat")", lower},
        {"Apples are red", R"("apples are red")", lower},
        {"Paris is nice", R"("Paris is nice")", lower},
        {"Safari is nice", R"("Safari is nice")", lower},
        {"I went", R"("I went")", lower},
        {"Walking home", R"("walking home")", lower},
        {"Marks matter", R"("Marks matter")", lower},
        {"hello there", R"("Hello there")", upper},
        {"hello there", R"("hello there")"},
        {"e\u0301lan", "\"E\u0301lan\"", upper},
        {"Yes, The end", R"("Yes, the end")"},
        {"Yes. The end", R"("Yes. The end")"},
        {"Yes, Paris", R"("Yes, Paris")"},
        {"Yes, THE end", R"("Yes, THE end")"},
    });
}

TEST_F(Render, Rewrite)
{
    // Rewrite needs a sentence before it and an instruction after it, in a sentence of its own; a
    // comma right after "this" is dropped from the instruction.
    check({
        {"Hello world. Rewrite that make it formal", R"("Hello world." rewrite="make it formal")"},
        {"Hello world. Rewrite this, shorter.", R"("Hello world." rewrite="shorter")"},
        {"Rewrite that make it formal", R"("Rewrite that make it formal")"},
        {"Hello. Rewrite that", R"("Hello. Rewrite that")"},
        {"hello rewrite that shorter", R"("hello rewrite that shorter")"},
    });
    // The whole rewrite request, instruction included, shows as one command token.
    EXPECT_EQ(displayTokens(renderWords("Hello. Rewrite that make it formal").display), "Hello.|<rewrite that make it formal>*");
}

TEST_F(Render, Inline)
{
    const Context inl{.inlineInsert = true};
    // An inline insert loses one final full stop, spoken or typed, but keeps ".." and "?".
    check({
        {"Hello.", R"("Hello")", inl},
        {"Wait..", R"("Wait..")", inl},
        {"Hello period", R"("Hello")", inl},
        {"Hello?", R"("Hello?")", inl},
        {"Hello.", R"("Hello.")"},
    });
}

TEST_F(Render, LowercaseSentenceStartsSwitch)
{
    // With the switch on, every sentence start is lowered, a line start included, unless the word
    // is a name.
    settings.lowercaseSentenceStarts = true;
    check({
        {"The cat. It sat. Paris.", R"("the cat. it sat. Paris.")"},
        {"Apples new line Bill", R"("apples\nBill")"},
    });
}

// Selection counts follow the numbers setting: "25" is 2 characters with " apples." (8) after it,
// while "twenty five" is 11.
TEST_F(Render, NumbersSwitch)
{
    check({
        {"I have twenty five apples", R"("I have 25 apples")"},
        {"I have twenty five apples. Select twenty five.", R"("I have 25 apples." select=2+8)"},
    });
    settings.writeNumbersAsDigits = false;
    check({
        {"I have twenty five apples", R"("I have twenty five apples")"},
        {"I have twenty five apples. Select twenty five.", R"("I have twenty five apples." select=11+8)"},
    });
}

TEST_F(Render, VocabularyAppliesToTextAndNamedSelections)
{
    // Vocabulary::save changes a store shared beyond this fixture, so the test empties it at the
    // end.
    Vocabulary::save({Vocabulary::Term::make("Kubernetes", {"cooper netties"})}, Vocabulary::SaveOrigin::user);
    // A selection named by the spoken sounds-like words selects the term that replaced them, 10
    // characters long here.
    check({
        {"I deploy cooper netties today", R"("I deploy Kubernetes today")"},
        {"I use cooper netties. Select cooper netties.", R"("I use Kubernetes." select=10+1)"},
    });
    // Sounds-like phrases with number words match the text after its numbers became digits.
    Vocabulary::save({Vocabulary::Term::make("Web3", {"web three"}), Vocabulary::Term::make("K8s", {"kate twenty"})},
                     Vocabulary::SaveOrigin::user);
    check({
        {"I like web three apps", R"("I like Web3 apps")"},
        {"Kate twenty rocks", R"("K8s rocks")"},
    });
    // The number-word phrase still matches when numbers stay words.
    settings.writeNumbersAsDigits = false;
    check({{"I like web three apps", R"("I like Web3 apps")"}});
    settings.writeNumbersAsDigits = true;
    Vocabulary::save({}, Vocabulary::SaveOrigin::user);
    // With the vocabulary empty, the spoken words are typed as heard.
    check({{"I deploy cooper netties today", R"("I deploy cooper netties today")"}});
}

// Every prefix of a word list in turn, as the live loop renders it.
struct PrefixCase {
    const char* words;
    Context context;
    std::vector<const char*> passes;
};

TEST_F(Render, EveryPrefixInTurnAsTheLiveLoopDoes)
{
    // Pass 8 shows "question" as a typed word, because "question mark" is not complete until pass
    // 9. A deletion stays in beyond while words typed after it change the text.
    const std::vector<PrefixCase> cases = {
        // As the speech model writes it: a spoken "period" carries its own mark.
        {"Hello comma world period. How are you question mark",
         {},
         {R"("Hello")", R"("Hello,")", R"("Hello, world")", R"("Hello, world.")",
          R"("Hello, world. How")", R"("Hello, world. How are")", R"("Hello, world. How are you")",
          R"("Hello, world. How are you question")", R"("Hello, world. How are you?")"}},
        {"Scratch that Hello world delete last word there",
         {.leadingSpace = true},
         {R"(" Scratch")", R"("" beyond=[0:sentence])", R"(" Hello" beyond=[0:sentence])",
          R"(" Hello world" beyond=[0:sentence])", R"(" Hello world delete" beyond=[0:sentence])",
          R"(" Hello world delete last" beyond=[0:sentence])", R"(" Hello" beyond=[0:sentence])",
          R"(" Hello there" beyond=[0:sentence])"}},
        {"Delete that delete last word Fine",
         {.leadingSpace = true, .afterSelection = true},
         {R"("" beyond=[0:selection])", R"("" beyond=[0:selection])",
          R"("delete" beyond=[0:selection])", R"("delete last" beyond=[0:selection])",
          R"("" beyond=[0:selection,2:word])", R"("Fine" beyond=[0:selection,2:word])"}},
        {"Pay the bill. Select that. Done",
         {},
         {R"("Pay")", R"("Pay the")", R"("Pay the bill.")", R"("Pay the bill. Select")",
          R"("Pay the bill." select=13+0)", R"("Pay the bill. Done")"}},
        {"Hello. Next tab. Hi",
         {},
         {R"("Hello.")", R"("Hello. Next")", R"("Hello." tab=nextTab resume=3)",
          R"("Hello." tab=nextTab resume=3)"}},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.words);
        const QStringList words = QString::fromUtf8(c.words).split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(size_t(words.size()), c.passes.size());
        QList<VoiceCommands::Beyond> previous;
        // Each pass renders the first n words from scratch, so no state moves between passes other
        // than the previous beyond list this loop keeps.
        for (qsizetype n = 1; n <= words.size(); ++n) {
            const auto r = VoiceCommands::render(fixture.lookups, settings, words.mid(0, n), c.context.leadingSpace,
                                                 c.context.startCase, c.context.afterSelection, c.context.inlineInsert);
            EXPECT_EQ(renderSummary(r), c.passes[size_t(n - 1)]) << "pass " << n;
            // A deletion already carried out must keep its place on later passes.
            for (qsizetype k = 0; k < std::min(previous.size(), r.beyond.size()); ++k)
                EXPECT_EQ(previous[k], r.beyond[k]) << "pass " << n;
            // The beyond list may grow from pass to pass but never shrinks.
            EXPECT_GE(r.beyond.size(), previous.size()) << "pass " << n;
            previous = r.beyond;
        }
    }
}

TEST_F(Render, ManySelectSentencesRenderEachTailOnce)
{
    // Each "select" renders the words after it; 28 of them in a row must not multiply that work.
    QString words;
    // Each block has 7 words, and its second "scratch that" reaches beyond the text, since the
    // first one already removed "Apples.".
    for (int k = 0; k < 28; ++k)
        words += "Apples. Select apples. Scratch that. Scratch that. ";
    const auto r = renderWords(words);
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(r.beyond.size(), 28);
    // The last block starts at word 27 × 7 = 189, and its second scratch sits 5 words in, at index
    // 194.
    EXPECT_EQ(r.beyond.back(), (VoiceCommands::Beyond{194, VoiceCommands::BeyondKind::sentence}));
    // Only the last block's trailing commands are shown.
    EXPECT_EQ(displayTokens(r.display), "<select apples>*|<scratch that>*|<scratch that>*");
}

TEST_F(Render, CaseForSelection)
{
    struct C {
        const char* text;
        int last, offset;
        StartCase expected;
    };
    // The selection ends offset characters before the text end and is last characters long. The
    // case is capitalize when only whitespace, a line break or a sentence end comes before it, and
    // also when last runs past the start ("Hi" with 9). The emoji counts as one character before
    // "ok".
    const std::vector<C> cases = {
        {"Hello world", 5, 0, StartCase::lowercase},
        {"Hi. There", 5, 0, StartCase::capitalize},
        {"Hello", 5, 0, StartCase::capitalize},
        {"   world", 5, 0, StartCase::capitalize},
        {"Line\nnext", 4, 0, StartCase::capitalize},
        {"Hi. you there", 3, 6, StartCase::capitalize},
        {"Hi, you there", 3, 6, StartCase::lowercase},
        {"Hi you there", 3, 6, StartCase::lowercase},
        {"👍🏽 ok", 2, 0, StartCase::lowercase},
        {"Hi", 9, 0, StartCase::capitalize},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        VoiceCommands::Rendered r;
        r.text = QString::fromUtf8(c.text);
        r.selectLast = c.last;
        r.selectOffset = c.offset;
        EXPECT_EQ(r.caseForSelection(), c.expected);
    }
    // The start case chosen for the text that replaces a spoken selection.
    EXPECT_EQ(renderWords("Hi. I like apples. Select apples.").caseForSelection(), StartCase::lowercase);
    EXPECT_EQ(renderWords("One. Big red. Select that.").caseForSelection(), StartCase::capitalize);
}

} // namespace
} // namespace korvel
