/*
 * Paints each History list row from the item data roles and gives every row the same height.
 * sizeHint adds up the padding, a headline line, a mode caption line and two callout lines. paint
 * walks down the same stack, moving y by the same amounts, so the two must be changed together.
 * The current time comes from the clock it is given, read on every paint, so the relative date
 * updates whenever the row is repainted.
 */
#include "command_center/history_pane_row.h"

#include "command_center/history_pane_texts.h"
#include "command_center/kit/center_fonts.h"
#include "command_center/kit/center_palette.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace korvel {

namespace {

constexpr int padX = 10;
constexpr int padY = 3 + 4; // the row's own 3 plus room inside the selection
constexpr int lineGap = 3;
// The text area always reserves this many callout lines, and paint's loop stops at the same count,
// so raising it makes every row taller even when the text is short.
constexpr int textLines = 2;

// A heavier 10-pixel version of the caption font for the flag badge. The badge sits inside the
// headline's line height, so sizeHint does not count it.
QFont badgeFont()
{
    QFont font = CenterFonts::caption();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

HistoryRowDelegate::HistoryRowDelegate(std::function<QDateTime()> now, QObject* parent)
    : QStyledItemDelegate(parent), now_(std::move(now))
{
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The row height does not depend on the text. For example, with a headline of 16 px, a caption
    // of 14 px and a callout spacing of 15 px, the height is 14 + 16 + 3 + 14 + 3 + 30 = 80.
    const int height = padY * 2 + QFontMetrics(CenterFonts::headline()).height() + lineGap +
                       QFontMetrics(CenterFonts::caption()).height() + lineGap +
                       QFontMetrics(CenterFonts::callout()).lineSpacing() * textLines;
    // The extra 2 px make up for the 1 px that paint insets the box at the top and at the bottom.
    // The width always follows the view.
    return {option.rect.width(), height + 2};
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const CenterPalette& palette = CenterPalette::of(option.widget);
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The box is inset 4 px at the sides and 1 px at the top and bottom. Only a selected row fills
    // it with the rounded accent.
    const QRect box = option.rect.adjusted(4, 1, -4, -1);
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette.accent);
        painter->drawRoundedRect(box, 6, 6);
    }
    const QColor ink = selected ? palette.onAccent : palette.text;
    const QColor secondary = selected ? palette.onAccent : palette.secondaryText;
    // The box already took 4 px across and 1 px down, so this inset places the text padX across
    // and padY down from the row's edge (10 and 7).
    const QRect inner = box.adjusted(padX - 4, padY - 1, -(padX - 4), -(padY - 1));
    int y = inner.top();

    // First line: the application, the badge, and the date at the right.
    const QFont headline = CenterFonts::headline();
    const QFont caption = CenterFonts::caption();
    const QFontMetrics headlineMetrics(headline);
    const QFontMetrics captionMetrics(caption);
    const QString date = HistoryTexts::relativeDate(index.data(dateRole).toDateTime(), now_());
    const int dateWidth = captionMetrics.horizontalAdvance(date);
    const bool flagged = index.data(flaggedRole).toBool();
    const QFont badge = badgeFont();
    // The badge width is its text plus a 6 px gap, or zero when the entry is not flagged, so an
    // unflagged row gives that space back to the application name.
    const int badgeWidth = flagged ? QFontMetrics(badge).horizontalAdvance(QString::fromLatin1(wrongBadge)) + 6 : 0;
    // The name gets what is left after the date, the badge and an 8 px gap. For example, an inner
    // width of 300 with a 60 px date and a 40 px badge leaves 192. It is clamped at zero so a
    // narrow row elides the whole name rather than using a negative width.
    const int appRoom = std::max(0, inner.width() - dateWidth - badgeWidth - 8);
    const QString app = headlineMetrics.elidedText(index.data(appRole).toString(), Qt::ElideRight, appRoom);
    painter->setFont(headline);
    painter->setPen(ink);
    painter->drawText(QRect(inner.left(), y, appRoom, headlineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, app);
    if (flagged) {
        painter->setFont(badge);
        painter->setPen(selected ? palette.onAccent : palette.orange);
        // The badge is placed after the width of the elided name, not after appRoom, so it sits
        // right next to a short name.
        const int x = inner.left() + headlineMetrics.horizontalAdvance(app) + 6;
        painter->drawText(QRect(x, y, badgeWidth, headlineMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          QString::fromLatin1(wrongBadge));
    }
    painter->setFont(caption);
    painter->setPen(secondary);
    // inner.right() is one less than left plus width, so the extra pixel lets the right-aligned
    // date end exactly at the edge.
    painter->drawText(QRect(inner.right() - dateWidth, y, dateWidth + 1, headlineMetrics.height()),
                      Qt::AlignRight | Qt::AlignVCenter, date);
    y += headlineMetrics.height() + lineGap;

    // The mode.
    painter->drawText(QRect(inner.left(), y, inner.width(), captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(modeRole).toString());
    y += captionMetrics.height() + lineGap;

    // Up to two lines of the text, the second cut with an ellipsis.
    const QFont callout = CenterFonts::callout();
    const QFontMetrics calloutMetrics(callout);
    painter->setFont(callout);
    painter->setPen(ink);
    QString text = index.data(textRole).toString();
    // Line breaks become spaces so the layout fills both lines with the text instead of ending a
    // line early at a break.
    text.replace(QChar(u'\n'), QChar(u' '));
    QTextLayout layout(text, callout);
    layout.beginLayout();
    for (int line = 0; line < textLines; ++line) {
        QTextLine textLine = layout.createLine();
        if (!textLine.isValid())
            break;
        textLine.setLineWidth(inner.width());
        const QString piece = text.mid(textLine.textStart(), textLine.textLength());
        // Only the last allowed line, and only when text is left after it, is replaced by all the
        // remaining text elided to the width, so the ellipsis marks where the text was cut. Text
        // that fits in two lines is drawn as laid out.
        const bool last = line == textLines - 1 && textLine.textStart() + textLine.textLength() < text.size();
        const QString shown =
            last ? calloutMetrics.elidedText(text.mid(textLine.textStart()), Qt::ElideRight, inner.width()) : piece;
        // Trimming removes the space left at a wrap point. The baseline is the line top plus the
        // ascent.
        painter->drawText(QPoint(inner.left(), y + calloutMetrics.ascent()), shown.trimmed());
        y += calloutMetrics.lineSpacing();
    }
    layout.endLayout();
    // Undoes the font, pen, brush and antialiasing changes, so the view's painter is left as it
    // was received.
    painter->restore();
}

} // namespace korvel
