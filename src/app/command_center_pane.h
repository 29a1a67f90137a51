#pragma once

#include <QString>

#include <array>
#include <optional>

namespace korvel::CommandCenterView {

// The six panes of the Command Center, in sidebar order; a pane's identity is its title.
enum class Pane { status, stats, settings, history, vocabulary, commands };

inline constexpr std::array<Pane, 6> allPanes{Pane::status,  Pane::stats,      Pane::settings,
                                              Pane::history, Pane::vocabulary, Pane::commands};

// "Status", "Stats", "Settings", "History", "Vocabulary", "Voice Commands".
QString title(Pane pane);
// The pane with exactly this title; nothing for any other text.
std::optional<Pane> paneFromTitle(const QString& title);

} // namespace korvel::CommandCenterView
