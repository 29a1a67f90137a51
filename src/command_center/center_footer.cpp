/*
 * Lays out the foot of the sidebar as a coloured dot beside a status line, with a wrapping hint
 * below. All three are filled again from the model each time it reports a change. The ready test
 * and the texts come from StatusTexts, fed with the accessibility trust, the microphone permission
 * and the model state.
 */
#include "command_center/center_footer.h"

#include "app/app_model.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/status_dot.h"
#include "command_center/status_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

CenterFooter::CenterFooter(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    dot_ = new StatusDot(this);
    status_ = new QLabel(this);
    status_->setFont(CenterFonts::calloutMedium());
    line->addWidget(dot_, 0, Qt::AlignVCenter);
    line->addWidget(status_, 1);
    layout->addLayout(line);
    hint_ = new QLabel(this);
    hint_->setFont(CenterFonts::caption());
    hint_->setProperty("role", "secondary");
    hint_->setWordWrap(true);
    layout->addWidget(hint_);
    // The signal is connected before the first refresh, so the labels are filled now and then
    // follow every later change.
    connect(&model_, &AppModel::changed, this, &CenterFooter::refreshFromModel);
    refreshFromModel();
}

void CenterFooter::refreshFromModel()
{
    const bool ready = StatusTexts::isReady(model_.axTrusted(), model_.micAuthorized(), model_.modelState());
    // The colours are looked up on each refresh, so a refresh after an appearance change picks up
    // that palette's green and orange.
    const CenterPalette& palette = CenterPalette::of(this);
    dot_->setColor(ready ? palette.green : palette.orange);
    status_->setText(StatusTexts::footerStatus(model_.axTrusted(), model_.micAuthorized(), model_.modelState()));
    hint_->setText(StatusTexts::footerHint(model_.shortcutLabel()));
}

QString CenterFooter::statusText() const { return status_->text(); }

QString CenterFooter::hintText() const { return hint_->text(); }

} // namespace korvel
