/*
 * Fills a form pane with one section holding a single secondary-styled line; addRow reparents the
 * unparented label into the section's card.
 */
#include "command_center/placeholder_pane.h"

#include "command_center/kit/center_fonts.h"
#include "command_center/kit/form_section.h"

#include <QLabel>

namespace korvel {

PlaceholderPane::PlaceholderPane(const QString& title, QWidget* parent) : FormPane(title, parent)
{
    auto* line = new QLabel(QStringLiteral("Nothing to show here yet."));
    line->setFont(CenterFonts::body());
    line->setProperty("role", "secondary");
    line->setContentsMargins(14, 11, 14, 11);
    addSection()->addRow(line);
}

} // namespace korvel
