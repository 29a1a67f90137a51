/*
 * Builds the Settings pane as three form sections, Shortcut, Typing and General. Each control
 * loads a value from the user defaults and writes back on user action. A built-in default is used
 * when the stored value is missing or of the wrong JSON type. Writes hang on signals a user
 * causes, or are connected after the initial value is set, so filling the controls never rewrites
 * the settings. The two right-key switches also call optional model callbacks. refreshWarnings
 * runs at start and on each model change, showing a warning under a row when the model reports
 * that what its switch asks for is not active.
 */
#include "command_center/settings_pane.h"

#include "app/app_model.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/form_row.h"
#include "command_center/kit/form_section.h"
#include "command_center/kit/switch_button.h"
#include "command_center/settings_mode_picker.h"
#include "command_center/shortcut_recorder.h"
#include "engine/settings.h"
#include "platform/login_item.h"
#include "platform/user_defaults.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr double delayMinimum = 0.3;
constexpr double delayMaximum = 2.0;
constexpr double delayStep = 0.1;

// Setting keys are Latin-1 C strings; this turns them into the QString the defaults store takes.
QString key(const char* name) { return QString::fromLatin1(name); }

// Warning labels start hidden and are shown by refreshWarnings or setOpenAtLogin; plain text keeps
// an error message from being read as markup.
QLabel* warningLabel(const QString& text, const CenterPalette& palette)
{
    auto* label = new QLabel(text);
    label->setFont(CenterFonts::callout());
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(14, 0, 14, 10);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(palette.orange.name()));
    label->setVisible(false);
    return label;
}

// A row with room for warnings under it, so that a hidden warning leaves no gap in the card.
QWidget* rowWithWarnings(FormRow* row, std::initializer_list<QLabel*> warnings)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The row comes first and the warnings follow in the given order, with no spacing between
    // them.
    layout->addWidget(row);
    for (QLabel* warning : warnings)
        layout->addWidget(warning);
    return box;
}

FormRow* labelledRow(const QString& title, const QString& detail, QWidget* content)
{
    auto* row = new FormRow(title);
    // An empty detail hides the second line, as for the shortcut row.
    row->setDetail(detail);
    row->setContent(content);
    return row;
}

} // namespace

// A null defaults store or login item means the shared standard one. Either way the pane keeps a
// reference, so the object must outlive the pane.
SettingsPane::SettingsPane(AppModel& model, UserDefaults* defaults, LoginItem* loginItem, QWidget* parent)
    : FormPane(QStringLiteral("Settings"), parent), model_(model),
      defaults_(defaults ? *defaults : UserDefaults::standard()),
      loginItem_(loginItem ? *loginItem : LoginItem::system())
{
    // Read once here; the warning labels, spin box and combo box take these colours at
    // construction.
    const CenterPalette& palette = CenterPalette::of(this);

    // Shortcut.
    FormSection* shortcut = addSection(QStringLiteral("Shortcut"));
    // The shortcut recorder works on the model directly.
    recorder_ = new ShortcutRecorder(model_);
    shortcut->addRow(labelledRow(QStringLiteral("Dictation shortcut"), {}, recorder_));

    rightOptionWarning_ = warningLabel(
        QStringLiteral("Couldn't listen for Right Alt: it needs an X11 session with the XInput 2 extension; Ctrl+Alt+D still works."),
        palette);
    auto* rightOptionRow = new FormRow(QStringLiteral("Also use Right Alt"));
    rightOptionRow->setDetail(QStringLiteral("Tap or hold the right Alt key on its own. Using it for Alt-characters, "
                                             "Alt-arrows or Alt-click still works and won't start dictation"));
    rightOption_ = new SwitchButton;
    // A missing or non-bool stored value turns the switch on.
    rightOption_->setChecked(storedBool(Settings::rightOptionKey, true));
    rightOptionRow->setContent(rightOption_);
    shortcut->addRow(rowWithWarnings(rightOptionRow, {rightOptionWarning_}));
    // clicked, not toggled, so only a user click saves. The change is then applied through the
    // model when it provides the callback, and the warning is checked again against the new switch
    // state.
    connect(rightOption_, &SwitchButton::clicked, this, [this](bool on) {
        defaults_.set(key(Settings::rightOptionKey), on);
        if (model_.applyRightOption)
            model_.applyRightOption(on);
        refreshWarnings();
    });

    rightCommandWarning_ =
        warningLabel(QStringLiteral("Couldn't listen for Right Ctrl: it needs an X11 session with the XInput 2 extension."),
                     palette);
    // Shown whenever the model reports a shortcut conflict, whatever the state of the Right Ctrl
    // switch.
    conflictWarning_ = warningLabel(QStringLiteral("Another app already uses that shortcut. Try a different one."), palette);
    auto* rightCommandRow = new FormRow(QStringLiteral("Command mode on Right Ctrl"));
    rightCommandRow->setDetail(QStringLiteral(
        "Tap or hold the right Ctrl key on its own, then say how to change the text: “make this more formal”, "
        "“fix the typos”, “turn it into a list”. Changes the selected text, or the whole field if nothing is "
        "selected. Ctrl-shortcuts still work as usual"));
    rightCommand_ = new SwitchButton;
    rightCommand_->setChecked(storedBool(Settings::rightCommandKey, true));
    rightCommandRow->setContent(rightCommand_);
    shortcut->addRow(rowWithWarnings(rightCommandRow, {rightCommandWarning_, conflictWarning_}));
    connect(rightCommand_, &SwitchButton::clicked, this, [this](bool on) {
        defaults_.set(key(Settings::rightCommandKey), on);
        if (model_.applyRightCommand)
            model_.applyRightCommand(on);
        refreshWarnings();
    });

    const auto modePicker = [this](const char* settingKey, const QString& fallback) {
        auto* picker = new SettingsModePicker(this); // inside the pane, to take its colours
        // Falls back when the stored value is absent or not a string; a string that matches no
        // mode leaves the picker with no segment selected.
        const QJsonValue value = stored(settingKey);
        picker->setValue(value.isString() ? value.toString() : fallback);
        // settingKey is captured as a raw pointer, so the string it points to must outlive the
        // pane.
        connect(picker, &SettingsModePicker::chosen, this, [this, settingKey, picker](const QString& raw) {
            defaults_.set(key(settingKey), raw);
            // Re-applies the saved value so the picker shows exactly what was stored.
            picker->setValue(raw);
        });
        return picker;
    };
    // Tapping defaults to live and holding to onRelease.
    tapMode_ = modePicker(Settings::tapModeKey, QStringLiteral("live"));
    shortcut->addRow(labelledRow(QStringLiteral("When I tap the shortcut"), QStringLiteral("Tap again to stop"), tapMode_));
    holdMode_ = modePicker(Settings::holdModeKey, QStringLiteral("onRelease"));
    shortcut->addRow(labelledRow(QStringLiteral("When I hold the shortcut"), QStringLiteral("Release to finish"), holdMode_));

    auto* footer = new QLabel(QStringLiteral(
        "Live types words as you speak. On release shows words in the pill, then types the whole text after one "
        "full-quality pass. While the shortcut is held, typing waits until you let go, because the held keys would "
        "turn letters into shortcuts."));
    footer->setFont(CenterFonts::caption());
    footer->setProperty("role", "secondary");
    footer->setWordWrap(true);
    footer->setContentsMargins(4, 0, 4, 0);
    // The footer sits between sections, outside any card.
    addWidget(footer);

    // Typing. The kit's style sheet leaves these two controls to the platform's style, in our colours.
    FormSection* typing = addSection(QStringLiteral("Typing"));
    delay_ = new QDoubleSpinBox;
    delay_->setLocale(QLocale::c()); // the label reads "0.6 s" in every locale
    delay_->setRange(delayMinimum, delayMaximum);
    delay_->setSingleStep(delayStep);
    delay_->setDecimals(1);
    delay_->setSuffix(QStringLiteral(" s"));
    delay_->setFont(CenterFonts::body());
    delay_->setPalette(palette.qtPalette());
    const QJsonValue delay = stored(Settings::pressEnterDelayKey);
    // A non-number falls back to 0.6. The spin box clamps to 0.3–2.0 and rounds to one decimal, so
    // a stored 5 shows as 2.0 but is not rewritten until the user changes it.
    delay_->setValue(delay.isDouble() ? delay.toDouble() : 0.6);
    // Connected after the initial setValue so loading does not write; from then on every changed
    // value is written at once.
    connect(delay_, &QDoubleSpinBox::valueChanged, this,
            [this](double seconds) { defaults_.set(key(Settings::pressEnterDelayKey), seconds); });
    typing->addRow(labelledRow(QStringLiteral("Wait before “press enter” sends"),
                               QStringLiteral("Silence to wait for after the phrase before Return is pressed"), delay_));

    silence_ = new QComboBox;
    silence_->setFixedWidth(140);
    silence_->setFont(CenterFonts::body());
    silence_->setPalette(palette.qtPalette());
    for (const int seconds : silenceChoices())
        silence_->addItem(silenceChoiceTitle(seconds), seconds);
    const QJsonValue silence = stored(Settings::silenceStopKey);
    // A value that is no choice (45 s, set elsewhere) selects none.
    const double silenceSeconds = silence.isDouble() ? silence.toDouble() : 30;
    // With no stored number, the fallback 30 matches index 3, "After 30 s".
    int silenceIndex = -1;
    for (int i = 0; i < silenceChoices().size(); ++i)
        if (double(silenceChoices()[i]) == silenceSeconds)
            silenceIndex = i;
    // An index of -1 leaves the combo box with no current item.
    silence_->setCurrentIndex(silenceIndex);
    // activated fires only on a user's choice. QList::value returns 0 for an out-of-range index,
    // and the seconds are stored as a double, the type they are read back as.
    connect(silence_, &QComboBox::activated, this, [this](int index) {
        defaults_.set(key(Settings::silenceStopKey), double(silenceChoices().value(index)));
    });
    typing->addRow(labelledRow(QStringLiteral("Stop listening when it's quiet"),
                               QStringLiteral("Ends a dictation left on, so it doesn't type what the mic picks up later"),
                               silence_));

    // Each addSwitch call adds one row to Typing in this order, with its last argument as the
    // value used when nothing valid is stored.
    numbersAsDigits_ = addSwitch(typing, QStringLiteral("Write numbers as digits"),
                                 QStringLiteral("“twenty five” → 25, “three thirty” → 3:30, “fifteen percent” → 15%. "
                                                "A lone “one” (“the right one”) and ordinals (“on second thought”) "
                                                "stay words"),
                                 Settings::numbersAsDigitsKey, true);
    lowercaseStarts_ = addSwitch(typing, QStringLiteral("Don't capitalize sentence starts"),
                                 QStringLiteral("Texting style: “sounds good. see you at 5”. “I” and names stay "
                                                "capitalized"),
                                 Settings::lowercaseStartsKey, false);
    aiCleanup_ = addSwitch(typing, QStringLiteral("Clean up with AI on release"),
                           QStringLiteral("Removes fillers like “um” and keeps only your corrected wording, using a "
                                          "text model on this computer (On release mode only)"),
                           Settings::aiCleanupKey, true);
    showPill_ = addSwitch(typing, QStringLiteral("Show the word pill"),
                          QStringLiteral("Floating preview of words that are still settling"), Settings::showPillKey,
                          true);
    saveRecordings_ = addSwitch(typing, QStringLiteral("Save recordings"),
                                QStringLiteral("Keeps a WAV of each dictation for History and replay"),
                                Settings::saveRecordingsKey, true);

    // General.
    FormSection* general = addSection(QStringLiteral("General"));
    auto* loginRow = new FormRow(QStringLiteral("Open at login"));
    openAtLogin_ = new SwitchButton;
    // This switch mirrors the login item's current state, not a stored setting.
    openAtLogin_->setChecked(loginItem_.isEnabled());
    loginRow->setContent(openAtLogin_);
    // Starts empty and hidden; setOpenAtLogin fills it when a change fails.
    loginError_ = warningLabel({}, palette);
    general->addRow(rowWithWarnings(loginRow, {loginError_}));
    connect(openAtLogin_, &SwitchButton::clicked, this, &SettingsPane::setOpenAtLogin);

    // Model changes can turn the listeners on or off or raise a conflict, so the warnings are
    // recomputed each time; the direct call covers the initial state.
    connect(&model_, &AppModel::changed, this, &SettingsPane::refreshWarnings);
    refreshWarnings();
}

SwitchButton* SettingsPane::addSwitch(FormSection* section, const QString& title, const QString& detail,
                                      const char* settingKey, bool fallback)
{
    auto* control = new SwitchButton;
    control->setChecked(storedBool(settingKey, fallback));
    // Only user clicks write the setting; these switches call no model callback.
    connect(control, &SwitchButton::clicked, this, [this, settingKey](bool on) { defaults_.set(key(settingKey), on); });
    section->addRow(labelledRow(title, detail, control));
    return control;
}

// Callers check the JSON type of what comes back before using it and fall back otherwise.
QJsonValue SettingsPane::stored(const char* settingKey) const { return defaults_.value(key(settingKey)); }

bool SettingsPane::storedBool(const char* settingKey, bool fallback) const
{
    const QJsonValue value = stored(settingKey);
    // Only a real bool counts; a stored number or string yields the fallback.
    return value.isBool() ? value.toBool() : fallback;
}

void SettingsPane::setOpenAtLogin(bool on)
{
    // An empty optional means success; otherwise it carries the reason shown in the warning.
    const std::optional<QString> error = loginItem_.setEnabled(on);
    if (!error) {
        // Success clears any earlier error.
        loginError_->clear();
        loginError_->setVisible(false);
        return;
    }
    loginError_->setText(QStringLiteral("Couldn't change this: ") + *error);
    loginError_->setVisible(true);
    // Showing the real state is no new request: the switch is set without a click.
    openAtLogin_->setChecked(loginItem_.isEnabled());
}

void SettingsPane::refreshWarnings()
{
    // Each listener warning shows only while its switch is on and the model reports that listener
    // inactive.
    rightOptionWarning_->setVisible(rightOption_->isChecked() && !model_.rightOptionActive());
    rightCommandWarning_->setVisible(rightCommand_->isChecked() && !model_.rightCommandActive());
    // The conflict warning does not depend on the switch states.
    conflictWarning_->setVisible(model_.shortcutConflict());
}

const QList<int>& SettingsPane::silenceChoices()
{
    // Seconds offered for the auto-stop; 0 is shown as "Never" by silenceChoiceTitle.
    static const QList<int> choices{0, 10, 20, 30, 60, 120};
    return choices;
}

QString SettingsPane::silenceChoiceTitle(int seconds)
{
    // 0 gives "Never" and 60 gives "After 60 s".
    return seconds == 0 ? QStringLiteral("Never") : QStringLiteral("After %1 s").arg(seconds);
}

} // namespace korvel
