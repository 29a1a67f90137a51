/*
 * Builds a titled card of rows. The constructor stacks a header label above a frame, and the
 * frame's own vertical layout holds the rows. addRow appends to that inner layout and puts a
 * one-pixel separator before every row but the first. The count in rows_ tells addRow whether a
 * separator is needed.
 */
#include "command_center/kit/form_section.h"

#include "command_center/kit/center_fonts.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    header_ = new QLabel(header, this);
    header_->setFont(CenterFonts::calloutMedium());
    header_->setProperty("role", "secondary");
    header_->setContentsMargins(4, 0, 0, 0);
    header_->setVisible(!header.isEmpty());
    layout->addWidget(header_);

    card_ = new QFrame(this);
    card_->setObjectName("card");
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(0, 2, 0, 2);
    cardLayout_->setSpacing(0);
    layout->addWidget(card_);
}

void FormSection::addRow(QWidget* row)
{
    // After three addRow calls the card holds five widgets: row, line, row, line, row.
    if (rows_ > 0) {
        auto* line = new QFrame(card_);
        line->setObjectName("rowSeparator");
        line->setFixedHeight(1);
        line->setContentsMargins(14, 0, 0, 0);
        cardLayout_->addWidget(line);
    }
    // The row is reparented into the card, so the section owns it whatever parent it had before.
    row->setParent(card_);
    cardLayout_->addWidget(row);
    ++rows_;
}

QString FormSection::header() const { return header_->text(); }

} // namespace korvel
