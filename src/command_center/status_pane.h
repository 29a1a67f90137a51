#pragma once

#include "command_center/kit/form_pane.h"

#include <functional>

class QLabel;
class QPushButton;

namespace korvel {

class AppModel;
class FormRow;
class LevelMeter;
class PermissionRow;
class SoundSettings;

// A notice while the history or the settings cannot be saved, or Korvel's files need the user's
// eye (a home folder it cannot use, history entries set aside); whether the speech model runs, which
// shortcut dictates, the two permissions with buttons that
// ask for them, the microphone with its live level, the models and how many dictations the
// history holds. Everything is read from the model whenever it changes.
class StatusPane : public FormPane {
    Q_OBJECT
public:
    // `openHistory` runs on "Open History"; a null `soundSettings` means the desktop's own.
    StatusPane(AppModel& model, std::function<void()> openHistory, SoundSettings* soundSettings = nullptr,
               QWidget* parent = nullptr);

    // Re-reads every shown value from the model.
    void refreshFromModel();

    QLabel* saveNoticeLabel() const { return saveNotice_; }
    QLabel* modelLineLabel() const { return modelLine_; }
    QLabel* shortcutLineLabel() const { return shortcutLine_; }
    QLabel* sessionWarningLabel() const { return sessionWarning_; }
    PermissionRow* microphoneRow() const { return microphone_; }
    PermissionRow* accessibilityRow() const { return accessibility_; }
    FormRow* inputDeviceRow() const { return inputDevice_; }
    FormRow* inputLevelRow() const { return inputLevel_; }
    LevelMeter* levelMeter() const { return meter_; }
    QLabel* levelPlaceholder() const { return levelPlaceholder_; }
    FormRow* micModeRow() const { return micMode_; }
    QPushButton* micModeButton() const { return micModeButton_; }
    FormRow* speechModelRow() const { return speechModel_; }
    FormRow* textModelRow() const { return textModel_; }
    FormRow* liveUpdatesRow() const { return liveUpdates_; }
    FormRow* recordingsRow() const { return recordings_; }
    QPushButton* openHistoryButton() const { return openHistoryButton_; }

private:
    AppModel& model_;
    std::function<void()> openHistory_;
    SoundSettings* soundSettings_ = nullptr;
    QLabel* saveNotice_ = nullptr;
    QLabel* modelLine_ = nullptr;
    QLabel* sessionWarning_ = nullptr;
    QLabel* shortcutLine_ = nullptr;
    PermissionRow* microphone_ = nullptr;
    PermissionRow* accessibility_ = nullptr;
    FormRow* inputDevice_ = nullptr;
    FormRow* inputLevel_ = nullptr;
    LevelMeter* meter_ = nullptr;
    QLabel* levelPlaceholder_ = nullptr;
    FormRow* micMode_ = nullptr;
    QPushButton* micModeButton_ = nullptr;
    FormRow* speechModel_ = nullptr;
    FormRow* textModel_ = nullptr;
    QLabel* textModelLine_ = nullptr;
    FormRow* liveUpdates_ = nullptr;
    FormRow* recordings_ = nullptr;
    QPushButton* openHistoryButton_ = nullptr;
};

} // namespace korvel
