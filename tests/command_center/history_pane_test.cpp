// The History pane over a real store: selection, the detail's rows, flag, copy and reveal, and
// comparisons that finish while the user looks elsewhere.
#include "app/history_store.h"
#include "command_center/history_detail.h"
#include "command_center/history_pane.h"
#include "command_center/history_pane_row.h"
#include "command_center/kit/center_palette.h"
#include "command_center/waveform.h"
#include "command_center/wav_player.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_audio_output.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_file_reveal.h"
#include "tests/command_center/center_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace korvel {
namespace {

using std::chrono::milliseconds;

// A second engine that answers after a while on the main executor's clock, or fails.
Task<QString> answerLater(MainExecutor& main, milliseconds after, QString text)
{
    // The wait runs on the executor's own clock, so the task finishes only when a test advances
    // that clock past the delay and then drains the queued work.
    co_await delay(main, after);
    co_return text;
}

// The error depends on the engine: speechAnalyzer fails with CompareError::unavailable, every
// other engine with a plain runtime_error, so both kinds of failure text can be produced.
Task<QString> failLater(MainExecutor& main, milliseconds after, CompareEngine engine)
{
    co_await delay(main, after);
    if (engine == CompareEngine::speechAnalyzer)
        throw CompareError::unavailable();
    throw std::runtime_error("The model could not be loaded.");
}

class HistoryPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::widgetsApp();
        // Each test gets a store file in a fresh temporary folder, so entries inserted by one test
        // never show up in another.
        store_ = std::make_unique<HistoryStore>(testing::makeTempDir("hist") + "/history.json");
        services_.output = &output_;
        services_.reveal = &reveal_;
        services_.clipboard = &clipboard_;
        services_.executor = &main_;
        // A fixed clock keeps the dates the detail prints the same on every run.
        services_.now = [] { return QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC); };
        // Both engines, so the unavailable one's failure path is shown too.
        services_.engines = {CompareEngine::parakeetV3, CompareEngine::speechAnalyzer};
        // Every comparison goes through this hook and takes 1000 ms of executor time. failing_ and
        // answer_ are read when a run starts, so a test sets them before clicking an engine
        // button.
        services_.transcribe = [this](QString, CompareEngine engine) {
            if (failing_)
                return failLater(main_, milliseconds(1000), engine);
            return answerLater(main_, milliseconds(1000), answer_);
        };
    }

    // An entry with a recording that exists (or is named but missing) in the recordings folder.
    HistoryEntry entry(const QString& text, bool withRecording = true, bool recordingExists = true)
    {
        // The counter is shared by every call in the process, which keeps recording file names
        // distinct from test to test.
        static int serial = 0;
        HistoryEntry made = HistoryEntry::make("Kate", HistoryEntry::liveMode, HistoryEntry::tapGesture, 125.4, text);
        made.date = QDateTime(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC);
        if (withRecording) {
            made.wav = QStringLiteral("rec-%1.wav").arg(++serial);
            const QString path = HistoryStore::recordingsFolder() + "/" + *made.wav;
            QDir().mkpath(HistoryStore::recordingsFolder());
            // A named but missing recording is neither written nor registered with the simulated
            // output. The detail must treat that case as having no recording.
            if (recordingExists) {
                // The file holds only 1600 samples, but the simulated output is told the clip
                // lasts 125.4 s, the same as the entry's duration. Playback progress is measured
                // against that length.
                EXPECT_TRUE(testing::writeWav(path, std::vector<float>(1600, 0.2f)));
                output_.addFile(path, 125.4);
            }
        }
        return made;
    }

    // Qt reports isVisible as true only for widgets inside a shown window, and the tests read the
    // pane's state right after this returns.
    std::unique_ptr<HistoryPane> shownPane()
    {
        auto pane = std::make_unique<HistoryPane>(*store_, services_);
        pane->resize(900, 600);
        pane->show();
        return pane;
    }

    // Deletes the details the pane let go of, as the event loop would.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Drives every comparison delay and the player's progress timer. Nothing moves until a test
    // calls advance and drain.
    ManualMainExecutor main_;
    SimAudioOutput output_;
    SimFileReveal reveal_;
    SimClipboard clipboard_;
    HistoryPaneServices services_;
    std::unique_ptr<HistoryStore> store_;
    QString answer_ = "send it to tamsa";
    bool failing_ = false;
};

TEST_F(HistoryPaneTest, AnEmptyHistoryWaitsAndTheFirstDictationIsOnlyListedUntilThePaneIsShownAgain)
{
    auto pane = shownPane();
    EXPECT_EQ(pane->list()->count(), 0);
    EXPECT_EQ(pane->detail(), nullptr);
    EXPECT_EQ(pane->placeholder()->text(), QString(HistoryPane::emptyText));
    EXPECT_EQ(pane->privacyLine()->text(),
              QString("Recordings and transcripts are stored only on this computer and never uploaded."));

    // Inserting while the pane is shown adds a row at once but selects nothing. The placeholder
    // switches from the empty-history text to the prompt to pick an entry.
    store_->insert(entry("first words"));
    EXPECT_EQ(pane->list()->count(), 1);
    EXPECT_EQ(pane->detail(), nullptr);
    EXPECT_TRUE(pane->placeholder()->isVisible());
    EXPECT_EQ(pane->placeholder()->text(), QString(HistoryPane::selectText));

    // A fresh pane (the user comes back to History) selects the newest.
    auto again = shownPane();
    ASSERT_NE(again->detail(), nullptr);
    // entries().first() is the newest, which is also what row 0 holds in the next test.
    EXPECT_EQ(again->selection(), store_->entries().first().id);
    EXPECT_FALSE(again->placeholder()->isVisible());
}

TEST_F(HistoryPaneTest, TheNewestIsSelectedOnShowAndStaysSelectedWhenANewerOneArrives)
{
    store_->insert(entry("older"));
    store_->insert(entry("newer"));
    const QUuid newer = store_->entries().first().id;
    auto pane = shownPane();
    ASSERT_EQ(pane->selection(), newer);
    HistoryDetail* detail = pane->detail();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(pane->list()->currentRow(), 0);

    // The new entry takes row 0 and pushes the selected one down to row 1. The pane follows the
    // selection by id, not by row, so the current row becomes 1 and the detail is not rebuilt.
    store_->insert(entry("newest"));
    EXPECT_EQ(pane->list()->count(), 3);
    EXPECT_EQ(pane->list()->item(0)->data(HistoryRowDelegate::textRole).toString(), QString("newest"));
    EXPECT_EQ(pane->selection(), newer);
    EXPECT_EQ(pane->list()->currentRow(), 1);
    EXPECT_EQ(pane->detail(), detail); // the same detail, player and all

    // Clicking another row builds a new detail for it.
    pane->list()->setCurrentRow(0);
    EXPECT_EQ(pane->selection(), store_->entries().first().id);
    EXPECT_NE(pane->detail(), detail);
    EXPECT_EQ(pane->detail()->entry().text, QString("newest"));
    settle();
}

TEST_F(HistoryPaneTest, TheDetailShowsTheFactsAndARecordingThatIsMissingHidesEverythingThatNeedsIt)
{
    // This entry has no recording. Its text has a double space and a line break, which the word
    // count treats as two words: "Send" and "it\nnow".
    HistoryEntry command = entry("Send  it\nnow", false);
    command.mode = HistoryEntry::commandMode;
    command.gesture = HistoryEntry::holdGesture;
    command.duration = 0.4;
    struct Case {
        const char* name;
        HistoryEntry entry;
        bool replay;
    };
    // The cases cover a saved recording, an entry that never had one, and one whose file is gone.
    // Only the first shows replay, comparison and reveal.
    const Case cases[] = {
        {"recording", entry("one two three"), true},
        {"never saved", command, false},
        {"saved but gone", entry("gone", true, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one store, and each new pane selects the entry just inserted because it
        // is the newest.
        store_->insert(c.entry);
        auto pane = shownPane();
        HistoryDetail* detail = pane->detail();
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->replayRow()->isVisible(), c.replay);
        EXPECT_EQ(detail->comparisonSection()->isVisible(), c.replay);
        EXPECT_EQ(detail->revealButton()->isVisible(), c.replay);
        EXPECT_EQ(detail->noRecordingLabel()->isVisible(), !c.replay);
        EXPECT_EQ(detail->copyButton()->isVisible(), true);
        EXPECT_EQ(detail->factLabel(2)->text(), QString("Parakeet TDT v2"));
        if (c.replay) {
            EXPECT_EQ(detail->factLabel(0)->text(), QString("Live (tap)"));
            EXPECT_EQ(detail->factLabel(1)->text(), QString("3"));
            // The date line ends with the duration: 125.4 s rounds to 125 s, shown as 2:05.
            EXPECT_TRUE(detail->dateLabel()->text().endsWith(QString::fromUtf8(" \u00B7 2:05")));
            EXPECT_EQ(detail->playButton()->accessibleName(), QString("Play recording"));
        } else if (c.entry.mode == HistoryEntry::commandMode) {
            // Two spaces are one gap, a line break is no gap at all.
            EXPECT_EQ(detail->factLabel(0)->text(), QString("Command (hold)"));
            EXPECT_EQ(detail->factLabel(1)->text(), QString("2"));
            EXPECT_TRUE(detail->dateLabel()->text().endsWith(QString::fromUtf8(" \u00B7 0:00")));
        }
    }
}

TEST_F(HistoryPaneTest, OnlyTheSecondSpeechModelIsOfferedForComparisonByDefault)
{
    // With no engines configured, only parakeetV3 is offered. The scan over every push button
    // checks that the other engine's title appears nowhere, not just that its lookup returns null.
    services_.engines.clear();
    store_->insert(entry("hello there"));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    ASSERT_NE(detail, nullptr);
    ASSERT_NE(detail->engineButton(CompareEngine::parakeetV3), nullptr);
    EXPECT_EQ(detail->engineButton(CompareEngine::parakeetV3)->text(), compareEngineTitle(CompareEngine::parakeetV3));
    EXPECT_EQ(detail->engineButton(CompareEngine::speechAnalyzer), nullptr);
    for (const QPushButton* button : detail->findChildren<QPushButton*>())
        EXPECT_NE(button->text(), compareEngineTitle(CompareEngine::speechAnalyzer));
}

TEST_F(HistoryPaneTest, FlaggingRedrawsRowAndButtonAndKeepsTheComparisonAndThePlayer)
{
    store_->insert(entry("Send it to Tamza."));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    ASSERT_NE(detail, nullptr);
    // While a run is in flight the other engine's button is disabled. Advancing the full 1000 ms
    // and draining lets the answer land.
    detail->engineButton(CompareEngine::parakeetV3)->click();
    EXPECT_TRUE(detail->comparing());
    EXPECT_FALSE(detail->engineButton(CompareEngine::speechAnalyzer)->isEnabled());
    main_.advance(milliseconds(1000));
    main_.drain();
    ASSERT_EQ(detail->comparison(), QString("send it to tamsa"));
    detail->playButton()->click();
    ASSERT_TRUE(detail->player().isPlaying());

    // Flagging updates the store, the row's flagged role and the button text in place. The detail
    // object stays the same, so the finished comparison and the running playback survive.
    detail->flagButton()->click();
    EXPECT_TRUE(store_->entries().first().flagged);
    EXPECT_TRUE(pane->list()->item(0)->data(HistoryRowDelegate::flaggedRole).toBool());
    EXPECT_EQ(pane->detail(), detail);
    EXPECT_EQ(detail->flagButton()->text(), QString("Marked as Wrong"));
    EXPECT_EQ(detail->comparison(), QString("send it to tamsa"));
    EXPECT_EQ(detail->engine(), CompareEngine::parakeetV3);
    EXPECT_TRUE(detail->comparisonLabel()->isVisible());
    EXPECT_TRUE(detail->player().isPlaying());

    detail->flagButton()->click();
    EXPECT_FALSE(store_->entries().first().flagged);
    EXPECT_EQ(detail->flagButton()->text(), QString("Mark as Wrong"));
    EXPECT_FALSE(pane->list()->item(0)->data(HistoryRowDelegate::flaggedRole).toBool());
}

TEST_F(HistoryPaneTest, OnlyTheWordsThatDifferAreHighlightedAndAnEmptyAnswerSaysSo)
{
    store_->insert(entry("Send it to Tamza."));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    // The transcript and the answer differ in capitalisation, yet only one word is emphasized. The
    // emphasized span includes the space before that word and uses the palette's orange.
    const QString rich = detail->highlighted("send it to tamsa");
    EXPECT_EQ(rich.count("font-weight:600"), 1);
    EXPECT_TRUE(rich.endsWith("send it to<span style=\"color:" + CenterPalette::of(detail).orange.name() +
                              "; font-weight:600;\"> tamsa</span>"));

    // A whitespace-only answer becomes the noSpeech text. None of its three words appear in the
    // transcript, so each one is emphasized, and the label starts with the engine title in bold.
    answer_ = "   ";
    detail->engineButton(CompareEngine::parakeetV3)->click();
    main_.advance(milliseconds(1000));
    main_.drain();
    EXPECT_EQ(detail->comparison(), QString(HistoryDetail::noSpeech));
    const QString shown = detail->comparisonLabel()->text();
    EXPECT_TRUE(shown.startsWith("<b>Parakeet TDT v3: </b>"));
    EXPECT_EQ(shown.count("font-weight:600"), 3); // "(no", "speech", "recognized)"
}

TEST_F(HistoryPaneTest, AFailureShowsBelowTheEarlierComparisonWhichStays)
{
    store_->insert(entry("hello there"));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    answer_ = "hello there";
    detail->engineButton(CompareEngine::parakeetV3)->click();
    main_.advance(milliseconds(1000));
    main_.drain();

    // The second run uses speechAnalyzer, which fails here. The error text is that engine's title
    // followed by the message of CompareError::unavailable.
    failing_ = true;
    detail->engineButton(CompareEngine::speechAnalyzer)->click();
    main_.advance(milliseconds(1000));
    main_.drain();
    // After the failure the button is enabled again, and the earlier parakeetV3 result and its
    // engine stay on screen next to the error.
    EXPECT_FALSE(detail->comparing());
    EXPECT_TRUE(detail->engineButton(CompareEngine::speechAnalyzer)->isEnabled());
    EXPECT_EQ(detail->compareError(),
              QString("Apple SpeechAnalyzer couldn't transcribe this: ") + CompareError::unavailable().what());
    EXPECT_TRUE(detail->compareErrorLabel()->isVisible());
    EXPECT_EQ(detail->engine(), CompareEngine::parakeetV3);
    EXPECT_EQ(detail->comparison(), QString("hello there"));
    EXPECT_TRUE(detail->comparisonLabel()->isVisible());

    // A new run clears the error at once.
    failing_ = false;
    detail->engineButton(CompareEngine::parakeetV3)->click();
    EXPECT_FALSE(detail->compareErrorLabel()->isVisible());
    main_.advance(milliseconds(1000));
    main_.drain();
}

TEST_F(HistoryPaneTest, AComparisonThatFinishesAfterAnotherEntryWasChosenGoesUnseen)
{
    store_->insert(entry("first"));
    store_->insert(entry("second"));
    auto pane = shownPane();
    // Starting a comparison and playback on the newest entry leaves timers pending on the
    // executor.
    pane->detail()->engineButton(CompareEngine::parakeetV3)->click();
    pane->detail()->playButton()->click();
    EXPECT_TRUE(main_.pendingTimers() > 0);
    pane->list()->setCurrentRow(1);
    settle(); // the old detail is deleted before its comparison answers
    // The old detail's comparison answers now, when no detail is left for it to reach. The new
    // detail for "first" must show neither a result nor a running comparison.
    main_.advance(milliseconds(1000));
    main_.drain();
    ASSERT_NE(pane->detail(), nullptr);
    EXPECT_EQ(pane->detail()->entry().text, QString("first"));
    EXPECT_FALSE(pane->detail()->comparison());
    EXPECT_FALSE(pane->detail()->comparing());
    // The old detail's player is gone with it: no progress timer is left.
    EXPECT_EQ(main_.pendingTimers(), 0u);

    // The same with the whole pane gone.
    pane->detail()->engineButton(CompareEngine::parakeetV3)->click();
    // The pane is destroyed while its comparison is still pending. Advancing afterwards must
    // finish the task without touching the deleted widgets.
    pane.reset();
    main_.advance(milliseconds(1000));
    main_.drain();
}

TEST_F(HistoryPaneTest, PlayingShowsPauseAndHidingTheDetailStopsIt)
{
    store_->insert(entry("play me"));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    detail->playButton()->click();
    EXPECT_EQ(detail->playButton()->accessibleName(), QString("Pause"));
    // The simulated output reaches 62.7 s of the 125.4 s clip, and advancing the executor lets the
    // progress update run: 62.7 / 125.4 = 0.5.
    output_.advance(62.7);
    main_.advance(milliseconds(50));
    EXPECT_DOUBLE_EQ(detail->waveform()->progress(), 0.5);

    pane->hide(); // another pane chosen, or the window closed
    // Hiding the pane stops playback, leaves no timer pending and puts the button back to its play
    // state.
    EXPECT_FALSE(detail->player().isPlaying());
    EXPECT_EQ(main_.pendingTimers(), 0u);
    EXPECT_EQ(detail->playButton()->accessibleName(), QString("Play recording"));
}

TEST_F(HistoryPaneTest, CopyPutsTheTextOnTheClipboardAndRevealAsksForTheRecording)
{
    store_->insert(entry("copy these words"));
    auto pane = shownPane();
    HistoryDetail* detail = pane->detail();
    detail->copyButton()->click();
    EXPECT_EQ(clipboard_.writes(), QStringList{"copy these words"});
    detail->revealButton()->click();
    // Reveal asks for the store's path to this entry's recording.
    const QString recording = *store_->wavUrl(store_->entries().first());
    EXPECT_EQ(reveal_.revealed(), QStringList{recording});
    EXPECT_TRUE(detail->revealProblemLabel()->isHidden());

    // A desktop where nothing answers: the detail says so and where the file is.
    reveal_.setFailing(true);
    // A failed reveal shows the label with the recording's path. The next successful reveal hides
    // it again.
    detail->revealButton()->click();
    EXPECT_FALSE(detail->revealProblemLabel()->isHidden());
    EXPECT_EQ(detail->revealProblemLabel()->text(), "No file manager answered. The recording is " + recording);
    reveal_.setFailing(false);
    detail->revealButton()->click();
    EXPECT_TRUE(detail->revealProblemLabel()->isHidden());
}

// Without a clipboard of its own the pane copies to the desktop's, as the dictation does.
TEST_F(HistoryPaneTest, CopyWithoutAClipboardServiceReachesTheDesktopClipboard)
{
    // With no clipboard service, copying goes through Clipboard::system, which the Qt application
    // clipboard also reflects. The simulated clipboard records nothing.
    services_.clipboard = nullptr;
    // Seeded with other text so the check proves the copy replaced it.
    Clipboard::system().setText("something older");
    store_->insert(entry("copied for real"));
    auto pane = shownPane();
    pane->detail()->copyButton()->click();
    EXPECT_EQ(Clipboard::system().text(), std::optional<QString>("copied for real"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("copied for real"));
    EXPECT_TRUE(clipboard_.writes().isEmpty());
}

} // namespace
} // namespace korvel
