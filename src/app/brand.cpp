#include "app/brand.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

namespace korvel::Brand {

QColor rgb(quint32 value)
{
    return QColor::fromRgb(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}

DynamicColor dynamic(quint32 light, quint32 dark) { return {light, dark}; }

QColor DynamicColor::resolve(Appearance appearance) const
{
    return rgb(appearance == Appearance::dark ? dark : light);
}

QColor DynamicColor::resolve() const { return resolve(currentAppearance()); }

Appearance appearanceOf(const QPalette& palette)
{
    // Qt 6.4 has no colour-scheme hint; a window darker than its text is what a dark theme means.
    const int window = palette.color(QPalette::Window).lightness();
    const int text = palette.color(QPalette::WindowText).lightness();
    return window < text ? Appearance::dark : Appearance::light;
}

Appearance currentAppearance()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return Appearance::light;
    return appearanceOf(QGuiApplication::palette());
}

const DynamicColor& violet()
{
    static const DynamicColor color = dynamic(0x5B21B6, 0x7C3AED);
    return color;
}

const DynamicColor& accent() { return violet(); }

const DynamicColor& background()
{
    static const DynamicColor color = dynamic(0xFBFAFF, 0x0D0B1A);
    return color;
}

const DynamicColor& sidebar()
{
    static const DynamicColor color = dynamic(0xF3EEFF, 0x16132A);
    return color;
}

namespace {

// A quadratic curve as the cubic that traces it: control points two thirds of the way from each
// end towards the quadratic's control point.
void quadTo(QPainterPath& path, QPointF control, QPointF end)
{
    const QPointF start = path.currentPosition();
    path.cubicTo(start + (control - start) * 2.0 / 3.0, end + (control - end) * 2.0 / 3.0, end);
}

} // namespace

namespace {

// Paints the logo in the 22-unit design space, y downwards (as Qt's own).
void paintLogo(QPainter& painter, const QColor& ink)
{
    QPainterPath holder;
    holder.moveTo(5.5, 11);
    // From 180 degrees through the bottom (11, 16.5) to 0 degrees: Qt's angles grow
    // counter-clockwise on screen, so the lower half is a sweep of +180 from 180.
    holder.arcTo(QRectF(5.5, 5.5, 11, 11), 180, 180);
    holder.moveTo(11, 16.5);
    holder.lineTo(11, 19.3);
    holder.moveTo(8.2, 19.6);
    holder.lineTo(13.8, 19.6);
    // Filled outlines rather than strokes, so that an icon theme that recolours fills reaches
    // the whole picture.
    QPainterPathStroker stroker(QPen(ink, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(stroker.createStroke(holder), ink);

    QPainterPath spark;
    spark.moveTo(11, 1.2);
    quadTo(spark, {12.01, 6.06}, {15.2, 7.6});
    quadTo(spark, {12.01, 9.14}, {11, 14});
    quadTo(spark, {9.99, 9.14}, {6.8, 7.6});
    quadTo(spark, {9.99, 6.06}, {11, 1.2});
    spark.closeSubpath();
    painter.fillPath(spark, ink);
}

} // namespace

QImage logoImage(int pixels, const QColor& ink)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixels / 22.0, pixels / 22.0);
    paintLogo(painter, ink);
    painter.end();
    return image;
}

QByteArray logoSvg(const QColor& ink)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(QSize(22, 22));
    generator.setViewBox(QRectF(0, 0, 22, 22));
    generator.setTitle(QString::fromLatin1(logoName));
    QPainter painter(&generator);
    painter.setRenderHint(QPainter::Antialiasing);
    paintLogo(painter, ink);
    painter.end();
    return buffer.data();
}

QIcon tintedLogo(const QColor& ink)
{
    QIcon icon;
    for (int size : logoSizes)
        icon.addPixmap(QPixmap::fromImage(logoImage(size, ink)));
    return icon;
}

const QIcon& menuBarLogo()
{
    static const QIcon icon = tintedLogo(Qt::black);
    return icon;
}

} // namespace korvel::Brand
