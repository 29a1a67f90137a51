#pragma once

#include "app/command_center_pane.h"

#include <functional>

class QWidget;

namespace korvel {

class AppModel;

// Builds a fresh view of a pane. Adding a pane's content is one case here.
namespace PaneFactory {

// `openHistory` is what the Status pane's "Open History" runs. The pane is built as a child of
// `parent`, and takes its colours from the window that holds it.
QWidget* make(CommandCenterView::Pane pane, AppModel& model, const std::function<void()>& openHistory,
              QWidget* parent);

} // namespace PaneFactory
} // namespace korvel
