/*
 * Lays out the Status pane once in the constructor as stacked sections: an intro with notices,
 * then permissions, audio and models. It keeps a pointer to each widget whose content can change.
 * refreshFromModel then rewrites every one of those widgets from AppModel. It runs at the end of
 * construction and again on each AppModel::changed and HistoryStore::entriesChanged signal, so
 * what is shown is never cached apart from the widgets' own text. Button clicks call back into the
 * model, the sound settings or the openHistory callback.
 */
#include "command_center/status_pane.h"

#include "app/app_model.h"
#include "app/history_store.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/form_row.h"
#include "command_center/kit/form_section.h"
#include "command_center/kit/level_meter.h"
#include "command_center/permission_row.h"
#include "command_center/status_texts.h"
#include "platform/sound_settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvel {

namespace {

// A plain-text body label tagged role=secondary, a property a style sheet can match to dim it.
QLabel* secondaryLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(CenterFonts::body());
    label->setProperty("role", "secondary");
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Wraps the action so an empty std::function is never called. The button is the connection's
// context, so the lambda lives as long as the button. The button is created without a parent.
QPushButton* button(const QString& text, std::function<void()> action)
{
    auto* result = new QPushButton(text);
    QObject::connect(result, &QPushButton::clicked, result, [action = std::move(action)] {
        if (action)
            action();
    });
    return result;
}

} // namespace

// After the initializer list soundSettings_ is never null, which the available() check and the
// Change… lambda below rely on.
StatusPane::StatusPane(AppModel& model, std::function<void()> openHistory, SoundSettings* soundSettings,
                       QWidget* parent)
    : FormPane(QStringLiteral("Status"), parent), model_(model), openHistory_(std::move(openHistory)),
      soundSettings_(soundSettings ? soundSettings : &SoundSettings::system())
{
    // The model line and the shortcut hint.
    auto* intro = new QWidget;
    auto* introLayout = new QVBoxLayout(intro);
    introLayout->setContentsMargins(14, 13, 14, 13);
    introLayout->setSpacing(6);
    // First, where it cannot be missed: what the user says may not be kept.
    saveNotice_ = new QLabel(intro);
    saveNotice_->setFont(CenterFonts::callout());
    saveNotice_->setWordWrap(true);
    saveNotice_->setTextFormat(Qt::PlainText);
    // The colour is read from the palette once, here, so the style sheet keeps this orange even if
    // the palette changes later.
    saveNotice_->setStyleSheet(QStringLiteral("color: %1;").arg(CenterPalette::of(this).orange.name()));
    saveNotice_->setContentsMargins(0, 0, 0, 6);
    // Hidden until refreshFromModel finds a notice to show.
    saveNotice_->setVisible(false);
    introLayout->addWidget(saveNotice_);
    modelLine_ = new QLabel(intro);
    modelLine_->setFont(CenterFonts::headline());
    modelLine_->setWordWrap(true);
    modelLine_->setTextFormat(Qt::PlainText);
    shortcutLine_ = secondaryLabel({}, intro);
    shortcutLine_->setWordWrap(true);
    sessionWarning_ = new QLabel(intro);
    sessionWarning_->setWordWrap(true);
    sessionWarning_->setTextFormat(Qt::PlainText);
    sessionWarning_->setStyleSheet(QStringLiteral("color: %1;").arg(CenterPalette::of(this).orange.name()));
    introLayout->addWidget(modelLine_);
    introLayout->addWidget(shortcutLine_);
    introLayout->addWidget(sessionWarning_);
    addSection()->addRow(intro);

    FormSection* permissions = addSection(QStringLiteral("Permissions"));
    // Inside the pane from the start: a row colours its state as it is built.
    microphone_ = new PermissionRow(QStringLiteral("Microphone"), QStringLiteral("Hears you while dictation is on"),
                                    [this] { model_.grantMicrophone(); }, {}, this);
    // Only Accessibility gets a second callback, which restarts the app; the microphone row passes
    // an empty one.
    accessibility_ = new PermissionRow(
        QStringLiteral("Accessibility"), QStringLiteral("Lets korvel type into the app you are using"),
        [this] { model_.grantAccessibility(); }, [this] { model_.restart(); }, this);
    permissions->addRow(microphone_);
    permissions->addRow(accessibility_);

    FormSection* audio = addSection(QStringLiteral("Audio"));
    inputDevice_ = new FormRow(QStringLiteral("Microphone in use"));
    audio->addRow(inputDevice_);
    inputLevel_ = new FormRow(QStringLiteral("Input level"));
    // The meter and its placeholder share one row, and refreshFromModel shows exactly one of them
    // depending on whether the model is recording.
    auto* level = new QWidget;
    auto* levelLayout = new QHBoxLayout(level);
    levelLayout->setContentsMargins(0, 0, 0, 0);
    meter_ = new LevelMeter(level);
    levelPlaceholder_ = secondaryLabel(QStringLiteral("Shows while dictating"), level);
    levelLayout->addWidget(meter_);
    levelLayout->addWidget(levelPlaceholder_);
    inputLevel_->setContent(level);
    audio->addRow(inputLevel_);
    // Starts without a title; refreshFromModel sets it to "Mic Mode: " plus the model's current
    // mode.
    micMode_ = new FormRow(QString());
    micMode_->setDetail(QStringLiteral("Set by the sound server (PulseAudio or PipeWire) and applied before audio "
                                       "reaches the model"));
    micModeButton_ = button(QStringLiteral("Change…"), [this] { soundSettings_->open(); });
    // Availability is checked only here, so the button's enabled state does not follow later
    // changes.
    if (!soundSettings_->available()) {
        micModeButton_->setEnabled(false);
        micModeButton_->setToolTip(QStringLiteral("No sound settings application is installed (pavucontrol, for one)"));
    }
    micMode_->setContent(micModeButton_);
    audio->addRow(micMode_);

    FormSection* models = addSection(QStringLiteral("Model"));
    speechModel_ = new FormRow(QStringLiteral("Speech model"));
    speechModel_->setValue(QStringLiteral("Parakeet TDT v2 · CPU"));
    models->addRow(speechModel_);
    textModel_ = new FormRow(QStringLiteral("Text model"));
    textModel_->setDetail(QStringLiteral("Qwen3-4B-Instruct-2507 · CPU · for cleanup and “rewrite that …”"));
    // Starts empty; refreshFromModel fills it from the text model's state.
    textModel_->setValue({});
    models->addRow(textModel_);
    liveUpdates_ = new FormRow(QStringLiteral("Live updates"));
    models->addRow(liveUpdates_);
    recordings_ = new FormRow(QStringLiteral("Recordings"));
    // openHistory_ is tested again here because the lambda handed to button() is itself never
    // empty, so button()'s own check does not cover the callback.
    openHistoryButton_ = button(QStringLiteral("Open History"), [this] {
        if (openHistory_)
            openHistory_();
    });
    recordings_->setContent(openHistoryButton_);
    models->addRow(recordings_);

    connect(&model_, &AppModel::changed, this, &StatusPane::refreshFromModel);
    // The count follows the history too, which a rebuild fills some time after the launch.
    connect(&model_.history(), &HistoryStore::entriesChanged, this, &StatusPane::refreshFromModel);
    // Fills every widget once, so the pane is correct before any signal arrives.
    refreshFromModel();
}

void StatusPane::refreshFromModel()
{
    // The model's file notices come first, and a save problem is put ahead of them. All lines are
    // joined by newlines into the one label, which is hidden when the joined text is empty.
    QStringList notices = model_.fileNotices();
    if (const QString saving = StatusTexts::saveNotice(model_.historySaveProblem(), model_.settingsSaveProblem());
        !saving.isEmpty())
        notices.prepend(saving);
    const QString notice = notices.join(QLatin1Char('\n'));
    saveNotice_->setText(notice);
    saveNotice_->setVisible(!notice.isEmpty());
    modelLine_->setText(StatusTexts::modelLine(model_.modelState()));
    shortcutLine_->setText(StatusTexts::shortcutHint(model_.shortcutLabel()));
    sessionWarning_->setText(model_.sessionWarning());
    sessionWarning_->setVisible(!model_.sessionWarning().isEmpty());
    microphone_->setOk(model_.micAuthorized());
    accessibility_->setOk(model_.axTrusted());
    inputDevice_->setValue(model_.inputDevice());
    // Only the recording flag decides between meter and placeholder; the level is still passed to
    // the meter while it is hidden.
    const bool recording = model_.isRecording();
    meter_->setVisible(recording);
    levelPlaceholder_->setVisible(!recording);
    meter_->setLevel(model_.level());
    micMode_->setTitle(QStringLiteral("Mic Mode: ") + model_.micMode());
    textModel_->setValue(StatusTexts::textModelLine(model_.llmState(), model_.lastCleanupMs()));
    liveUpdates_->setValue(StatusTexts::liveUpdates(model_.averagePassMs()));
    // This counts the whole history, which is why the pane also listens to entriesChanged.
    recordings_->setDetail(StatusTexts::dictationCount(model_.history().entries().size()));
}

} // namespace korvel
