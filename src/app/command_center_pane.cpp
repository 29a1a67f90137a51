/*
 * Maps each Command Center pane to its title and back. A title is the pane's only identity, so
 * paneFromTitle() finds a pane by comparing the text with title() for each entry of allPanes.
 */
#include "app/command_center_pane.h"

namespace korvel::CommandCenterView {

QString title(Pane pane)
{
    switch (pane) {
    case Pane::status: return QStringLiteral("Status");
    case Pane::stats: return QStringLiteral("Stats");
    case Pane::settings: return QStringLiteral("Settings");
    case Pane::history: return QStringLiteral("History");
    case Pane::vocabulary: return QStringLiteral("Vocabulary");
    case Pane::commands: return QStringLiteral("Voice Commands");
    }
    // Reached only for a value outside the six enumerators; the empty title then matches no pane.
    return {};
}

std::optional<Pane> paneFromTitle(const QString& text)
{
    for (Pane pane : allPanes)
        if (title(pane) == text)
            return pane;
    return std::nullopt;
}

} // namespace korvel::CommandCenterView
