/*
 * Creates a new widget for a Command Center pane and wires it to the parts of the app model it
 * reads. Panes that need data get the model or its history; the rest take only the parent.
 */
#include "command_center/pane_factory.h"

#include "app/app_model.h"
#include "command_center/commands_pane.h"
#include "command_center/history_pane.h"
#include "command_center/placeholder_pane.h"
#include "command_center/settings_pane.h"
#include "command_center/stats_pane.h"
#include "command_center/status_pane.h"
#include "command_center/vocabulary_pane.h"

namespace korvel::PaneFactory {

QWidget* make(CommandCenterView::Pane pane, AppModel& model, const std::function<void()>& openHistory,
              QWidget* parent)
{
    using CommandCenterView::Pane;
    switch (pane) {
    // The status pane gets the open-history callback; its third argument is left null.
    case Pane::status: return new StatusPane(model, openHistory, nullptr, parent);
    case Pane::commands: return new CommandsPane(parent);
    case Pane::stats: return new StatsPane(model.history(), {}, parent);
    // Null defaults and login item make the settings pane fall back to UserDefaults::standard()
    // and LoginItem::system().
    case Pane::settings: return new SettingsPane(model, nullptr, nullptr, parent);
    case Pane::vocabulary: return new VocabularyPane(parent);
    case Pane::history: {
        HistoryPaneServices services;
        // The history pane runs its work through the model's main executor.
        services.executor = model.mainExecutor();
        return new HistoryPane(model.history(), services, parent);
    }
    }
    // Every listed case returns, so only a value not handled above gets the placeholder, titled by
    // CommandCenterView::title.
    return new PlaceholderPane(CommandCenterView::title(pane), parent);
}

} // namespace korvel::PaneFactory
