#include "command_center/command_center_window.h"

namespace korvel {

struct CommandCenterWindow::State {
    AppModel* model = nullptr;
    Appearance appearance = Appearance::System;
};

CommandCenterWindow::CommandCenterWindow(AppModel& model, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>())
{
    state_->model = &model;
    setWindowTitle(QString::fromLatin1(windowTitleText));
    resize(960, 640);
    setMinimumSize(760, 520);
}

CommandCenterWindow::~CommandCenterWindow() = default;

void CommandCenterWindow::setAppearance(Appearance appearance) { state_->appearance = appearance; }

CommandCenterWindow::Appearance CommandCenterWindow::appearance() const { return state_->appearance; }

Pane CommandCenterWindow::shownPane() const { return Pane::Status; }

} // namespace korvel
