/*
 * Drives the settings pane and its shortcut recorder against a model, a temporary defaults file
 * and a simulated login item, all held by the Pane fixture. The fixture points the model's
 * shortcut and right-modifier hooks at vectors, so tests can see exactly what reached the
 * controller, and acceptShortcut decides whether a tried shortcut is taken. make() builds and
 * shows the pane, so each test first sets the fixture's flags, stored values or login state and
 * only then calls make(). Every test builds its own fixture, so recorded requests and stored keys
 * start empty.
 */
#include "app/hot_key.h"
#include "command_center/kit/switch_button.h"
#include "command_center/settings_mode_picker.h"
#include "command_center/settings_pane.h"
#include "command_center/shortcut_recorder.h"
#include "engine/settings.h"
#include "platform/sim/sim_login_item.h"
#include "platform/user_defaults.h"
#include "tests/command_center/center_fixture.h"
#include "tests/support/temp_home.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace korvel;
using korvel::testing::makeModel;

namespace {

struct Pane {
    std::unique_ptr<AppModel> model = makeModel();
    // These defaults live in a file under a fresh temporary folder, separate from
    // UserDefaults::standard, where the model keeps the shortcut.
    UserDefaults defaults{"test.settings", korvel::testing::makeTempDir("defaults") + "/settings.json"};
    SimLoginItem login;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shortcuts; // what the controller was asked
    std::vector<bool> rightOption, rightCommand;
    bool acceptShortcut = true;
    std::unique_ptr<SettingsPane> pane;

    Pane()
    {
        // Registered defaults are only fallbacks: hasUserValue stays false for a key until a
        // control writes it, which the write test relies on.
        defaults.registerDefaults(Settings::defaults());
        // Every tried shortcut is recorded, and the return value tells the recorder whether the
        // controller took it.
        model->applyShortcut = [this](std::uint32_t code, std::uint32_t modifiers) {
            shortcuts.emplace_back(code, modifiers);
            return acceptShortcut;
        };
        model->applyRightOption = [this](bool on) { rightOption.push_back(on); };
        model->applyRightCommand = [this](bool on) { rightCommand.push_back(on); };
        // The label starts as the default shortcut. The recorder shows it when idle and goes back
        // to it when recording ends without a shortcut being taken.
        model->setShortcutLabel(HotKey::label(HotKey::defaultKeyCode, HotKey::defaultModifiers));
    }
    SettingsPane& make()
    {
        pane = std::make_unique<SettingsPane>(*model, &defaults, &login);
        pane->resize(700, 900);
        pane->show();
        return *pane;
    }
    QJsonValue stored(const char* key) const { return defaults.value(QString::fromLatin1(key)); }
};

} // namespace

TEST(ShortcutRecorder, KeyTable)
{
    // Each press while recording: whether recording goes on and which shortcut was tried.
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool stillRecording;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> tried;
    };
    // Plain or Shift-only presses and modifier keys alone keep recording going. A key with Ctrl,
    // Alt or Super is tried and ends recording. Escape, with or without Ctrl, ends recording and
    // tries nothing.
    const std::vector<Case> cases{
        {"plain letter", Qt::Key_K, Qt::NoModifier, true, std::nullopt},
        {"shift letter", Qt::Key_K, Qt::ShiftModifier, true, std::nullopt},
        {"control alone", Qt::Key_Control, Qt::ControlModifier, true, std::nullopt},
        {"alt and shift alone", Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier, true, std::nullopt},
        {"super alone", Qt::Key_Super_L, Qt::MetaModifier, true, std::nullopt},
        {"ctrl+shift+K", Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, false,
         std::pair{0x28u, HotKey::controlMask | HotKey::shiftMask}},
        {"alt+F5", Qt::Key_F5, Qt::AltModifier, false, std::pair{96u, HotKey::optionMask}},
        {"super+space", Qt::Key_Space, Qt::MetaModifier, false, std::pair{0x31u, HotKey::commandMask}},
        {"escape", Qt::Key_Escape, Qt::NoModifier, false, std::nullopt},
        {"ctrl+escape still ends", Qt::Key_Escape, Qt::ControlModifier, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps the shortcuts vector empty, so the size check sees
        // only this press.
        Pane fixture;
        SettingsPane& pane = fixture.make();
        pane.recorder()->click();
        ASSERT_TRUE(pane.recorder()->recording());
        EXPECT_EQ(pane.recorder()->text(), QString::fromUtf8(ShortcutRecorder::recordingTitle));
        QTest::keyClick(pane.recorder(), Qt::Key(c.key), c.modifiers);
        EXPECT_EQ(pane.recorder()->recording(), c.stillRecording);
        if (c.tried) {
            ASSERT_EQ(fixture.shortcuts.size(), 1u);
            EXPECT_EQ(fixture.shortcuts[0], *c.tried);
            // The model keeps the shortcut in the standard defaults.
            EXPECT_EQ(UserDefaults::standard().doubleValue(Settings::hotKeyCodeKey), c.tried->first);
            EXPECT_EQ(UserDefaults::standard().doubleValue(Settings::hotKeyModifiersKey), c.tried->second);
            EXPECT_EQ(pane.recorder()->text(), HotKey::label(c.tried->first, c.tried->second));
        } else {
            EXPECT_TRUE(fixture.shortcuts.empty());
        }
        // A recording that ends without trying anything puts the recorder back to the current
        // label.
        if (!c.stillRecording && !c.tried) {
            EXPECT_EQ(pane.recorder()->text(), QStringLiteral("Ctrl+Alt+D"));
        }
    }
}

TEST(ShortcutRecorder, TakesOverTheApplicationsShortcutsUntilItStops)
{
    Pane fixture;
    SettingsPane& pane = fixture.make();
    int quits = 0;
    auto* quit = new QAction(&pane);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    pane.addAction(quit);
    QApplication::setActiveWindow(&pane); // application shortcuts need an active window

    // While recording, Ctrl+Q is tried as the hot key, and the application-wide quit action does
    // not fire.
    pane.recorder()->click();
    QTest::keyClick(pane.recorder(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 0);
    ASSERT_EQ(fixture.shortcuts.size(), 1u);
    EXPECT_EQ(fixture.shortcuts[0], std::pair(std::uint32_t(0x0C), HotKey::controlMask));
    EXPECT_FALSE(pane.recorder()->recording());

    // Idle again: the application's shortcut works.
    QTest::keyClick(pane.recorder(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);

    // Leaving the screen ends recording, and keys reach the window again.
    pane.recorder()->click();
    // Hiding the pane ends recording. After it is shown again, Ctrl+Q reaches the quit action and
    // no second shortcut is tried.
    pane.hide();
    EXPECT_FALSE(pane.recorder()->recording());
    pane.show();
    QApplication::setActiveWindow(&pane);
    QTest::keyClick(pane.recorder(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(fixture.shortcuts.size(), 1u);
}

TEST(ShortcutRecorder, ARefusedShortcutShowsTheConflictAndKeepsTheStoredOne)
{
    Pane fixture;
    fixture.acceptShortcut = false;
    // Any code stored by an earlier test is removed first, so the check below shows that the
    // refusal wrote nothing.
    UserDefaults::standard().remove(Settings::hotKeyCodeKey);
    SettingsPane& pane = fixture.make();
    EXPECT_TRUE(pane.conflictWarning()->isHidden());
    pane.recorder()->click();
    QTest::keyClick(pane.recorder(), Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(pane.recorder()->recording());
    // The controller's refusal shows the conflict warning and leaves the standard defaults without
    // a value.
    EXPECT_FALSE(pane.conflictWarning()->isHidden());
    EXPECT_FALSE(UserDefaults::standard().hasUserValue(Settings::hotKeyCodeKey));
    EXPECT_EQ(pane.recorder()->text(), QStringLiteral("Ctrl+Alt+D"));
}

TEST(SettingsPane, EachControlWritesItsKeyAtOnce)
{
    Pane fixture;
    SettingsPane& pane = fixture.make();
    struct Case {
        const char* key;
        std::function<void()> change;
        QJsonValue stored;
    };
    // Each case moves one control away from its default. For example, the stepper goes from 0.6 to
    // 0.7, and the silence picker's first item, titled Never, stores 0.
    const std::vector<Case> cases{
        {Settings::tapModeKey, [&] { pane.tapModePicker()->segment(1)->click(); }, "onRelease"},
        {Settings::holdModeKey, [&] { pane.holdModePicker()->segment(0)->click(); }, "live"},
        {Settings::pressEnterDelayKey, [&] { pane.delayStepper()->stepUp(); }, 0.7},
        {Settings::silenceStopKey, [&] { emit pane.silencePicker()->activated(0); }, 0.0},
        {Settings::numbersAsDigitsKey, [&] { pane.numbersAsDigitsSwitch()->click(); }, false},
        {Settings::lowercaseStartsKey, [&] { pane.lowercaseStartsSwitch()->click(); }, true},
        {Settings::aiCleanupKey, [&] { pane.aiCleanupSwitch()->click(); }, false},
        {Settings::showPillKey, [&] { pane.showPillSwitch()->click(); }, false},
        {Settings::saveRecordingsKey, [&] { pane.saveRecordingsSwitch()->click(); }, false},
        {Settings::rightOptionKey, [&] { pane.rightOptionSwitch()->click(); }, false},
        {Settings::rightCommandKey, [&] { pane.rightCommandSwitch()->click(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(fixture.defaults.hasUserValue(c.key));
        c.change();
        EXPECT_TRUE(fixture.defaults.hasUserValue(c.key));
        const QJsonValue value = fixture.stored(c.key);
        // Doubles are compared with a tolerance because stepping by tenths can leave a value such
        // as 0.7 slightly inexact.
        if (c.stored.isDouble())
            EXPECT_NEAR(value.toDouble(), c.stored.toDouble(), 1e-9);
        else
            EXPECT_EQ(value, c.stored);
    }
    // The right-modifier switches also pass their new state to the model hooks, once each.
    EXPECT_EQ(fixture.rightOption, std::vector<bool>{false});
    EXPECT_EQ(fixture.rightCommand, std::vector<bool>{false});
    // Nothing but the eleven keys was written.
    EXPECT_EQ(fixture.defaults.userValues().size(), qsizetype(cases.size()));
}

TEST(SettingsPane, ShowsStoredValuesAndNoChoiceForOthers)
{
    Pane fixture;
    // 45 s is not one of the picker's choices, and "sometimes" is no known tap mode, so both show
    // no selection. The hold mode keeps its registered default.
    fixture.defaults.set("silenceStop", 45.0);
    fixture.defaults.set("tapMode", "sometimes");
    fixture.defaults.set("pressEnterDelay", 2.0);
    SettingsPane& pane = fixture.make();
    EXPECT_EQ(pane.silencePicker()->currentIndex(), -1);
    EXPECT_EQ(pane.tapModePicker()->value(), QString());
    EXPECT_EQ(pane.holdModePicker()->value(), QStringLiteral("onRelease"));
    EXPECT_EQ(pane.delayStepper()->text(), QStringLiteral("2.0 s"));
    // 2.0 s is the stepper's top, so stepping up leaves 2.0 stored. Thirty tenths down from 2.0
    // would pass zero, but the value stops at 0.3 s.
    pane.delayStepper()->stepUp();
    EXPECT_EQ(fixture.stored("pressEnterDelay").toDouble(), 2.0);
    for (int i = 0; i < 30; ++i)
        pane.delayStepper()->stepDown();
    EXPECT_EQ(pane.delayStepper()->text(), QStringLiteral("0.3 s"));
    EXPECT_NEAR(fixture.stored("pressEnterDelay").toDouble(), 0.3, 1e-9);

    QStringList titles;
    for (int i = 0; i < pane.silencePicker()->count(); ++i)
        titles << pane.silencePicker()->itemText(i);
    EXPECT_EQ(titles, (QStringList{"Never", "After 10 s", "After 20 s", "After 30 s", "After 60 s", "After 120 s"}));
    emit pane.silencePicker()->activated(0);
    EXPECT_EQ(fixture.stored("silenceStop").toDouble(), 0.0);

    // A fixture with nothing stored shows the registered defaults: 30 s, 0.6 s and live.
    Pane fresh;
    SettingsPane& defaults = fresh.make();
    EXPECT_EQ(defaults.silencePicker()->currentText(), QStringLiteral("After 30 s"));
    EXPECT_EQ(defaults.delayStepper()->text(), QStringLiteral("0.6 s"));
    EXPECT_EQ(defaults.tapModePicker()->value(), QStringLiteral("live"));
}

TEST(SettingsPane, RightModifierWarningsFollowTheSwitchAndTheListener)
{
    Pane fixture;
    SettingsPane& pane = fixture.make();
    // The Right Alt switch starts on, so a listener reported inactive shows its warning. An active
    // Right Ctrl listener keeps its own warning hidden.
    fixture.model->setRightOptionActive(false);
    fixture.model->setRightCommandActive(true);
    EXPECT_FALSE(pane.rightOptionWarning()->isHidden());
    EXPECT_TRUE(pane.rightCommandWarning()->isHidden());
    EXPECT_EQ(pane.rightOptionWarning()->text(),
              QStringLiteral("Couldn't listen for Right Alt: it needs an X11 session with the XInput 2 extension; Ctrl+Alt+D still works."));

    pane.rightOptionSwitch()->click(); // off: the warning goes at once
    EXPECT_TRUE(pane.rightOptionWarning()->isHidden());
    fixture.model->setRightCommandActive(false);
    EXPECT_FALSE(pane.rightCommandWarning()->isHidden());
    EXPECT_EQ(pane.rightCommandWarning()->text(),
              QStringLiteral("Couldn't listen for Right Ctrl: it needs an X11 session with the XInput 2 extension."));
    // With the listener active, turning the switch back on shows no warning. The hook saw off,
    // then on.
    fixture.model->setRightOptionActive(true);
    pane.rightOptionSwitch()->click();
    EXPECT_TRUE(pane.rightOptionWarning()->isHidden());
    EXPECT_EQ(fixture.rightOption, (std::vector<bool>{false, true}));

    // The text names the default shortcut whatever the shortcut is now.
    fixture.model->setShortcutLabel("Ctrl+Shift+K");
    fixture.model->setRightOptionActive(false);
    EXPECT_TRUE(pane.rightOptionWarning()->text().contains("Ctrl+Alt+D"));
}

TEST(SettingsPane, ARefusedLoginChangeResetsTheSwitchOnceAndKeepsItsText)
{
    Pane fixture;
    // The login item starts disabled, so the pane's switch starts off.
    fixture.login.setState(false);
    SettingsPane& pane = fixture.make();
    EXPECT_FALSE(pane.openAtLoginSwitch()->isChecked());
    EXPECT_TRUE(pane.loginErrorLabel()->isHidden());

    fixture.login.setRefusal(QStringLiteral("The folder /x could not be created."));
    // The refused change is attempted once. The switch goes back to off without asking the login
    // item again, and the label puts a prefix before the refusal message.
    pane.openAtLoginSwitch()->click();
    EXPECT_EQ(fixture.login.changes(), 1); // putting the switch back asks nothing more
    EXPECT_FALSE(pane.openAtLoginSwitch()->isChecked());
    EXPECT_FALSE(pane.loginErrorLabel()->isHidden());
    EXPECT_EQ(pane.loginErrorLabel()->text(), QStringLiteral("Couldn't change this: The folder /x could not be created."));

    fixture.login.setRefusal(std::nullopt);
    // With the refusal cleared, the same click enables the login item, turns the switch on and
    // hides the error.
    pane.openAtLoginSwitch()->click();
    EXPECT_EQ(fixture.login.changes(), 2);
    EXPECT_TRUE(fixture.login.isEnabled());
    EXPECT_TRUE(pane.openAtLoginSwitch()->isChecked());
    EXPECT_TRUE(pane.loginErrorLabel()->isHidden());

    // Built again, the pane reads the real state.
    Pane again;
    again.login.setState(true);
    EXPECT_TRUE(again.make().openAtLoginSwitch()->isChecked());
}
