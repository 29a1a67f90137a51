// Command mode end to end: the right-Ctrl tap, the instruction said, the field changed as asked
// (or left alone with a message), the history and the outcome line.
#include "tests/app/controller_rig.h"

#include "commands/voice_commands.h"
#include "engine/vocabulary.h"
#include "tests/support/qt_printers.h"

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;

struct FieldText {
    QString text;
    qsizetype selectFrom = -1; // the selection runs from here to the end of the text
};

struct Case {
    const char* said;
    FieldText field;
    QString expected;       // the field afterwards
    QString flash;          // empty: no flash
    QString logged;         // a line that must be logged; empty: none checked
    int entries = 0;        // history entries made
    bool trusted = true;
    std::string answer = ""; // the text model's answer; empty: it fails to load
};

TEST(ControllerCommandMode, EveryBranchOfTheInstruction)
{
    const QString noAccess = "korvel needs Accessibility access to change text. Turn it on in Status.";
    const std::vector<Case> cases{
        {"Please delete that for me.", {"Hello world", 6}, "Hello ", "Deleted",
         "Command mode deleted the selection (\"Please delete that for me.\")", 1},
        {"delete", {"Hello world"}, "Hello world", "Nothing is selected. Select the text to delete, or say “delete that”.", "", 0},
        {"Delete that.", {"First one. Second one"}, "First one.", "Deleted",
         "Command mode deleted selectionOrSentence (\"Delete that.\")", 1},
        {"Delete the last word.", {"Hello big world"}, "Hello big", "Deleted",
         "Command mode deleted word (\"Delete the last word.\")", 1},
        // The word goes with its punctuation and the space before it, not the period alone.
        {"Delete the last word.", {"Hello there big world."}, "Hello there big", "Deleted",
         "Command mode deleted word (\"Delete the last word.\")", 1},
        {"wipe the whole thing", {"Some text here"}, "", "Deleted", "Command mode deleted everything (\"wipe the whole thing\")", 1},
        {"Delete that.", {"Hello world", 6}, "Hello world", noAccess, "", 0, false},
        {"Remove the word big.", {"Hello big world"}, "Hello world", "Deleted “big”",
         "Command mode deleted the word big (\"Remove the word big.\")", 1},
        {"Change colour to color.", {"The colour red"}, "The color red", "colour → color",
         "Command mode fixed spelling: colour → color (\"Change colour to color.\")", 1},
        {"Make it formal.", {"hey there"}, "Hello there.", "", "", 1, true, "Hello there.  \n"},
        {"Make it formal.", {"hey there", 0}, "", "", "", 1, true, "   "},
        {"Make it formal.", {"hey there"}, "hey there", noAccess, "", 0, false, "Hello there."},
        {"Make it formal.", {"   \n"}, "   \n", "No text to change here. Select some text and try again.",
         "Command mode: no text to change in Text Editor (\"Make it formal.\")", 0},
        {"Make it formal.", {QString(4001, 'a')}, QString(4001, 'a'),
         "That's a lot of text. Select the part to change and try again.",
         "Command mode: field too long (4001 chars) without a selection", 0},
        {"Make it formal.", {"hey there"}, "hey there", "Couldn't apply that: no network",
         "Command mode failed: no network", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.said) + " on " + c.field.text.left(30).toStdString());
        ControllerRig rig;
        rig.trusted = c.trusted;
        if (c.answer.empty())
            rig.generator->failingLoads = 100;
        const std::string answer = c.answer;
        rig.generator->answer = [answer](const auto&) { return TextChatAnswer{answer, true}; };
        rig.launch();
        rig.field.setText(c.field.text, -1, c.field.selectFrom);
        rig.delegate->rightCommandTap();
        rig.settle();
        ASSERT_EQ(rig.delegate->state(), State::recording);
        EXPECT_TRUE(rig.delegate->fields().commandMode);
        EXPECT_EQ(rig.pill.calls().value(0), "show(command)");
        rig.say(c.said, 0.3);
        rig.run(3);
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.run(0.5);
        EXPECT_EQ(rig.delegate->state(), State::idle);
        EXPECT_FALSE(rig.delegate->fields().commandMode);
        EXPECT_EQ(rig.field.text(), c.expected);
        EXPECT_EQ(rig.pill.flashes().value(0), c.flash);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(rig.logged(c.logged)) << rig.log().join("\n").toStdString();
        }
        EXPECT_EQ(rig.history().size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(rig.history()[0].mode, "Command");
            EXPECT_EQ(rig.history()[0].text, QString(c.said));
            EXPECT_EQ(rig.history()[0].gesture, "Tap");
        }
        EXPECT_FALSE(rig.pill.visible());
    }
}

TEST(ControllerCommandMode, VoiceActionsRunWithoutTypingTrustAndNameWhatTheyDid)
{
    ControllerRig rig;
    rig.trusted = false;
    rig.lookups.findApp = [](const QString& name) -> std::optional<QUrl> {
        if (name.compare("firefox", Qt::CaseInsensitive) == 0)
            return QUrl("file:///usr/share/applications/firefox.desktop");
        return std::nullopt;
    };
    rig.launch();
    rig.delegate->rightCommandTap();
    rig.settle();
    rig.say("Open Firefox.", 0.3);
    rig.run(2.5);
    rig.delegate->rightCommandTap();
    rig.settle();
    rig.run(1.5);
    ASSERT_EQ(rig.opened.size(), 1);
    EXPECT_EQ(rig.opened[0].url, QUrl("file:///usr/share/applications/firefox.desktop"));
    EXPECT_TRUE(rig.logged("Opened app(file:///usr/share/applications/firefox.desktop)"));
    EXPECT_EQ(rig.loggedStartingWith("Command mode ran ").size(), 1);
    EXPECT_EQ(rig.history().size(), 1);
    EXPECT_EQ(rig.delegate->state(), State::idle);
}

TEST(ControllerCommandMode, ASpelledOutCorrectionIsRememberedOnce)
{
    ControllerRig rig;
    rig.launch();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig.forget();
        rig.field.setText("I use cube flow daily");
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.say("Change cube flow to K U B E F L O W.", 0.3);
        rig.run(5);
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.run(0.5);
        EXPECT_EQ(rig.field.text(), "I use kubeflow daily");
        EXPECT_EQ(rig.pill.flashes().last().endsWith(" · added to Vocabulary"), round == 0) << rig.pill.flashes().last().toStdString();
    }
    const QList<Vocabulary::Term> terms = Vocabulary::load();
    ASSERT_EQ(terms.size(), 1);
    EXPECT_EQ(terms[0].word, "kubeflow");
}

// Command mode edits the field it read at the start, in that field's window. When the user has
// moved on meanwhile (during the text model's run, or before the tap that ends the recording),
// nothing is typed or pressed in the window that has the focus now: an edited text goes to the
// clipboard as a dictation's words do when their window is gone, and the pill says so. That holds
// too when the focus moves after the controller's look at the active window and before the keys.
TEST(ControllerCommandMode, TheEditStaysInTheWindowOfTheFieldItRead)
{
    const QString copied = "The focus moved to another window. The result is on the clipboard.";
    const QString unchanged = "The focus moved to another window, so nothing was changed there.";
    enum class Moves { duringTheModel, beforeTheStop };
    struct Case {
        const char* said;
        Moves moves;
        std::optional<quint64> to; // window 1, the field's, has the focus before
        bool seen;                 // the active window tells of it before the keys
        QString field;             // the field afterwards
        std::optional<QString> clipboard;
        QString flash;
        QString logged;
        int entries;
    };
    const QString lost = "Command mode: the focus left the field's window, ";
    const std::vector<Case> cases{
        {"Make it formal.", Moves::duringTheModel, 2, true, "hey there", "Hello there.", copied,
         lost + "the result is on the clipboard (\"Make it formal.\")", 1},
        {"Make it formal.", Moves::duringTheModel, 2, false, "hey there", "Hello there.", copied,
         lost + "the result is on the clipboard (\"Make it formal.\")", 1},
        {"Make it formal.", Moves::duringTheModel, 0, true, "hey there", "Hello there.", copied, "", 1},
        {"Make it formal.", Moves::duringTheModel, std::nullopt, true, "Hello there.", std::nullopt, "", "", 1},
        {"Remove the word there.", Moves::beforeTheStop, 2, true, "hey there", "hey", copied, "", 1},
        {"Delete that.", Moves::beforeTheStop, 2, true, "hey there", std::nullopt, unchanged,
         lost + "nothing changed (\"Delete that.\")", 0},
        {"Delete that.", Moves::beforeTheStop, 2, false, "hey there", std::nullopt, unchanged, "", 0},
        {"Press enter.", Moves::beforeTheStop, 2, true, "hey there", std::nullopt, unchanged, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.said) + (c.seen ? "" : ", after the look") + " to " +
                     (c.to ? std::to_string(*c.to) : "nowhere known"));
        ControllerRig rig;
        std::atomic<bool> stopped{false}; // the launch warms the model up with an answer of its own
        rig.generator->answer = [&rig, &c, &stopped](const auto&) {
            if (stopped && c.moves == Moves::duringTheModel)
                rig.focus(c.to, c.seen); // on the model's thread, while the controller waits for it
            return TextChatAnswer{"Hello there.", true};
        };
        rig.launch();
        rig.field.setText("hey there");
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.say(c.said, 0.3);
        rig.run(3);
        if (c.moves == Moves::beforeTheStop)
            rig.focus(c.to, c.seen);
        stopped = true;
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.run(0.5);
        EXPECT_EQ(rig.delegate->state(), State::idle);
        EXPECT_EQ(rig.field.text(), c.field);
        EXPECT_EQ(rig.field.elsewhere(), "");
        EXPECT_EQ(rig.clipboard.text(), c.clipboard);
        EXPECT_EQ(rig.pill.flashes().value(0), c.flash);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(rig.logged(c.logged)) << rig.log().join("\n").toStdString();
        }
        EXPECT_EQ(rig.history().size(), c.entries);
    }
}

TEST(ControllerCommandMode, DeletionPhrasesAreNormalisedBeforeTheyAreLookedUp)
{
    using D = AppDelegate::Deletion;
    const std::vector<std::pair<const char*, std::optional<D>>> table{
        {"Please delete that for me.", D::selectionOrSentence},
        {"Can you please delete that", std::nullopt},
        {"Delete, that", D::selectionOrSentence},
        {"wipe the whole thing", D::everything},
        {"delete the entire draft", D::everything},
        {"delete the whole paragraph", std::nullopt},
        {"delete everything here please", D::everything},
        {"delete", D::selection},
        {"remove the last word", D::word},
        {"clear", std::nullopt}, // no whole-text word
        {"", std::nullopt},
    };
    for (const auto& [phrase, expected] : table)
        EXPECT_EQ(AppDelegate::deletion(phrase), expected) << phrase;
}

} // namespace
} // namespace korvel
