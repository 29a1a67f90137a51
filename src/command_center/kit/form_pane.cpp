/*
 * A scrolling pane with a title line at the top and a column of sections below it. Everything
 * added goes into the one content widget inside the scroll area. clearSections empties the section
 * column but leaves the title and any accessory in place.
 */
#include "command_center/kit/form_pane.h"

#include "command_center/kit/center_fonts.h"
#include "command_center/kit/form_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

FormPane::FormPane(const QString& title, QWidget* parent) : QScrollArea(parent)
{
    // The content keeps the viewport's width and horizontal scrolling is off, so rows wrap instead
    // of scrolling sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAccessibleName(title);

    auto* content = new QWidget;
    // The palette's style sheet matches this object name to keep the content background
    // transparent.
    content->setObjectName("paneContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 22, 28, 24);
    layout->setSpacing(18);

    titleLine_ = new QHBoxLayout;
    titleLine_->setSpacing(12);
    title_ = new QLabel(title, content);
    title_->setFont(CenterFonts::title());
    titleLine_->addWidget(title_, 1);
    layout->addLayout(titleLine_);

    sections_ = new QVBoxLayout;
    sections_->setSpacing(18);
    layout->addLayout(sections_);
    // The stretch after the sections keeps them at the top when they are shorter than the view.
    layout->addStretch(1);
    setWidget(content);
}

QString FormPane::title() const { return title_->text(); }

FormSection* FormPane::addSection(const QString& header)
{
    auto* section = new FormSection(header, widget());
    sections_->addWidget(section);
    return section;
}

void FormPane::addWidget(QWidget* widget)
{
    widget->setParent(this->widget());
    sections_->addWidget(widget);
}

void FormPane::clearSections()
{
    // takeAt(0) runs until it returns null, which empties the layout. Each widget is deleted at
    // once; for an item with no widget, delete gets null and does nothing.
    while (QLayoutItem* item = sections_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void FormPane::setAccessory(QWidget* accessory)
{
    accessory->setParent(widget());
    titleLine_->addWidget(accessory, 0, Qt::AlignRight | Qt::AlignVCenter);
}

} // namespace korvel
