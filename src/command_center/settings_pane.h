#pragma once

#include "command_center/kit/form_pane.h"

#include <QJsonValue>

class QComboBox;
class QDoubleSpinBox;
class QLabel;

namespace korvel {

class AppModel;
class LoginItem;
class SettingsModePicker;
class ShortcutRecorder;
class SwitchButton;
class UserDefaults;

// Every setting of the dictation. Each control shows its key in the user defaults and writes it
// the moment it changes; the shortcut and the right-modifier switches also act at once through
// the model. Built afresh whenever the pane is selected.
class SettingsPane : public FormPane {
    Q_OBJECT
public:
    // Null `defaults` or `loginItem` mean the standard ones.
    explicit SettingsPane(AppModel& model, UserDefaults* defaults = nullptr, LoginItem* loginItem = nullptr,
                          QWidget* parent = nullptr);

    // Turns the login item on or off; a refusal shows why and puts the switch back to the real
    // state.
    void setOpenAtLogin(bool on);

    // The silence-stop choices in picker order, in seconds (0 is "Never").
    static const QList<int>& silenceChoices();
    static QString silenceChoiceTitle(int seconds);

    ShortcutRecorder* recorder() const { return recorder_; }
    SwitchButton* rightOptionSwitch() const { return rightOption_; }
    SwitchButton* rightCommandSwitch() const { return rightCommand_; }
    QLabel* rightOptionWarning() const { return rightOptionWarning_; }
    QLabel* rightCommandWarning() const { return rightCommandWarning_; }
    QLabel* conflictWarning() const { return conflictWarning_; }
    SettingsModePicker* tapModePicker() const { return tapMode_; }
    SettingsModePicker* holdModePicker() const { return holdMode_; }
    QDoubleSpinBox* delayStepper() const { return delay_; }
    QComboBox* silencePicker() const { return silence_; }
    SwitchButton* numbersAsDigitsSwitch() const { return numbersAsDigits_; }
    SwitchButton* lowercaseStartsSwitch() const { return lowercaseStarts_; }
    SwitchButton* aiCleanupSwitch() const { return aiCleanup_; }
    SwitchButton* showPillSwitch() const { return showPill_; }
    SwitchButton* saveRecordingsSwitch() const { return saveRecordings_; }
    SwitchButton* openAtLoginSwitch() const { return openAtLogin_; }
    QLabel* loginErrorLabel() const { return loginError_; }

private:
    SwitchButton* addSwitch(class FormSection* section, const QString& title, const QString& detail,
                            const char* key, bool fallback);
    QJsonValue stored(const char* key) const;
    bool storedBool(const char* key, bool fallback) const;
    void refreshWarnings();

    AppModel& model_;
    UserDefaults& defaults_;
    LoginItem& loginItem_;
    ShortcutRecorder* recorder_ = nullptr;
    SwitchButton* rightOption_ = nullptr;
    SwitchButton* rightCommand_ = nullptr;
    QLabel* rightOptionWarning_ = nullptr;
    QLabel* rightCommandWarning_ = nullptr;
    QLabel* conflictWarning_ = nullptr;
    SettingsModePicker* tapMode_ = nullptr;
    SettingsModePicker* holdMode_ = nullptr;
    QDoubleSpinBox* delay_ = nullptr;
    QComboBox* silence_ = nullptr;
    SwitchButton* numbersAsDigits_ = nullptr;
    SwitchButton* lowercaseStarts_ = nullptr;
    SwitchButton* aiCleanup_ = nullptr;
    SwitchButton* showPill_ = nullptr;
    SwitchButton* saveRecordings_ = nullptr;
    SwitchButton* openAtLogin_ = nullptr;
    QLabel* loginError_ = nullptr;
};

} // namespace korvel
