/*
 * Builds a card of three stacked plain-text labels (a large demi-bold figure, what it counts, and
 * a secondary caption), and each getter reads its text back from the matching label.
 */
#include "command_center/stats_tile.h"

#include "command_center/kit/center_fonts.h"

#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

StatTile::StatTile(const QString& value, const QString& label, const QString& detail, QWidget* parent)
    : QFrame(parent)
{
    // The object name lets a style sheet select this frame as a card.
    setObjectName("card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(4);

    QFont figure = CenterFonts::title();
    figure.setPixelSize(28);
    figure.setWeight(QFont::DemiBold);
    value_ = new QLabel(value, this);
    value_->setFont(figure);
    label_ = new QLabel(label, this);
    label_->setFont(CenterFonts::calloutMedium());
    detail_ = new QLabel(detail, this);
    detail_->setFont(CenterFonts::caption());
    detail_->setProperty("role", "secondary");
    // Plain text keeps markup in a value from being rendered, and the small minimum width lets the
    // layout make a label narrower than its text.
    for (QLabel* text : {value_, label_, detail_}) {
        text->setTextFormat(Qt::PlainText);
        text->setMinimumWidth(10);
        layout->addWidget(text);
    }
    detail_->setToolTip(detail); // one line; the whole text when it is cut
}

QString StatTile::value() const { return value_->text(); }
QString StatTile::label() const { return label_->text(); }
QString StatTile::detail() const { return detail_->text(); }

} // namespace korvel
