/*
 * A labelled row: a title with an optional detail under it on the left, and on the right either a
 * short text value or a control. setValue and setContent share the right side: a control hides the
 * value, and setValue shows the value only while no control is set.
 */
#include "command_center/kit/form_row.h"

#include "command_center/kit/center_fonts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

FormRow::FormRow(const QString& title, QWidget* parent) : QWidget(parent)
{
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(14, 9, 14, 9);
    layout_->setSpacing(16);

    labels_ = new QWidget(this);
    auto* column = new QVBoxLayout(labels_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    title_ = new QLabel(title, labels_);
    title_->setFont(CenterFonts::body());
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    detail_ = new QLabel(labels_);
    detail_->setFont(CenterFonts::caption());
    // The role property makes the style sheet use the secondary colour.
    detail_->setProperty("role", "secondary");
    detail_->setWordWrap(true);
    detail_->setTextFormat(Qt::PlainText);
    // Stays hidden until setDetail gives it non-empty text, so a row with a title only has no
    // blank gap under it.
    detail_->hide();
    column->addWidget(title_);
    column->addWidget(detail_);

    value_ = new QLabel(this);
    value_->setFont(CenterFonts::body());
    value_->setProperty("role", "secondary");
    value_->setWordWrap(true);
    value_->setTextFormat(Qt::PlainText);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_->hide();

    // Labels carry the longer texts (a second line); values are short.
    layout_->addWidget(labels_, 3);
    layout_->addWidget(value_, 2);
}

void FormRow::setTitle(const QString& title) { title_->setText(title); }

void FormRow::setTitleFont(const QFont& font) { title_->setFont(font); }

void FormRow::setDetail(const QString& detail)
{
    detail_->setText(detail);
    // Empty text hides the detail again.
    detail_->setVisible(!detail.isEmpty());
}

void FormRow::setValue(const QString& value)
{
    value_->setText(value);
    value_->setVisible(content_ == nullptr);
}

void FormRow::setContent(QWidget* content)
{
    // Setting the same control again does nothing; without this check it would be scheduled for
    // deletion and then added back.
    if (content_ == content)
        return;
    if (content_) {
        // Later, not now: the old control may be the button whose click led here.
        content_->hide();
        // Hidden and detached at once, so it leaves the row immediately even though the deletion
        // waits.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    // Passing null only removes the old control. The value stays hidden until the next setValue.
    content_ = content;
    value_->hide();
    if (content_) {
        content_->setParent(this);
        layout_->addWidget(content_, 0, Qt::AlignRight | Qt::AlignVCenter);
        content_->show();
    }
}

// Changes only the labels' and the value's stretch; a control added by setContent keeps stretch 0.
void FormRow::setStretch(int label, int value)
{
    layout_->setStretchFactor(labels_, label);
    layout_->setStretchFactor(value_, value);
}

QString FormRow::title() const { return title_->text(); }

// A hidden detail reads as empty, the same rule setDetail uses to hide it.
QString FormRow::detail() const { return detail_->isHidden() ? QString() : detail_->text(); }

QString FormRow::value() const { return value_->text(); }

} // namespace korvel
