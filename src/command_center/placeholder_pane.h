#pragma once

#include "command_center/kit/form_pane.h"

namespace korvel {

// A pane whose content is not built yet: its title and one line that says so.
class PlaceholderPane : public FormPane {
    Q_OBJECT
public:
    explicit PlaceholderPane(const QString& title, QWidget* parent = nullptr);
};

} // namespace korvel
