#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// The six panes of the Command Center, in sidebar order. A pane is known by its title.
enum class Pane { Status, Stats, Settings, History, Vocabulary, Commands };

namespace Panes {

// Every pane in sidebar order.
const QList<Pane>& all();
// "Status", "Stats", "Settings", "History", "Vocabulary", "Voice Commands".
QString title(Pane pane);
// The pane with exactly this title, or none.
std::optional<Pane> fromTitle(const QString& title);

} // namespace Panes
} // namespace korvel
