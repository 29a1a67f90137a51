/*
 * Chooses and draws the tray icon for each dictation state. icon returns the logo for the idle and
 * recording states: a named engine when idle, and the logo tinted red or violet while recording.
 * For the other states it takes the first theme icon that exists, and otherwise falls back to
 * pictures drawn here in an ink that suits the panel. drawn paints those pictures at any pixel
 * size by scaling a 22-unit design. installSymbolicIcon writes a grey logo SVG into the user's
 * hicolor folder so that trays which look icons up by name can find it.
 */
#include "app/tray/tray_icons.h"

#include "app/brand.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

namespace korvel::TrayIcons {

namespace {

const QColor systemRed(0xff, 0x3b, 0x30);

// Drawn in a 22-unit square like the logo, so every state has the same weight in the panel.
void drawHourglass(QPainter& p, const QColor& ink)
{
    p.setPen(QPen(ink, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(6, 2.5), QPointF(16, 2.5));
    p.drawLine(QPointF(6, 19.5), QPointF(16, 19.5));
    // The two mirrored curves come closest at x 10 and 12, which leaves a two-unit neck at the
    // middle of the glass.
    QPainterPath glass;
    glass.moveTo(7, 2.5);
    glass.cubicTo(7, 8, 10, 9, 10, 11);
    glass.cubicTo(10, 13, 7, 14, 7, 19.5);
    glass.moveTo(15, 2.5);
    glass.cubicTo(15, 8, 12, 9, 12, 11);
    glass.cubicTo(12, 13, 15, 14, 15, 19.5);
    p.drawPath(glass);
    QPainterPath sand;
    sand.moveTo(8.2, 19);
    sand.lineTo(11, 15.2);
    sand.lineTo(13.8, 19);
    sand.closeSubpath();
    // The pen is cleared before the fill so that the stroke does not outline and thicken the sand.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(sand);
}

void drawEllipsisCircle(QPainter& p, const QColor& ink)
{
    p.setPen(QPen(ink, 1.7));
    p.setBrush(Qt::NoBrush);
    // A radius of 8.5 about the centre at 11, plus half of the 1.7 pen, reaches from 1.65 to
    // 20.35, which stays inside the 22-unit square.
    p.drawEllipse(QPointF(11, 11), 8.5, 8.5);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Draws three dots four units apart, with the middle one at the circle's centre.
    for (qreal x : {7.0, 11.0, 15.0})
        p.drawEllipse(QPointF(x, 11), 1.4, 1.4);
}

void drawWarning(QPainter& p, const QColor& ink)
{
    QPainterPath triangle;
    triangle.moveTo(11, 2.5);
    triangle.lineTo(20, 18.5);
    triangle.lineTo(2, 18.5);
    triangle.closeSubpath();
    p.setPen(QPen(ink, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(triangle);
    // The exclamation bar uses a slightly heavier stroke than the outline.
    p.setPen(QPen(ink, 1.9, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11, 8), QPointF(11, 12.5));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QPointF(11, 15.6), 1.1, 1.1);
}

// The logo in an ink chosen here, carrying the symbolic icon's name so that a tray that reads
// names shows the theme's icon in the panel's colour instead.
class NamedLogoEngine final : public QIconEngine {
public:
    explicit NamedLogoEngine(QColor ink) : ink_(std::move(ink)) {}
    // Renders the logo as a square of the smaller side and draws it stretched into rect when rect
    // is not square.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        painter->drawImage(rect, Brand::logoImage(std::min(rect.width(), rect.height()), ink_));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        return QPixmap::fromImage(Brand::logoImage(std::min(size.width(), size.height()), ink_));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> sizes;
        for (int size : Brand::logoSizes)
            sizes.push_back(QSize(size, size));
        return sizes;
    }
    // The name a tray can use to look up the theme's symbolic icon instead of painting this one.
    QString iconName() override { return QString::fromLatin1(symbolicName); }
    QString key() const override { return QStringLiteral("KorvelNamedLogo"); }
    // The clone keeps the ink, so a copy paints the same colour.
    QIconEngine* clone() const override { return new NamedLogoEngine(ink_); }

private:
    QColor ink_;
};

// Adds one pixmap for each logo size, so the drawn icon offers the same sizes as the logo.
QIcon drawnIcon(StatusItem::Icon state, const QColor& ink)
{
    QIcon icon;
    for (int size : Brand::logoSizes)
        icon.addPixmap(QPixmap::fromImage(drawn(state, size, ink)));
    return icon;
}

} // namespace

QStringList themeNames(StatusItem::Icon state)
{
    switch (state) {
    // Each state lists a symbolic name first and a plain one second; icon uses the first of them
    // that the theme has.
    case StatusItem::Icon::loading: return {QStringLiteral("content-loading-symbolic"), QStringLiteral("process-working")};
    case StatusItem::Icon::transcribing: return {QStringLiteral("view-more-horizontal-symbolic"), QStringLiteral("view-more")};
    case StatusItem::Icon::failed: return {QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")};
    default: return {};
    }
}

QImage drawn(StatusItem::Icon state, int pixels, const QColor& ink)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Scales the 22-unit design to the image, so at 44 pixels each unit is 2 pixels.
    p.scale(pixels / 22.0, pixels / 22.0);
    switch (state) {
    case StatusItem::Icon::loading: drawHourglass(p, ink); break;
    case StatusItem::Icon::transcribing: drawEllipsisCircle(p, ink); break;
    case StatusItem::Icon::failed: drawWarning(p, ink); break;
    // The logo states draw nothing here, which leaves a transparent image.
    default: break;
    }
    return image;
}

QIcon icon(StatusItem::Icon state, bool darkPanel)
{
    // Linux panels do not tint pictures for their background, so the ink is chosen here.
    const QColor ink = darkPanel ? QColor(0xf2, 0xf2, 0xf2) : QColor(Qt::black);
    switch (state) {
    // QIcon takes ownership of the new engine.
    case StatusItem::Icon::idle: return QIcon(new NamedLogoEngine(ink));
    case StatusItem::Icon::recording: return Brand::tintedLogo(systemRed);
    case StatusItem::Icon::recordingCommand: return Brand::tintedLogo(Brand::violet().resolve());
    default: break;
    }
    for (const QString& name : themeNames(state)) {
        if (QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    }
    return drawnIcon(state, ink);
}

QString symbolicIconPath()
{
    // An unset or relative XDG_DATA_HOME falls back to .local/share under the home folder, as the
    // XDG base directory rules require.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!QDir::isAbsolutePath(dataHome))
        dataHome = Paths::home() + "/.local/share";
    return QDir::cleanPath(dataHome) + "/icons/hicolor/scalable/apps/" + symbolicName + ".svg";
}

QString installSymbolicIcon()
{
    const QString path = symbolicIconPath();
    // Symbolic icons are drawn in grey by convention; the panel replaces it with its own colour.
    const QByteArray svg = Brand::logoSvg(QColor(0xbe, 0xbe, 0xbe));
    QFile existing(path);
    // An identical file already in place means there is nothing to write, and an empty string
    // reports success.
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == svg)
        return {};
    // Creates the missing hicolor folders; on failure it returns a message naming the folder.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return "can't create " + QFileInfo(path).path();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves any existing icon intact.
    QSaveFile file(path);
    // A short write, a failed flush or a failed commit returns QSaveFile's error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(svg) != svg.size() || !file.flush() || !file.commit())
        return file.errorString();
    return {};
}

} // namespace korvel::TrayIcons
