#pragma once

#include "app/command_center_pane.h"

#include <functional>

class QWidget;

namespace korvel {

class AppModel;

// Builds a fresh view of a pane. Adding a pane's content is one case here.
namespace PaneFactory {

// `openHistory` is what the Status pane's "Open History" runs.
QWidget* make(CommandCenterView::Pane pane, AppModel& model, const std::function<void()>& openHistory);

} // namespace PaneFactory
} // namespace korvel
