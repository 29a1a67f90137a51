/*
 * Checks the level meter's arithmetic and the StatusPane the command center shows for an AppModel:
 * permission rows, the input level, model and shortcut texts, buttons, and the notice about stores
 * that cannot be saved. Most tests build a Pane, drive the model through its setters and read the
 * pane's widgets back at once, since a published model change redraws the pane. The last two tests
 * build their own AppModel from Services, so that its history and settings point into a temporary
 * folder made unusable. The folder is blocked by a file where the folder should be, a named pipe
 * where the settings file should be, or a home that is a file.
 */
#include "app/history_entry.h"
#include "app/history_store.h"
#include "command_center/kit/form_row.h"
#include "command_center/kit/level_meter.h"
#include "command_center/permission_row.h"
#include "command_center/status_pane.h"
#include "engine/debug_log.h"
#include "platform/sim/sim_sound_settings.h"
#include "platform/user_defaults.h"
#include "tests/command_center/center_fixture.h"
#include "tests/support/named_pipe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>

using namespace korvel;
using korvel::testing::makeModel;
using Tone = LevelMeter::Tone;

namespace {

struct Pane {
    std::unique_ptr<AppModel> model = makeModel();
    SimSoundSettings sound;
    int historyOpened = 0;
    // Declared last, so the model and sound settings it refers to are built first. The history
    // callback only counts calls, which ButtonsRunTheirActions reads back.
    StatusPane pane{*model, [this] { ++historyOpened; }, &sound};
};

} // namespace

TEST(LevelMeter, LightsSegmentsBelowTheLevelInTheirColours)
{
    struct Case {
        double level;
        int green, yellow, red;
    };
    // These cases match lit = ceil(level × segments) with 16 segments. 0.5 lights 8; 0.7 gives
    // 11.2, so 12 (11 green and 1 yellow); 0.0625 is exactly 1 but 0.0626 rounds up to 2; a
    // negative level lights none. At level 1 the colours split 11 green, 3 yellow and 2 red.
    for (const Case c : {Case{0, 0, 0, 0}, Case{0.5, 8, 0, 0}, Case{0.7, 11, 1, 0}, Case{1, 11, 3, 2},
                         Case{0.0625, 1, 0, 0}, Case{0.0626, 2, 0, 0}, Case{-0.5, 0, 0, 0}}) {
        SCOPED_TRACE(c.level);
        // Off segments are counted too, but only the three colours are checked, and their sum must
        // equal litCount.
        int counts[4] = {};
        for (int i = 0; i < LevelMeter::segments; ++i)
            ++counts[int(LevelMeter::toneOf(i, c.level))];
        EXPECT_EQ(counts[int(Tone::green)], c.green);
        EXPECT_EQ(counts[int(Tone::yellow)], c.yellow);
        EXPECT_EQ(counts[int(Tone::red)], c.red);
        EXPECT_EQ(LevelMeter::litCount(c.level), c.green + c.yellow + c.red);
    }
    // Lit segments are always the leftmost ones.
    EXPECT_EQ(LevelMeter::toneOf(7, 0.5), Tone::green);
    EXPECT_EQ(LevelMeter::toneOf(8, 0.5), Tone::off);
    EXPECT_EQ(LevelMeter::toneOf(11, 0.7), Tone::yellow);
}

TEST(LevelMeter, AccessibleLabelTruncatesThePercentage)
{
    for (const auto& [level, text] : std::vector<std::pair<double, const char*>>{
             {0.29, "Input level 28 percent"}, {1.0, "Input level 100 percent"}, {0.0, "Input level 0 percent"},
             {0.999, "Input level 99 percent"}}) {
        EXPECT_EQ(LevelMeter::accessibleText(level), text);
    }
    korvel::testing::widgetsApp();
    LevelMeter meter;
    meter.setLevel(0.29);
    EXPECT_EQ(meter.accessibleName(), "Input level 28 percent");
    // The expected width is 126 px, made up of 16 blocks of 6 px with 2 px between neighbours. The
    // height is 12 px.
    EXPECT_EQ(meter.sizeHint(), QSize(16 * 6 + 15 * 2, 12));
}

TEST(StatusPane, BothPermissionsMissingOfferGrantAndOnlyAccessibilityRestarts)
{
    Pane p;
    PermissionRow* mic = p.pane.microphoneRow();
    PermissionRow* ax = p.pane.accessibilityRow();
    ASSERT_NE(mic->grantButton(), nullptr);
    ASSERT_NE(ax->grantButton(), nullptr);
    EXPECT_EQ(mic->grantButton()->text(), QString::fromUtf8("Grant Access\u2026"));
    // The microphone row has no restart button; only the untrusted accessibility row offers one.
    EXPECT_EQ(mic->restartButton(), nullptr);
    ASSERT_NE(ax->restartButton(), nullptr);
    EXPECT_EQ(ax->restartButton()->text(), "Restart korvel");
    EXPECT_EQ(mic->detail(), "Hears you while dictation is on");
    EXPECT_EQ(ax->detail(), "Lets korvel type into the app you are using. Already turned on? Restart korvel so it "
                            "takes effect.");

    // Trusting accessibility changes only that row: both buttons go and the detail loses its
    // restart hint, while the microphone row stays missing.
    p.model->setAxTrusted(true);
    EXPECT_TRUE(ax->ok());
    EXPECT_EQ(ax->grantButton(), nullptr);
    EXPECT_EQ(ax->restartButton(), nullptr);
    EXPECT_EQ(ax->detail(), "Lets korvel type into the app you are using");
    EXPECT_FALSE(mic->ok());
}

TEST(StatusPane, GrantingFromTheButtonSurvivesTheRowRebuildingItself)
{
    // The microphone request refreshes at once; the row then replaces the very button being clicked.
    Pane p;
    // Lets the microphone request succeed, so the click turns the row ok and makes it replace its
    // own buttons from inside the click handler.
    p.model->setMicDenied(false);
    QPushButton* grant = p.pane.microphoneRow()->grantButton();
    ASSERT_NE(grant, nullptr);
    grant->click();
    EXPECT_TRUE(p.model->micAuthorized()); // the simulated microphone is reachable
    EXPECT_TRUE(p.pane.microphoneRow()->ok());
    // Destroys any objects queued for deferred deletion now, while the pane still exists, so a
    // replaced button is really torn down inside this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(StatusPane, InputLevelShowsOnlyWhileRecording)
{
    Pane p;
    // Set before recording starts: the meter stays hidden, yet the level is kept and appears once
    // recording begins.
    p.model->setLevel(0.9);
    EXPECT_TRUE(p.pane.levelMeter()->isHidden());
    EXPECT_FALSE(p.pane.levelPlaceholder()->isHidden());
    EXPECT_EQ(p.pane.levelPlaceholder()->text(), "Shows while dictating");
    p.model->setIsRecording(true);
    EXPECT_FALSE(p.pane.levelMeter()->isHidden());
    EXPECT_TRUE(p.pane.levelPlaceholder()->isHidden());
    EXPECT_DOUBLE_EQ(p.pane.levelMeter()->level(), 0.9);
    // Renders as 28 percent, the same truncation LevelMeter::accessibleText performs.
    p.model->setLevel(0.29);
    EXPECT_EQ(p.pane.levelMeter()->accessibleName(), "Input level 28 percent");
}

TEST(StatusPane, TextsFollowTheModel)
{
    Pane p;
    using State = AppModel::ModelState;
    struct Case {
        State speech;
        const char* modelLine;
    };
    for (const Case& c : {Case{State::loading(), "Loading Parakeet TDT v2\u2026"},
                          Case{State::ready(), "Parakeet TDT v2 is loaded and running on the CPU."},
                          Case{State::failed("no weights"), "The speech model failed to load: no weights"}}) {
        p.model->setModelState(c.speech);
        EXPECT_EQ(p.pane.modelLineLabel()->text(), QString::fromUtf8(c.modelLine));
    }

    struct TextModelCase {
        State state;
        std::optional<double> lastCleanupMs;
        const char* line;
    };
    for (const TextModelCase& c : {TextModelCase{State::ready(), std::nullopt, "Ready"},
                                   TextModelCase{State::ready(), 412.6, "Ready \u00B7 last cleanup 413 ms"},
                                   TextModelCase{State::failed("out of memory"), 90.0, "Unavailable: out of memory"},
                                   // Released after idling: back to loading.
                                   TextModelCase{State::loading(), 90.0, "Loads when first needed"}}) {
        p.model->setLlmState(c.state);
        p.model->setLastCleanupMs(c.lastCleanupMs);
        EXPECT_EQ(p.pane.textModelRow()->value(), QString::fromUtf8(c.line));
    }

    EXPECT_EQ(p.pane.liveUpdatesRow()->value(), "Re-reads only recent audio");
    // Without an average the row only names the approach. Once an average is set, the row rounds
    // 183.6 to 184 ms.
    p.model->setAveragePassMs(183.6);
    EXPECT_EQ(p.pane.liveUpdatesRow()->value(), "About 184 ms each, re-reading only recent audio");

    p.model->setShortcutLabel("Ctrl+Alt+D");
    EXPECT_EQ(p.pane.shortcutLineLabel()->text(),
              QString::fromUtf8("Tap Ctrl+Alt+D to type live \u00B7 Hold to type on release"));
    p.model->setInputDevice("USB Headset");
    EXPECT_EQ(p.pane.inputDeviceRow()->value(), "USB Headset");
    // The test never sets the mic mode, so this is the title the pane shows from the start.
    EXPECT_EQ(p.pane.micModeRow()->title(), "Mic Mode: Standard");
}

TEST(StatusPane, ASessionWarningShowsUnderTheShortcutHintOnlyWhileThereIsOne)
{
    Pane p;
    EXPECT_TRUE(p.pane.sessionWarningLabel()->isHidden());
    p.model->setSessionWarning("This is a Wayland session: keys are not seen");
    EXPECT_FALSE(p.pane.sessionWarningLabel()->isHidden());
    EXPECT_EQ(p.pane.sessionWarningLabel()->text(), "This is a Wayland session: keys are not seen");
    // An empty warning hides the label again rather than showing empty text.
    p.model->setSessionWarning({});
    EXPECT_TRUE(p.pane.sessionWarningLabel()->isHidden());
}

TEST(StatusPane, CountsDictationsWithoutASingularForm)
{
    Pane p;
    // The plural form is used even for 1, as the second check shows.
    EXPECT_EQ(p.pane.recordingsRow()->detail(), "0 dictations");
    HistoryEntry entry;
    // A default HistoryEntry with only its text set is enough to be counted.
    entry.text = "hello";
    p.model->history().insert(entry);
    p.model->setLevel(0.5); // any published change redraws the pane
    EXPECT_EQ(p.pane.recordingsRow()->detail(), "1 dictations");
}

TEST(StatusPane, ButtonsRunTheirActions)
{
    Pane p;
    p.pane.openHistoryButton()->click();
    EXPECT_EQ(p.historyOpened, 1);
    p.pane.micModeButton()->click();
    // The Mic Mode button opens the sound settings through SimSoundSettings, which counts the
    // calls.
    EXPECT_EQ(p.sound.opened(), 1);

    // Without a sound settings application the button says why it does nothing.
    SimSoundSettings none;
    none.setAvailable(false);
    // An empty callback is passed for opening the history, and the sound settings report
    // themselves unavailable.
    StatusPane bare(*p.model, {}, &none);
    EXPECT_FALSE(bare.micModeButton()->isEnabled());
    EXPECT_FALSE(bare.micModeButton()->toolTip().isEmpty());
}

// While the history or the settings cannot be saved, the pane says so first, with the reason; the
// notice goes once saving works again. The fault is a real one: the stores' folder is a file.
TEST(StatusPane, SaysWhileTheHistoryOrTheSettingsCannotBeSavedAndWhy)
{
    korvel::testing::widgetsApp();
    const QString folder = korvel::testing::makeTempDir("unsaved");
    // A plain file named Korvel sits where the stores' folder should be, so every write under that
    // path fails with 'Not a directory'.
    QFile blocker(folder + "/Korvel");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The settings store gets its own file path under the blocked folder instead of the standard
    // location.
    UserDefaults defaults("local.stt.Korvel", folder + "/Korvel/local.stt.Korvel.json");
    AppModel::Services services;
    services.microphone = std::make_shared<SimMicrophone>();
    services.audioDevices = std::make_shared<SimAudioDevices>();
    services.typingTrusted = [] { return false; };
    services.historyFile = folder + "/Korvel/history.json";
    services.defaults = &defaults;
    AppModel model(std::move(services));
    SimSoundSettings sound;
    StatusPane pane(model, {}, &sound);
    pane.resize(640, 520);
    // Nothing has tried to save yet, so the notice starts hidden.
    EXPECT_FALSE(pane.saveNoticeLabel()->isVisibleTo(&pane));

    model.history().insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1, "kept"));
    // Flushing writes the history at once, so its problem is known right away. The settings
    // failure only shows up during the loop below, which runs events for up to 10 s until the
    // model reports it.
    model.history().flush();
    defaults.set("aiCleanup", false);
    QDeadlineTimer deadline(10000);
    while (!model.settingsSaveProblem() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(pane.saveNoticeLabel()->isVisibleTo(&pane));
    EXPECT_EQ(pane.saveNoticeLabel()->text(),
              "The history cannot be saved: Not a directory. New dictations are kept in memory and saved once that "
              "works.\nThe settings cannot be saved: Not a directory. Changes are kept in memory and saved once that "
              "works.");
    pane.grab().save(korvel::testing::binaryPath("status-pane-unsaved.png"));

    // The folder comes back: both are written from memory, and the notice goes.
    ASSERT_TRUE(QFile::remove(folder + "/Korvel"));
    model.history().insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1, "next"));
    defaults.set("aiCleanup", true);
    deadline = QDeadlineTimer(10000);
    // Both stores must recover on their own. The history is flushed on each turn, and events run
    // until neither model problem remains or 10 s pass.
    while ((model.historySaveProblem() || model.settingsSaveProblem()) && !deadline.hasExpired()) {
        model.history().flush();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_FALSE(pane.saveNoticeLabel()->isVisibleTo(&pane));
    ASSERT_GE(model.history().entries().size(), 2);
    // Newest first: 'next' comes before 'kept'. The file on disk then decodes to exactly this
    // in-memory list, so the entry held only in memory during the failure was written too.
    EXPECT_EQ(model.history().entries().at(0).text, "next");
    EXPECT_EQ(model.history().entries().at(1).text, "kept");
    QFile history(folder + "/Korvel/history.json");
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    EXPECT_EQ(HistoryFile::decode(history.readAll()), model.history().entries());
}

// What the launch found in the stores shows where the save notice does: history entries set
// aside (how many, and where), a named pipe where the settings belong, a home Korvel cannot use.
TEST(StatusPane, SaysWhatTheLaunchSetAsideOrLeftAloneAndAHomeItCannotUse)
{
    korvel::testing::widgetsApp();
    const QString folder = korvel::testing::makeTempDir("launched");
    // One valid entry and one bad entry whose 'flagged' value is a string instead of a boolean.
    // The file below holds the good entry once and the bad one twice.
    const QByteArray good = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:05:07Z",)"
                            R"("app":"Editor","mode":"Live","gesture":"Tap","duration":1,"text":"kept","flagged":false})";
    const QByteArray bad = R"({"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:05:07Z",)"
                           R"("app":"Editor","mode":"Live","gesture":"Tap","duration":1,"text":"bad","flagged":"no"})";
    {
        QFile history(folder + "/history.json");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write("[" + good + "," + bad + "," + bad + "]");
    }
    const QString pipe = folder + "/local.stt.Korvel.json";
    ASSERT_TRUE(korvel::testing::makeNamedPipe(pipe));
    // A regular file that serves as HOME while the model starts, so the home is not a folder.
    const QString file = folder + "/home-file";
    {
        QFile home(file);
        ASSERT_TRUE(home.open(QIODevice::WriteOnly));
    }
    // Kept so HOME can be restored right after the model is built, leaving the real home for later
    // code.
    const QByteArray savedHome = qgetenv("HOME");
    // Paths worked out once per process are worked out in the test's own home first.
    (void)DebugLog::url();
    (void)HistoryStore::recordingsFolder();
    UserDefaults defaults("local.stt.Korvel", pipe);
    AppModel::Services services;
    services.microphone = std::make_shared<SimMicrophone>();
    services.audioDevices = std::make_shared<SimAudioDevices>();
    services.typingTrusted = [] { return false; };
    services.historyFile = folder + "/history.json";
    services.defaults = &defaults;
    // The home is looked at as the model starts; only then may the test's own come back.
    qputenv("HOME", QFile::encodeName(file));
    auto model = std::make_unique<AppModel>(std::move(services));
    qputenv("HOME", savedHome);
    SimSoundSettings sound;
    StatusPane pane(*model, {}, &sound);
    pane.resize(640, 560);
    // The launch moved both unreadable entries into one side file named history.json.corrupt- plus
    // a suffix. The suffix is not fixed, so the file is found by pattern.
    const QStringList aside = QDir(folder).entryList({"history.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(pane.saveNoticeLabel()->isVisibleTo(&pane));
    // Three notices, one per line: the settings store, the home folder, then the count of 2
    // set-aside entries with the side file's full path.
    EXPECT_EQ(pane.saveNoticeLabel()->text(),
              "The settings cannot be saved: " + pipe +
                  " is a named pipe, not a regular file. Changes are kept in memory and saved once that works.\n"
                  "Korvel cannot keep its files in the home folder " + file +
                  " (it is not a folder): settings, history and the debug log are not saved.\n"
                  "2 history entries could not be read; they are kept in " + folder + "/" + aside.first() + ".");
    // Only the good entry was loaded.
    EXPECT_EQ(pane.recordingsRow()->detail(), "1 dictations");
    pane.grab().save(korvel::testing::binaryPath("status-pane-launch-notices.png"));
    // The model is destroyed while the pipe still exists, and the pipe is removed by hand
    // afterwards.
    model.reset();
    QFile::remove(pipe);
}
