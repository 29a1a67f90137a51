/*
 * A frameless, always-on-top window that ignores input and draws the pill. It paints a rounded
 * body with a hairline, or a violet border in command mode, then a leading dot or "Command" badge,
 * then the composer's runs in their tone colours. Without a compositor, resizeEvent shapes the
 * window with a rounded mask; with one, the background is translucent. Long lines are cut from the
 * front, one grapheme at a time, behind an ellipsis so the newest words stay visible. setCommand
 * and setContent store state and schedule a repaint, and present shows and raises the window.
 */
#include "app/pill/pill_window.h"

#include "app/pill/pill_placement.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace korvel {

namespace {

constexpr qreal cornerRadius = 14;
constexpr qreal edgeInset = 18;
constexpr qreal dotGap = 6;
constexpr qreal textPixels = 15;
constexpr qreal badgePixels = 13;

QFont pillFont(qreal pixels, bool semibold)
{
    QFont font = QApplication::font();
    // The pixel sizes used here are whole numbers, so the int conversion loses nothing.
    font.setPixelSize(int(pixels));
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return font;
}

struct Piece {
    QString text;
    QFont font;
    QColor colour;
};

qreal widthOf(const QList<Piece>& pieces)
{
    qreal width = 0;
    for (const Piece& piece : pieces)
        width += QFontMetricsF(piece.font).horizontalAdvance(piece.text);
    return width;
}

// Cuts whole characters from the front until the line fits after a leading "…", so the newest
// words stay in view.
QList<Piece> truncatedAtHead(QList<Piece> pieces, qreal available)
{
    if (widthOf(pieces) <= available || pieces.isEmpty())
        return pieces;
    // The ellipsis takes the font and colour of the first piece before any cutting, so it matches
    // the oldest text shown.
    const Piece ellipsis{QStringLiteral("…"), pieces.first().font, pieces.first().colour};
    const qreal room = available - QFontMetricsF(ellipsis.font).horizontalAdvance(ellipsis.text);
    while (!pieces.isEmpty() && widthOf(pieces) > room) {
        QString& text = pieces.first().text;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        const qsizetype next = finder.toNextBoundary();
        // From position 0 the next boundary equals the first grapheme's length. A non-positive
        // result removes the whole text, so the loop always makes progress.
        text.remove(0, next > 0 ? next : text.size());
        if (text.isEmpty())
            pieces.removeFirst();
    }
    pieces.prepend(ellipsis);
    return pieces;
}

} // namespace

PillWindow::PillWindow(bool translucent)
    // Outside the window manager's care: a managed window sits in a frame of the manager's,
    // and the frame would take the clicks that the pill itself lets through.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput),
      translucent_(translucent)
{
    // Showing without activation leaves the keyboard focus in the application the user types into.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground, translucent);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("korvel pill"));
    // Fixed to pillSize, so the size that placement reads never changes with the content.
    setFixedSize(PillPlacement::pillSize);
}

void PillWindow::setCommand(bool command)
{
    command_ = command;
    update();
}

void PillWindow::setContent(const PillComposer::Content& content)
{
    content_ = content;
    update();
}

void PillWindow::present()
{
    show();
    raise();
}

void PillWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!translucent_) {
        // No compositor blends the corners: a shaped window keeps them round.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        // The mask follows the rounded rectangle's outline, so whatever is painted outside the
        // corners is cut away.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
}

void PillWindow::paintEvent(QPaintEvent*)
{
    const PillAppearance look = PillAppearance::of(PillAppearance::isDark(palette()));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QColor fill = look.background;
    // When translucent, 92% opacity lets the desktop show faintly through; without a compositor
    // the fill is opaque.
    fill.setAlphaF(translucent_ ? 0.92f : 1.0f);
    const qreal border = command_ ? 1.5 : 1;
    // The body is inset by half the border because a stroke is centred on its path; with a 1.5
    // border the body starts at 0.75, so the stroke stays inside the window.
    const QRectF body = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    // Without a shadow a hairline keeps the pill apart from a window of the same colour.
    QColor hairline = look.label;
    hairline.setAlphaF(0.12f);
    painter.setPen(command_ ? QPen(look.violet, border) : QPen(hairline, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(body, cornerRadius, cornerRadius);

    qreal x = edgeInset;
    const qreal middle = height() / 2.0;
    auto drawText = [&](const Piece& piece) {
        const QFontMetricsF metrics(piece.font);
        painter.setFont(piece.font);
        painter.setPen(piece.colour);
        // The baseline is set so that the midpoint between ascent and descent lands on the
        // window's vertical middle.
        painter.drawText(QPointF(x, middle + (metrics.ascent() - metrics.descent()) / 2), piece.text);
        x += metrics.horizontalAdvance(piece.text);
    };

    if (content_.showDot) {
        if (command_)
            drawText({QStringLiteral("Command"), pillFont(badgePixels, true), look.violet});
        else
            drawText({QStringLiteral("●"), pillFont(textPixels, false), look.red});
        x += dotGap;
    }

    QList<Piece> pieces;
    for (const PillComposer::Run& run : content_.runs)
        pieces.push_back({run.text, pillFont(textPixels, run.semibold), look.colour(run.tone)});
    // The room left is the width after the left inset, the dot or badge and its gap, and the right
    // inset.
    for (const Piece& piece : truncatedAtHead(pieces, width() - edgeInset - x))
        drawText(piece);
}

} // namespace korvel
