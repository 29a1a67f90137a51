/*
 * Lays out a 14-pixel symbol and a text label side by side, both in the colour given at
 * construction.
 */
#include "command_center/kit/symbol_label.h"

#include "command_center/kit/center_fonts.h"

#include <QHBoxLayout>
#include <QLabel>

namespace korvel {

SymbolLabel::SymbolLabel(Symbol symbol, const QString& text, const QColor& color, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* icon = new QLabel(this);
    // The same colour goes to both icon modes, so the symbol does not change on selection.
    icon->setPixmap(Symbols::icon(symbol, color, color, 14).pixmap(14, 14));
    text_ = new QLabel(text, this);
    text_->setFont(CenterFonts::bodyMedium());
    text_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    layout->addWidget(icon);
    layout->addWidget(text_);
    // The accessible name is set once from the constructor's text.
    setAccessibleName(text);
}

QString SymbolLabel::text() const { return text_->text(); }

} // namespace korvel
