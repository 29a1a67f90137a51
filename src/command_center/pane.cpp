/*
 * Maps the pane enum to display titles and back. fromTitle walks all() in sidebar order and
 * compares each title exactly.
 */
#include "command_center/pane.h"

namespace korvel::Panes {

const QList<Pane>& all()
{
    // Built on the first call and shared by every later caller.
    static const QList<Pane> panes{Pane::Status,  Pane::Stats,      Pane::Settings,
                                   Pane::History, Pane::Vocabulary, Pane::Commands};
    return panes;
}

QString title(Pane pane)
{
    switch (pane) {
    case Pane::Status: return QStringLiteral("Status");
    case Pane::Stats: return QStringLiteral("Stats");
    case Pane::Settings: return QStringLiteral("Settings");
    case Pane::History: return QStringLiteral("History");
    case Pane::Vocabulary: return QStringLiteral("Vocabulary");
    case Pane::Commands: return QStringLiteral("Voice Commands");
    }
    // Reached only for a value outside the enum.
    return {};
}

std::optional<Pane> fromTitle(const QString& text)
{
    for (Pane pane : all()) {
        // The match is case-sensitive and whole-string, so "Commands" finds nothing, because that
        // pane's title is "Voice Commands".
        if (title(pane) == text)
            return pane;
    }
    return std::nullopt;
}

} // namespace korvel::Panes
