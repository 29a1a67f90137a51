/*
 * Tests for AppModel built against simulated microphone, audio devices, typing trust, executor and
 * settings. They check its startup values and initial device query, how stored shortcuts are read
 * and new ones applied, that each property signals once per real change, and that the refresh
 * timer runs only while a window titled "korvel" is shown. They also check that the grant actions
 * fall back to the status pane and the log, and that restart passes the executable path to /bin/sh
 * as an argument and never as shell text. Every test makes its model from SetUp's fixtures through
 * makeModel.
 */
#include "app/app_model.h"

#include "app/history_store.h"
#include "app/hot_key.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_microphone.h"
#include "platform/user_defaults.h"
#include "tests/support/gui_application.h"
#include "tests/support/log_lines.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QWidget>

#include <cmath>

namespace korvel {
namespace {

using Pane = CommandCenterView::Pane;

class AppModelTest : public ::testing::Test {
protected:
    // A GUI application is needed because some tests show QWidgets. The settings file sits in a
    // fresh temporary folder, so the tests never touch the real preferences.
    void SetUp() override
    {
        testing::ensureGuiApplication();
        folder = testing::makeTempDir("model");
        defaults = std::make_unique<UserDefaults>("test.model", folder + "/prefs.json");
    }

    // Every service is a fake the test controls. typingTrusted reads `trusted` on each call, so a
    // test can flip it between refreshes.
    std::unique_ptr<AppModel> makeModel()
    {
        AppModel::Services services;
        services.microphone = microphone;
        services.audioDevices = devices;
        services.typingTrusted = [this] { return trusted; };
        services.main = &executor;
        services.defaults = defaults.get();
        services.historyFile = folder + "/history.json";
        // Program and arguments are appended to one flat list, so a program with three arguments
        // adds four entries. It always reports success.
        services.startDetached = [this](const QString& program, const QStringList& arguments) {
            started.append(program);
            started.append(arguments);
            return true;
        };
        services.terminate = [this] { ++terminated; };
        return std::make_unique<AppModel>(services);
    }

    // Timers fire only when a test calls advance, so refresh ticks are counted exactly.
    ManualMainExecutor executor;
    QString folder;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<SimMicrophone> microphone = std::make_shared<SimMicrophone>();
    std::shared_ptr<SimAudioDevices> devices = std::make_shared<SimAudioDevices>();
    bool trusted = true;
    QStringList started;
    int terminated = 0;
};

// The stored shortcut is set before the model is made, so the label must come from the settings
// file. Exactly one device query shows that construction refreshes once.
TEST_F(AppModelTest, StartsWithTheDocumentedValuesAndOneRefresh)
{
    defaults->set("hotKeyCode", 2);
    defaults->set("hotKeyModifiers", 6144);
    const auto model = makeModel();
    EXPECT_EQ(model->modelState(), AppModel::ModelState::loading());
    EXPECT_EQ(model->llmState(), AppModel::ModelState::loading());
    EXPECT_TRUE(model->micAuthorized());
    EXPECT_FALSE(model->micDenied());
    EXPECT_TRUE(model->axTrusted());
    EXPECT_EQ(model->inputDevice(), "Sim Microphone");
    EXPECT_EQ(model->micMode(), "Standard");
    EXPECT_FALSE(model->isRecording());
    EXPECT_EQ(model->level(), 0);
    EXPECT_FALSE(model->averagePassMs());
    EXPECT_FALSE(model->lastCleanupMs());
    EXPECT_EQ(model->pane(), Pane::status);
    EXPECT_EQ(model->shortcutLabel(), HotKey::label(2, 6144));
    EXPECT_FALSE(model->shortcutConflict());
    EXPECT_EQ(devices->queries(), 1);
    // The store is loaded (and, with no file, rebuilt and written) when the model is made.
    model->history().flush();
    EXPECT_TRUE(QFile::exists(model->history().url()));
    // Until the controller installs its own, the operations refuse or do nothing.
    EXPECT_FALSE(model->applyShortcut(3, 6144));
    model->applyRightOption(true);
    model->applyRightCommand(false);
}

TEST_F(AppModelTest, StoredShortcutsThatAreNo32BitValueShowTheDefault)
{
    struct Case {
        QJsonValue code, modifiers;
        std::uint32_t shownCode, shownModifiers;
    };
    // 4294967295 is the largest 32-bit value and shows as stored. 4294967296 is one past it and -1
    // is negative, so both show the default pair (2, 6144). 2.5 is not whole and "6144" is text,
    // so the default shows in that case too.
    const Case cases[] = {
        {40, 4352, 40, 4352},
        {4294967295.0, 0, 4294967295u, 0},
        {4294967296.0, -1, 2, 6144},
        {2.5, "6144", 2, 6144},
    };
    for (const Case& c : cases) {
        defaults->set("hotKeyCode", c.code);
        defaults->set("hotKeyModifiers", c.modifiers);
        // A new model for each case, because the stored shortcut is read when the model is made.
        EXPECT_EQ(makeModel()->shortcutLabel(), HotKey::label(c.shownCode, c.shownModifiers));
    }
}

TEST_F(AppModelTest, ASuccessfulShortcutIsStoredAndLabelledAConflictChangesNothingElse)
{
    defaults->set("hotKeyCode", 2);
    defaults->set("hotKeyModifiers", 6144);
    const auto model = makeModel();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tried;
    bool accept = false;
    model->applyShortcut = [&](std::uint32_t code, std::uint32_t modifiers) {
        tried.emplace_back(code, modifiers);
        return accept;
    };
    int labels = 0, conflicts = 0;
    QObject::connect(model.get(), &AppModel::shortcutLabelChanged, [&] { ++labels; });
    QObject::connect(model.get(), &AppModel::shortcutConflictChanged, [&] { ++conflicts; });
    const QString before = model->shortcutLabel();

    // The operation refuses, so the conflict flag rises while the label and both stored values
    // keep their old pair.
    model->setShortcut(49, 0x1200);
    EXPECT_TRUE(model->shortcutConflict());
    EXPECT_EQ(model->shortcutLabel(), before);
    EXPECT_EQ(defaults->integerValue("hotKeyCode"), 2);
    EXPECT_EQ(defaults->integerValue("hotKeyModifiers"), 6144);
    model->setShortcut(49, 0x1200); // still refused: no second signal
    EXPECT_EQ(conflicts, 1);

    accept = true;
    // Accepted: the conflict clears (second conflict signal), the label changes once, and
    // 0xFFFFFFFF is stored intact as a 64-bit integer.
    model->setShortcut(0xFFFFFFFFu, 0x1200);
    EXPECT_FALSE(model->shortcutConflict());
    EXPECT_EQ(model->shortcutLabel(), HotKey::label(0xFFFFFFFFu, 0x1200));
    EXPECT_EQ(defaults->integerValue("hotKeyCode"), 0xFFFFFFFFll);
    EXPECT_EQ(defaults->integerValue("hotKeyModifiers"), 0x1200);
    EXPECT_EQ(labels, 1);
    EXPECT_EQ(conflicts, 2);
    // Two refused attempts plus the accepted one make three calls.
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried.back(), std::make_pair(0xFFFFFFFFu, 0x1200u));

    // Without an operation at all the shortcut is a conflict, not a crash.
    model->applyShortcut = nullptr;
    // With applyShortcut null, setShortcut reports a conflict.
    model->setShortcut(3, 6144);
    EXPECT_TRUE(model->shortcutConflict());
}

TEST_F(AppModelTest, EachPropertySignalsOncePerRealChange)
{
    const auto model = makeModel();
    struct Case {
        const char* name;
        void (AppModel::*signal)();
        std::function<void(AppModel&)> same;
        std::function<void(AppModel&)> change;
    };
    using MS = AppModel::ModelState;
    // Each case pairs a setter call that repeats the current value with one that changes it. The
    // "same" value for level is NaN, which must leave the level at 0 with no signal.
    const Case cases[] = {
        {"modelState", &AppModel::modelStateChanged, [](AppModel& m) { m.setModelState(MS::loading()); },
         [](AppModel& m) { m.setModelState(MS::failed("no model")); }},
        {"llmState", &AppModel::llmStateChanged, [](AppModel& m) { m.setLlmState(MS::loading()); },
         [](AppModel& m) { m.setLlmState(MS::ready()); }},
        {"micAuthorized", &AppModel::micAuthorizedChanged, [](AppModel& m) { m.setMicAuthorized(true); },
         [](AppModel& m) { m.setMicAuthorized(false); }},
        {"micDenied", &AppModel::micDeniedChanged, [](AppModel& m) { m.setMicDenied(false); },
         [](AppModel& m) { m.setMicDenied(true); }},
        {"axTrusted", &AppModel::axTrustedChanged, [](AppModel& m) { m.setAxTrusted(true); },
         [](AppModel& m) { m.setAxTrusted(false); }},
        {"inputDevice", &AppModel::inputDeviceChanged, [](AppModel& m) { m.setInputDevice("Sim Microphone"); },
         [](AppModel& m) { m.setInputDevice("USB"); }},
        {"micMode", &AppModel::micModeChanged, [](AppModel& m) { m.setMicMode("Standard"); },
         [](AppModel& m) { m.setMicMode("Voice Isolation"); }},
        {"isRecording", &AppModel::isRecordingChanged, [](AppModel& m) { m.setIsRecording(false); },
         [](AppModel& m) { m.setIsRecording(true); }},
        {"level", &AppModel::levelChanged, [](AppModel& m) { m.setLevel(std::nan("")); },
         [](AppModel& m) { m.setLevel(0.5); }},
        {"averagePassMs", &AppModel::averagePassMsChanged, [](AppModel& m) { m.setAveragePassMs(std::nullopt); },
         [](AppModel& m) { m.setAveragePassMs(120.0); }},
        {"shortcutLabel", &AppModel::shortcutLabelChanged,
         [](AppModel& m) { m.setShortcutLabel(m.shortcutLabel()); }, [](AppModel& m) { m.setShortcutLabel("X"); }},
        {"shortcutConflict", &AppModel::shortcutConflictChanged, [](AppModel& m) { m.setShortcutConflict(false); },
         [](AppModel& m) { m.setShortcutConflict(true); }},
        {"pane", &AppModel::paneChanged, [](AppModel& m) { m.setPane(Pane::status); },
         [](AppModel& m) { m.setPane(std::nullopt); }},
        {"lastCleanupMs", &AppModel::lastCleanupMsChanged, [](AppModel& m) { m.setLastCleanupMs(std::nullopt); },
         [](AppModel& m) { m.setLastCleanupMs(0.0); }},
        {"rightOptionActive", &AppModel::rightOptionActiveChanged,
         [](AppModel& m) { m.setRightOptionActive(false); }, [](AppModel& m) { m.setRightOptionActive(true); }},
        {"rightCommandActive", &AppModel::rightCommandActiveChanged,
         [](AppModel& m) { m.setRightCommandActive(false); }, [](AppModel& m) { m.setRightCommandActive(true); }},
    };
    int any = 0;
    QObject::connect(model.get(), &AppModel::changed, [&] { ++any; });
    for (const Case& c : cases) {
        int own = 0;
        const QMetaObject::Connection connection = QObject::connect(model.get(), c.signal, [&] { ++own; });
        // `any` is reset for each case so the general changed signal is counted per property.
        // Calling change twice must give one own signal and one changed signal.
        any = 0;
        c.same(*model);
        EXPECT_EQ(own, 0) << c.name;
        c.change(*model);
        c.change(*model);
        EXPECT_EQ(own, 1) << c.name;
        EXPECT_EQ(any, 1) << c.name;
        QObject::disconnect(connection);
    }
    // A failed state with another message is a change; the level stays within 0...1.
    int states = 0;
    QObject::connect(model.get(), &AppModel::modelStateChanged, [&] { ++states; });
    model->setModelState(AppModel::ModelState::failed("other"));
    EXPECT_EQ(states, 1);
    // Out-of-range levels are clamped: 7 becomes 1 and -1 becomes 0.
    model->setLevel(7);
    EXPECT_EQ(model->level(), 1);
    model->setLevel(-1);
    EXPECT_EQ(model->level(), 0);
}

TEST_F(AppModelTest, TheTimerRefreshesOnlyWhileAWindowTitledKorvelIsShown)
{
    auto model = makeModel();
    // Setting no default input makes a real refresh visible as "No microphone" in the device name.
    devices->setDefaultInput(std::nullopt);
    const int initial = devices->queries();

    auto tick = [&] { executor.advance(std::chrono::milliseconds(AppModel::refreshIntervalMs)); };
    tick();
    EXPECT_EQ(devices->queries(), initial); // no window at all

    QWidget other;
    // Only a shown window titled exactly "korvel" makes a tick refresh, so this shown "Korvel"
    // window must not.
    other.setWindowTitle("Korvel"); // differs only in case
    other.show();
    QWidget center;
    center.setWindowTitle("korvel");
    tick();
    EXPECT_EQ(devices->queries(), initial); // the right title, but hidden
    EXPECT_EQ(model->inputDevice(), "Sim Microphone");

    center.show();
    tick();
    EXPECT_EQ(devices->queries(), initial + 1);
    EXPECT_EQ(model->inputDevice(), "No microphone");
    tick();
    EXPECT_EQ(devices->queries(), initial + 2);

    center.hide();
    tick();
    EXPECT_EQ(devices->queries(), initial + 2);

    // Once the model is gone its timer does nothing.
    center.show();
    // After the model is destroyed, no timer is left pending and a tick queries nothing.
    model.reset();
    const int now = devices->queries();
    tick();
    EXPECT_EQ(devices->queries(), now);
    EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(AppModelTest, RefreshReadsTheMicrophoneTheTypingTrustAndTheDeviceName)
{
    const auto model = makeModel();
    struct Case {
        bool reachable;
        std::optional<QString> device;
        bool trusted;
    };
    // The three cases cover everything available, nothing available, and a reachable microphone
    // with no named default device, which shows "No microphone".
    const Case cases[] = {
        {true, QString("Built-in Audio Analog Stereo"), true},
        {false, std::nullopt, false},
        {true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        microphone->setReachable(c.reachable);
        devices->setDefaultInput(c.device);
        trusted = c.trusted;
        model->refresh();
        EXPECT_EQ(model->micAuthorized(), c.reachable);
        EXPECT_EQ(model->micDenied(), !c.reachable);
        EXPECT_EQ(model->axTrusted(), c.trusted);
        EXPECT_EQ(model->inputDevice(), c.device.value_or("No microphone"));
    }
}

TEST_F(AppModelTest, GrantingWithoutASettingsPanelLogsAndShowsTheStatusPane)
{
    const auto model = makeModel();
    int shown = 0;
    model->showCommandCenter = [&] { ++shown; };
    testing::LogLines log;

    // Reachable: nothing to ask, the microphone is read again.
    model->setPane(Pane::history);
    const int queries = devices->queries();
    // A reachable microphone needs no request: grantMicrophone only refreshes (one more query),
    // keeps the pane and does not show the command center.
    model->grantMicrophone();
    EXPECT_EQ(devices->queries(), queries + 1);
    EXPECT_EQ(model->pane(), Pane::history);
    EXPECT_EQ(shown, 0);

    microphone->setReachable(false);
    model->refresh();
    // The refresh records the microphone as unreachable, so grantMicrophone switches to the status
    // pane, shows the command center and logs a line naming the microphone.
    model->grantMicrophone();
    EXPECT_EQ(model->pane(), Pane::status);
    EXPECT_EQ(shown, 1);

    model->setPane(Pane::settings);
    model->grantAccessibility();
    EXPECT_EQ(model->pane(), Pane::status);
    EXPECT_EQ(shown, 2);
    const QStringList lines = log.messages();
    // Exactly one log line per refused grant, the second naming the XTEST extension.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).contains("microphone")) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(1).contains("XTEST")) << lines.at(1).toStdString();
}

TEST_F(AppModelTest, RestartHandsThePathToTheShellAsAnArgumentAndEnds)
{
    const auto model = makeModel();
    model->restart();
    // /bin/sh plus the three restart arguments; terminate must then be called once.
    ASSERT_EQ(started.size(), 4);
    EXPECT_EQ(started.at(0), "/bin/sh");
    EXPECT_EQ(started.mid(1), AppModel::restartArguments(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(terminated, 1);
}

TEST_F(AppModelTest, TheRestartCommandStartsAnExecutableWhoseNameIsFullOfShellSyntax)
{
    // The path reaches the shell as $0 only: quotes, $(...) and ; in it are never run.
    const QString dir = testing::makeTempDir("re start");
    // The quotes, $(...), backticks and ; in the name would create files named pwned or pwned2 in
    // the working folder if the shell ran them.
    const QString executable = dir + "/it's \"a\" $(touch pwned); `touch pwned2`.sh";
    const QString marker = dir + "/started";
    QFile script(executable);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes its own $0 to the marker file, so the marker proves which path the shell
    // executed.
    script.write(QString("#!/bin/sh\necho \"$0\" > '%1'\n").arg(marker).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess shell;
    shell.setWorkingDirectory(dir);
    // The shell starts in the temporary folder, so any stray touch would leave its file where the
    // checks below look.
    shell.start("/bin/sh", AppModel::restartArguments(executable));
    ASSERT_TRUE(shell.waitForFinished(30000));
    EXPECT_EQ(shell.exitCode(), 0);
    QFile written(marker);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The marker must hold the exact executable path, and neither touch may have left a file.
    EXPECT_EQ(QString::fromUtf8(written.readAll()).trimmed(), executable);
    EXPECT_FALSE(QFile::exists(dir + "/pwned"));
    EXPECT_FALSE(QFile::exists(dir + "/pwned2"));
}

} // namespace
} // namespace korvel
