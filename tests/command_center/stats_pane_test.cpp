/*
 * Builds a StatsPane over an AppModel's history and checks the tiles, top apps and habits it
 * shows. The Fixture owns the model and a 'now' that the pane reads back through a callback, so a
 * test can move time forward and insert entries while the pane stays open. Inserting into the
 * history redraws the pane. Tests that check thousand separators set an en-US default locale and
 * put back the C locale at the end.
 */
#include "app/history_store.h"
#include "command_center/stats_pane.h"
#include "command_center/stats_tile.h"
#include "tests/command_center/center_fixture.h"

#include <QLabel>

using namespace korvel;

namespace {

struct Fixture {
    std::unique_ptr<AppModel> model = korvel::testing::makeModel();
    // The pane reads this on each redraw through the lambda in pane(). That lambda holds this, so
    // the Fixture must outlive the pane it makes.
    QDateTime now = QDateTime::currentDateTime();

    void add(const QString& app, const QString& text, const QString& mode = HistoryEntry::liveMode, int daysAgo = 0)
    {
        HistoryEntry entry = HistoryEntry::make(app, mode, HistoryEntry::tapGesture, 0.5, text);
        entry.date = now.addDays(-daysAgo).toUTC();
        model->history().insert(entry);
    }
    std::unique_ptr<StatsPane> pane()
    {
        auto result = std::make_unique<StatsPane>(model->history(), [this] { return now; });
        result->resize(900, 700);
        return result;
    }
};

QStringList tileTexts(const StatsPane& pane)
{
    QStringList texts;
    // One string per tile in display order, as value | label | detail, so a test can compare all
    // four tiles in one check.
    for (const StatTile* tile : pane.tiles())
        texts << tile->value() + " | " + tile->label() + " | " + tile->detail();
    return texts;
}

} // namespace

TEST(StatsPane, AnEmptyHistoryShowsOnlyTheHint)
{
    Fixture fixture;
    auto pane = fixture.pane();
    EXPECT_TRUE(pane->tiles().isEmpty());
    QStringList texts;
    for (const QLabel* label : pane->widget()->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, (QStringList{"Stats", "Stats appear after your first dictation."}));
}

TEST(StatsPane, OneDictationAndTheSingularForms)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Fixture fixture;
    fixture.add("Editor", "hello there");
    auto pane = fixture.pane();
    // 'hello there' is 2 words, too few for a pace, so words per minute shows a dash and no time
    // is saved. A single day gives a streak of 1.
    EXPECT_EQ(tileTexts(*pane), (QStringList{"2 | Words dictated | in 1 dictations",
                                            QString::fromUtf8("– | Words per minute | median, pauses included"),
                                            "0 min | Time saved | vs typing at 40 wpm",
                                            "1 | Day streak | best 1 day"}));

    // A new entry redraws the pane; two days later the streak is gone.
    fixture.now = fixture.now.addDays(2);
    fixture.add("Editor", "more words here");
    ASSERT_EQ(pane->tiles().size(), 4);
    EXPECT_EQ(pane->tiles()[3]->label(), "Day streak");
    fixture.now = fixture.now.addDays(2);
    // now is 4 days past the start, so daysAgo 5 puts this empty entry one day before the first.
    // With nothing today or yesterday the streak drops to 0 and the label takes its plural form.
    fixture.add("Editor", "", HistoryEntry::onReleaseMode, 5);
    EXPECT_EQ(pane->tiles()[3]->value(), "0");
    EXPECT_EQ(pane->tiles()[3]->label(), "Days streak");
    EXPECT_EQ(pane->tiles()[0]->detail(), "in 3 dictations");
    QLocale::setDefault(QLocale::c());
}

TEST(StatsPane, TopFiveAppsAndHabits)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Fixture fixture;
    // Eight entries, one of them live: 12.5 % rounds to 13.
    const QStringList apps{"A", "B", "C", "D", "E", "F", "G"};
    for (int i = 0; i < apps.size(); ++i)
        fixture.add(apps[i], QString("word ").repeated(1200 - i * 100), HistoryEntry::onReleaseMode);
    fixture.add("Silent", "", HistoryEntry::liveMode);
    auto pane = fixture.pane();
    EXPECT_EQ(pane->topApps(), (QStringList{"A", "B", "C", "D", "E"}));
    ASSERT_EQ(pane->habits().size(), 3);
    // 1 live entry out of 8 is 12.5 %, shown as 13%, which leaves 87% on release.
    EXPECT_EQ(pane->habits()[0], std::pair(QString("Live vs on release"), QString("13% / 87%")));
    EXPECT_EQ(pane->habits()[1], std::pair(QString("Longest dictation"), QString("1,200 words")));
    EXPECT_EQ(pane->habits()[2].first, "Most active");
    EXPECT_EQ(pane->tiles()[0]->value(), "6,300");
    QLocale::setDefault(QLocale::c());
}

TEST(StatsPane, EmptyTextsLeaveTopAppsEmptyButShowTheRest)
{
    Fixture fixture;
    // Whitespace-only and empty texts have 0 words, so no app makes the top list, while the tiles
    // and habits still appear.
    fixture.add("Editor", "  ");
    fixture.add("Mail", "");
    auto pane = fixture.pane();
    EXPECT_TRUE(pane->topApps().isEmpty());
    EXPECT_EQ(pane->tiles().size(), 4);
    EXPECT_EQ(pane->habits().size(), 3);
}
