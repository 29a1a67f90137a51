/*
 * Checks the voice-command reference table, its text filter and the pane that shows it. The first
 * test fixes the table's shape and the text rules every row obeys. The filter test runs a table of
 * queries through filtered() and compares the sections and phrases that come back, in order. The
 * pane test checks that a query hides sections without a match while the closing note stays
 * listed.
 */
#include "command_center/commands_pane.h"
#include "command_center/commands_reference.h"
#include "tests/command_center/center_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QSet>

using namespace korvel;
using korvel::testing::widgetsApp;

namespace {

// Group names in the order groups() is expected to return them; the tests compare against these
// rather than repeating the strings.
const QString editing = "Editing";
const QString sending = "Sending and selecting";
const QString apps = "Apps and websites";
const QString punctuation = "Punctuation";

// One filtered() query and what it should return.
struct FilterCase {
    const char* query;
    QList<QPair<QString, QStringList>> shown; // sections with their phrases; empty list = every row
};

// Keeps the items' order, so comparing these lists also checks row order within a group.
QStringList phrasesOf(const CommandsReference::Group& group)
{
    QStringList result;
    for (const auto& item : group.items)
        result.append(item.say);
    return result;
}

} // namespace

TEST(CommandsReference, HoldsThirtyDistinctLowerCasePhrasesInFourGroups)
{
    const auto& groups = CommandsReference::groups();
    ASSERT_EQ(groups.size(), 4);
    EXPECT_EQ(groups[0].name, editing);
    EXPECT_EQ(groups[1].name, sending);
    EXPECT_EQ(groups[2].name, apps);
    EXPECT_EQ(groups[3].name, punctuation);
    EXPECT_EQ(groups[0].items.size(), 12);
    EXPECT_EQ(groups[1].items.size(), 4);
    EXPECT_EQ(groups[2].items.size(), 8);
    EXPECT_EQ(groups[3].items.size(), 6);

    // Every phrase from every group goes into one set, so a phrase repeated in two groups also
    // fails, and 606 can only reach 30 (12+4+8+6) with no repeats.
    QSet<QString> seen;
    for (const auto& group : groups) {
        for (const auto& item : group.items) {
            EXPECT_FALSE(seen.contains(item.say)) << item.say.toStdString();
            seen.insert(item.say);
            EXPECT_EQ(item.say, item.say.toLower()) << item.say.toStdString();
            EXPECT_EQ(item.say, item.say.trimmed());
            EXPECT_FALSE(item.does.isEmpty());
            // The ellipsis is one character, and the quotes inside explanations are curly.
            EXPECT_FALSE(item.say.contains("...")) << item.say.toStdString();
            EXPECT_FALSE(item.does.contains('"')) << item.does.toStdString();
            // Nothing a Linux user would not find on their machine.
            for (const char* foreign : {"⌘", "⇧", "macOS", "Safari", "Finder", "Option"})
                EXPECT_FALSE(item.does.contains(QString::fromUtf8(foreign))) << item.does.toStdString();
        }
    }
    EXPECT_EQ(seen.size(), 30);
    // Index 4 is the fifth Editing row; the ellipsis here is the single character the check at 599
    // asks for.
    EXPECT_EQ(groups[0].items[4].say, QString::fromUtf8("delete the word \u2026"));
    EXPECT_EQ(groups[3].items[1].does, QString::fromUtf8("Types . (a mid-sentence \u201Cperiod\u201D stays a word)"));
    EXPECT_EQ(CommandsReference::closingNote(),
              QString::fromUtf8("Only \u201Cstop dictation\u201D stops listening. Otherwise tap the shortcut again, or "
                                "release it in hold mode, to finish. Recognized commands show in the pill as <new "
                                "line>, <open chrome> and so on. Command phrases can't be typed as plain words yet."));
}

TEST(CommandsReference, TheGoToRowGivesTwoExampleSites)
{
    // Third row of the apps group.
    const auto& row = CommandsReference::groups()[2].items[2];
    EXPECT_EQ(row.say, QString::fromUtf8("go to \u2026"));
    EXPECT_TRUE(row.does.startsWith("Opens a website in your browser (\u201Cgo to "));
    EXPECT_TRUE(row.does.contains(QString::fromUtf8(".org\u201D, \u201Cgo to ")));
    EXPECT_TRUE(row.does.endsWith(QString::fromUtf8(" dot com\u201D)")));
}

TEST(CommandsReference, FilterTable)
{
    const QStringList tabEditing{"new tab / close tab / reopen tab / new window"};
    const QStringList tabApps{"next tab / previous tab", QString::fromUtf8("open first tab \u2026 eighth tab / last tab"),
                              QString::fromUtf8("switch to tab \u2026")};
    const QList<FilterCase> cases{
        {"", {}},
        {"   \t ", {}},
        {"TAB", {{editing, tabEditing}, {apps, tabApps}}},
        {"tAb", {{editing, tabEditing}, {apps, tabApps}}},
        {"  tab\t", {{editing, tabEditing}, {apps, tabApps}}},
        {"zebra crossing", {{}}},
        {"delete",
         {{editing,
           {"scratch that / delete that", "delete last word", QString::fromUtf8("delete the word \u2026")}},
          {sending, {"select that", "select all"}}}},
        // A space inside is literal, and so is the ellipsis.
        {"last tab", {{apps, {QString::fromUtf8("open first tab \u2026 eighth tab / last tab")}}}},
        {"d/ s", {{}}},
        {"\u2026 with", {{editing, {QString::fromUtf8("replace \u2026 with \u2026")}}}},
        // Both rows whose tabs come from the browser's endpoint say how the browser must be started.
        {"--remote-debugging-port=0",
         {{apps, {QString::fromUtf8("open first tab \u2026 eighth tab / last tab"), QString::fromUtf8("switch to tab \u2026")}}}},
        // Explanations are searched lower-cased: "Chrome" is found by "chrome".
        {"CHROME WINDOW", {{editing, {"next window / previous window", QString::fromUtf8("switch to the \u2026 profile")}}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.query);
        // The query goes through fromUtf8 because some cases hold a literal ellipsis.
        const QList<CommandsReference::Group> result = CommandsReference::filtered(QString::fromUtf8(c.query));
        // A blank or whitespace-only query must return all four groups with all 30 rows.
        if (c.shown.isEmpty()) {
            ASSERT_EQ(result.size(), 4);
            int rows = 0;
            for (const auto& group : result)
                rows += int(group.items.size());
            EXPECT_EQ(rows, 30);
            continue;
        }
        QList<QPair<QString, QStringList>> got;
        for (const auto& group : result)
            got.append({group.name, phrasesOf(group)});
        QList<QPair<QString, QStringList>> expected = c.shown;
        // For "zebra crossing" and "d/ s" this leaves an empty list, so those cases expect no
        // group to come back, unlike "" and "   \t ", which expect everything.
        expected.removeAll(QPair<QString, QStringList>{});
        EXPECT_EQ(got, expected);
    }
}

TEST(CommandsPane, ShowsOnlyPassingSectionsAndAlwaysTheNote)
{
    widgetsApp();
    CommandsPane pane;
    EXPECT_EQ(pane.searchField()->placeholderText(), "Search commands");
    // The trailing empty string is the closing note's entry; it stays at the end in each of the
    // three queries below.
    EXPECT_EQ(pane.shownSections(), (QStringList{editing, sending, apps, punctuation, QString()}));
    EXPECT_EQ(pane.shownPhrases(punctuation).size(), 6);

    // Surrounding spaces are dropped and case is ignored, so this shows the same sections as "TAB"
    // in the filter table: Editing and Apps, with three rows in Apps.
    pane.setQuery(" TAB ");
    EXPECT_EQ(pane.shownSections(), (QStringList{editing, apps, QString()}));
    EXPECT_EQ(pane.shownPhrases(apps).size(), 3);

    pane.setQuery("nothing says this");
    // With no row matching, only the note's entry is left.
    EXPECT_EQ(pane.shownSections(), QStringList{QString()});
    // The note is found by its object name, and its text must equal closingNote() whatever the
    // query.
    auto* note = pane.findChild<QLabel*>("closingNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), CommandsReference::closingNote());
}
