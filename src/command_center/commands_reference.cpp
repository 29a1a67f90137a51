/*
 * Holds the fixed table of spoken commands shown in the commands reference, and the search over
 * it. The table is built once on first use by groups() and shared by every later call. filtered()
 * narrows it to the rows that match a typed search, group by group, and returns a fresh list.
 * closingNote() is the same text whatever the search.
 */
#include "command_center/commands_reference.h"

namespace korvel::CommandsReference {

namespace {

// Returns four groups in display order, each a name and its rows of phrase and explanation. The
// phrases are already lower case, which filtered() relies on because it lowers only the search and
// the explanation.
QList<Group> buildGroups()
{
    return {
        {QStringLiteral("Editing"),
         {
             {QStringLiteral("new line"), QStringLiteral("Starts a new line (Shift-Return, so chat apps don't send)")},
             {QStringLiteral("new paragraph"), QStringLiteral("Starts a new paragraph")},
             {QStringLiteral("scratch that / delete that"),
              QStringLiteral("Deletes the last sentence: this dictation first, then text that was already there")},
             {QStringLiteral("delete last word"), QStringLiteral("Deletes the last word, continuing into older text")},
             {QStringLiteral("delete the word …"),
              QStringLiteral("Removes the last time you dictated that word. “delete …” works too when the word was dictated")},
             {QStringLiteral("new tab / close tab / reopen tab / new window"),
              QStringLiteral("Ctrl+T, Ctrl+W, Ctrl+Shift+T and Ctrl+N in the front app. In command mode (right Ctrl) they "
                             "work said loosely too: “can you open a new tab”")},
             {QStringLiteral("next window / previous window"),
              QStringLiteral("The front app's next or previous window, e.g. between Chrome windows")},
             {QStringLiteral("switch to the … profile"),
              QStringLiteral("Brings up a Chrome window for that profile (“switch to the work profile”, “switch to profile "
                             "personal”), opening one if none is open")},
             {QStringLiteral("replace … with …"),
              QStringLiteral("As its own sentence: the last time you dictated the first words becomes the second "
                             "(“Replace Tuesday with Wednesday.”)")},
             {QStringLiteral("select …"),
              QStringLiteral("As its own sentence: selects the last time you dictated those words, and what you say next "
                             "replaces them (“Select Tuesday.” then “Wednesday”)")},
             {QStringLiteral("undo that"), QStringLiteral("Undoes the previous command; say it right after")},
             {QStringLiteral("rewrite that …"),
              QStringLiteral("Rewrites what you just dictated as you ask: “rewrite that more formally”, “rewrite that as a "
                             "bullet list”")},
         }},
        {QStringLiteral("Sending and selecting"),
         {
             {QStringLiteral("stop dictation / stop listening"),
              QStringLiteral("Types what you said before it, then turns dictation off")},
             {QStringLiteral("press enter / press return"),
              QStringLiteral("At the end of a phrase: types the text, presses Return and keeps listening. Mid-sentence it "
                             "stays as words")},
             {QStringLiteral("select that"),
              QStringLiteral("Selects the last sentence. Keep talking to replace it, or say “delete”")},
             {QStringLiteral("select all"),
              QStringLiteral("Selects everything since the last send or select. Keep talking to replace it, or say "
                             "“delete”")},
         }},
        {QStringLiteral("Apps and websites"),
         {
             {QStringLiteral("open … / launch …"),
              QStringLiteral("Opens an installed app by name (“open Chrome”, “open Terminal”). Keeps listening, so what you "
                             "say next goes into that app")},
             {QStringLiteral("switch to …"), QStringLiteral("Brings an app forward (“switch to Slack”)")},
             {QStringLiteral("go to …"),
              QStringLiteral("Opens a website in your browser (“go to wikipedia.org”, “go to github dot com”)")},
             {QStringLiteral("next tab / previous tab"),
              QStringLiteral("Moves between tabs in the browser (or any app with tabs)")},
             {QStringLiteral("open first tab … eighth tab / last tab"),
              QStringLiteral("Jumps to a tab by position (also “go to the 3rd tab”, “tab 4”); further tabs work in a "
                             "Chromium-family browser started with --remote-debugging-port=0, with one window open")},
             {QStringLiteral("scroll down / scroll up"),
              QStringLiteral("Scrolls the front window by about a page (“page down” / “page up” work too)")},
             {QStringLiteral("scroll to the top / bottom"), QStringLiteral("Jumps to the top or bottom of the page")},
             {QStringLiteral("switch to tab …"),
              QStringLiteral("Jumps to the browser tab whose title best matches (“switch to tab Gmail”) in a "
                             "Chromium-family browser (Chrome, Chromium, Brave, Edge) started with "
                             "--remote-debugging-port=0")},
         }},
        {QStringLiteral("Punctuation"),
         {
             {QStringLiteral("comma"), QStringLiteral("Types ,")},
             {QStringLiteral("period / full stop"), QStringLiteral("Types . (a mid-sentence “period” stays a word)")},
             {QStringLiteral("question mark"), QStringLiteral("Types ?")},
             {QStringLiteral("exclamation point"), QStringLiteral("Types !")},
             {QStringLiteral("colon"), QStringLiteral("Types :")},
             {QStringLiteral("semicolon"), QStringLiteral("Types ;")},
         }},
    };
}

// Only spaces and tabs count: a search is typed on one line.
QString trimmedSearch(const QString& query)
{
    // Walks inward from both ends instead of using QString::trimmed, so only spaces and tabs are
    // removed. Trimmed would also strip newlines and other whitespace.
    qsizetype begin = 0;
    qsizetype end = query.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(query.at(begin)))
        ++begin;
    // The end index never passes begin, so an all-blank query such as "  \t" stops with begin ==
    // end == 3 and yields an empty string. An empty query yields an empty string as well.
    while (end > begin && blank(query.at(end - 1)))
        --end;
    return query.mid(begin, end - begin);
}

} // namespace

// A function-local static, so the table is built on the first call only and C++ initialises it
// once even under concurrent first calls. Every caller gets a reference to the same list.
const QList<Group>& groups()
{
    static const QList<Group> table = buildGroups();
    return table;
}

// Returns the groups by value, so callers can keep the result while the table stays unchanged.
QList<Group> filtered(const QString& query)
{
    // Lower-casing the search makes matching case-blind against the lower-case phrases and the
    // lowered explanations.
    const QString q = trimmedSearch(query).toLower();
    // An empty or blank search returns a copy of the whole table, with empty groups impossible.
    if (q.isEmpty())
        return groups();
    QList<Group> result;
    // Example: "  Tab\t" becomes "tab". The tab row of "Editing" and the tab rows of "Apps and
    // websites" pass, while "Punctuation" has no passing row and is left out.
    for (const Group& group : groups()) {
        // Each group keeps its name and collects only its passing rows, in table order.
        Group passing{group.name, {}};
        for (const Item& item : group.items) {
            if (item.say.contains(q) || item.does.toLower().contains(q))
                passing.items.append(item);
        }
        // Dropping groups with no passing row means the result never holds an empty section.
        if (!passing.items.isEmpty())
            result.append(passing);
    }
    return result;
}

QString closingNote()
{
    return QStringLiteral("Only “stop dictation” stops listening. Otherwise tap the shortcut again, or release it in "
                          "hold mode, to finish. Recognized commands show in the pill as <new line>, <open chrome> and "
                          "so on. Command phrases can't be typed as plain words yet.");
}

} // namespace korvel::CommandsReference
