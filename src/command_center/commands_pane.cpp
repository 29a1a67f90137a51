/*
 * Shows the voice command reference in a form pane, with a search field as its accessory. Each
 * change of the search text clears every section and builds them again from
 * CommandsReference::filtered: one section per group and one row per phrase, then a closing note
 * in a section of its own. The two query methods read back what the form now holds, matching
 * sections by their header.
 */
#include "command_center/commands_pane.h"

#include "command_center/commands_reference.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/form_row.h"
#include "command_center/kit/form_section.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace korvel {

namespace {
// This is the property name under which each row keeps its bare phrase, without the quotes in its
// title, for shownPhrases to read.
const char* sayProperty = "say";
} // namespace

CommandsPane::CommandsPane(QWidget* parent) : FormPane(QStringLiteral("Voice Commands"), parent)
{
    search_ = new QLineEdit;
    search_->setPlaceholderText(QStringLiteral("Search commands"));
    search_->setClearButtonEnabled(true);
    search_->setFont(CenterFonts::body());
    search_->setFixedWidth(240);
    setAccessory(search_);
    connect(search_, &QLineEdit::textChanged, this, &CommandsPane::showRows);
    // The first fill is called by hand, because the empty start text never emits textChanged.
    showRows();
}

QString CommandsPane::query() const { return search_->text(); }

void CommandsPane::setQuery(const QString& query) { search_->setText(query); }

void CommandsPane::showRows()
{
    clearSections();
    for (const CommandsReference::Group& group : CommandsReference::filtered(search_->text())) {
        FormSection* section = addSection(group.name);
        for (const CommandsReference::Item& item : group.items) {
            auto* row = new FormRow(QStringLiteral("“") + item.say + QStringLiteral("”"));
            row->setTitleFont(CenterFonts::bodyMedium());
            row->setValue(item.does);
            row->setStretch(2, 3);
            row->setProperty(sayProperty, item.say);
            section->addRow(row);
        }
    }
    auto* note = new QLabel(CommandsReference::closingNote());
    note->setObjectName("closingNote");
    note->setFont(CenterFonts::callout());
    note->setProperty("role", "secondary");
    note->setWordWrap(true);
    note->setTextFormat(Qt::PlainText);
    note->setContentsMargins(14, 11, 14, 11);
    // The note is added even when the search matches no command.
    addSection()->addRow(note);
}

QStringList CommandsPane::shownSections() const
{
    QStringList titles;
    for (FormSection* section : widget()->findChildren<FormSection*>(Qt::FindDirectChildrenOnly))
        titles.append(section->header());
    return titles;
}

QStringList CommandsPane::shownPhrases(const QString& sectionTitle) const
{
    QStringList phrases;
    for (FormSection* section : widget()->findChildren<FormSection*>(Qt::FindDirectChildrenOnly)) {
        if (section->header() != sectionTitle)
            continue;
        // The note is a QLabel, not a FormRow, so it never adds a phrase here.
        for (FormRow* row : section->findChildren<FormRow*>())
            phrases.append(row->property(sayProperty).toString());
    }
    return phrases;
}

} // namespace korvel
