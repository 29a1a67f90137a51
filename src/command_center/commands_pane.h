#pragma once

#include "command_center/kit/form_pane.h"

class QLabel;
class QLineEdit;

namespace korvel {

// The searchable reference of the spoken commands. The search lives as long as the pane.
class CommandsPane : public FormPane {
    Q_OBJECT
public:
    explicit CommandsPane(QWidget* parent = nullptr);

    QLineEdit* searchField() const { return search_; }
    QString query() const;
    void setQuery(const QString& query);

    // What is shown now: each section's title with the phrases of its rows, then the note.
    QStringList shownSections() const;
    QStringList shownPhrases(const QString& section) const;

private:
    void showRows();

    QLineEdit* search_ = nullptr;
};

} // namespace korvel
