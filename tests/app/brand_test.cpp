/*
 * Tests that Brand's dynamic colours resolve to fixed light and dark values, that the appearance
 * follows the application palette, and that logo images and icons are drawn in the requested ink
 * at each size in Brand::logoSizes. The logo checks sample pixels through two helpers that map
 * points of a 22-unit design grid onto image pixels. Each test that touches palettes or images
 * first makes sure a GUI application exists. When KORVEL_SAVE_SCREENSHOTS is set, the logo test
 * also saves image files into the folder it names.
 */
#include "app/brand.h"

#include "tests/support/gui_application.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>

namespace korvel {
namespace {

using Brand::Appearance;

TEST(Brand, ColoursResolveToTheirLightAndDarkValues)
{
    struct Case {
        const char* name;
        const Brand::DynamicColor& color;
        const char* light;
        const char* dark;
    };
    const Case cases[] = {
        {"violet", Brand::violet(), "#5b21b6", "#7c3aed"},
        {"accent", Brand::accent(), "#5b21b6", "#7c3aed"},
        {"background", Brand::background(), "#fbfaff", "#0d0b1a"},
        {"sidebar", Brand::sidebar(), "#f3eeff", "#16132a"},
    };
    // Each colour is checked under all three appearances; the dark value must also be opaque and
    // in RGB spec, so comparing name() with a hex string is meaningful.
    for (const Case& c : cases) {
        EXPECT_EQ(c.color.resolve(Appearance::light).name(), c.light) << c.name;
        EXPECT_EQ(c.color.resolve(Appearance::dark).name(), c.dark) << c.name;
        // An appearance that is neither gets the light value.
        EXPECT_EQ(c.color.resolve(Appearance::other).name(), c.light) << c.name;
        EXPECT_EQ(c.color.resolve(Appearance::dark).alpha(), 255) << c.name;
        EXPECT_EQ(c.color.resolve(Appearance::dark).spec(), QColor::Rgb) << c.name;
    }
    // dynamic takes packed 0xRRGGBB integers, so 0x010203 yields red 1, green 2, blue 3.
    EXPECT_EQ(Brand::dynamic(0x010203, 0xFFFEFD).resolve(Appearance::light), QColor(1, 2, 3));
    EXPECT_EQ(Brand::dynamic(0x010203, 0xFFFEFD).resolve(Appearance::dark), QColor(255, 254, 253));
    // Bits above the 24 are no colour.
    EXPECT_EQ(Brand::rgb(0xFF123456), QColor(0x12, 0x34, 0x56));
}

TEST(Brand, TheAppearanceFollowsThePalette)
{
    testing::ensureGuiApplication();
    // Light text on a dark window must read as dark, and the reverse as light.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    light.setColor(QPalette::WindowText, Qt::black);
    EXPECT_EQ(Brand::appearanceOf(dark), Appearance::dark);
    EXPECT_EQ(Brand::appearanceOf(light), Appearance::light);

    // As the next checks show, resolve() with no argument follows the application palette, so the
    // saved palette is put back at the end for the tests that follow.
    const QPalette saved = QGuiApplication::palette();
    QGuiApplication::setPalette(dark);
    EXPECT_EQ(Brand::background().resolve().name(), "#0d0b1a");
    QGuiApplication::setPalette(light);
    EXPECT_EQ(Brand::background().resolve().name(), "#fbfaff");
    QGuiApplication::setPalette(saved);
}

// The alpha of the logo at a point of its 22-unit design space: the strongest pixel among those the
// point touches (a thin stroke spreads over two pixels at small sizes).
int inkAt(const QImage& image, double x, double y)
{
    // For a 44-pixel image the scale is 2, so the design point (11, 7.6) lands on pixel (22, 15)
    // once the products are truncated.
    const double scale = image.width() / 22.0;
    const int px = int(x * scale), py = int(y * scale);
    int alpha = 0;
    // The 3x3 neighbourhood around the mapped pixel is scanned; valid() skips neighbours that fall
    // outside the image at its edges.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (image.valid(px + dx, py + dy))
                alpha = std::max(alpha, qAlpha(image.pixel(px + dx, py + dy)));
    return alpha;
}

// Unlike inkAt this reads the single mapped pixel, so a clear point must be fully transparent
// exactly there.
int alphaAt(const QImage& image, double x, double y)
{
    const double scale = image.width() / 22.0;
    return qAlpha(image.pixel(int(x * scale), int(y * scale)));
}

TEST(Brand, TheLogoIsDrawnWhereItMustBeAndTransparentElsewhereAtEverySize)
{
    testing::ensureGuiApplication();
    const struct {
        double x, y;
        const char* what;
    } ink[] = {
        {11, 7.6, "spark centre"},   {11, 3.5, "spark top"},     {14.2, 7.6, "spark right"},
        {7.8, 7.6, "spark left"},    {11, 12, "spark bottom"},   {5.5, 11, "arc start"},
        {16.5, 11, "arc end"},       {11, 16.5, "arc bottom"},   {7.1, 14.9, "arc lower left"},
        {11, 18.2, "stem"},          {8.6, 19.6, "base left"},   {13.4, 19.6, "base right"},
    }, clear[] = {
        {1, 1, "top left corner"},   {21, 1, "top right corner"}, {1, 21, "bottom left corner"},
        {20.5, 20.5, "bottom right corner"}, {5.83, 9.12, "no upper arc on the left"},
        {16.17, 9.12, "no upper arc on the right"}, {8.8, 12, "inside the holder"},
        {13.2, 12, "inside the holder, right"}, {4, 19.6, "beside the base"}, {11, 21.5, "below the base"},
        {8.2, 4, "beside the spark"},
    };
    // At every size the image must be square, carry over 150 alpha near each ink point and exactly
    // zero at each clear point.
    for (int size : Brand::logoSizes) {
        SCOPED_TRACE(size);
        const QImage logo = Brand::logoImage(size, QColor(0x12, 0x34, 0x56));
        ASSERT_EQ(logo.size(), QSize(size, size));
        EXPECT_TRUE(logo.hasAlphaChannel());
        for (const auto& p : ink)
            EXPECT_GT(inkAt(logo, p.x, p.y), 150) << p.what;
        for (const auto& p : clear)
            EXPECT_EQ(alphaAt(logo, p.x, p.y), 0) << p.what;
        // The spark's fully covered pixels carry exactly the ink.
        const QColor centre = QColor::fromRgba(logo.pixel(int(11 * size / 22.0), int(7.6 * size / 22.0)));
        EXPECT_EQ(centre, QColor(0x12, 0x34, 0x56));
    }
    if (qEnvironmentVariableIsSet("KORVEL_SAVE_SCREENSHOTS")) {
        // Logos are laid out left to right, each advancing x by its size plus 8 pixels.
        QImage sheet(8 * 72, 80, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        int x = 4;
        for (int size : Brand::logoSizes) {
            painter.drawImage(x, 4, Brand::logoImage(size, Brand::violet().resolve(Appearance::light)));
            x += size + 8;
        }
        // A logo made with no colour given is drawn in a second row, below the coloured ones.
        painter.drawImage(4, 4 + 16 + 40, Brand::logoImage(16));
        painter.end();
        sheet.save(qEnvironmentVariable("KORVEL_SAVE_SCREENSHOTS") + "/logo-sheet.png");
        Brand::logoImage(220).save(qEnvironmentVariable("KORVEL_SAVE_SCREENSHOTS") + "/logo-220.png");
    }
}

TEST(Brand, TheIconsCarryEverySizeInTheirInk)
{
    testing::ensureGuiApplication();
    const QIcon& black = Brand::menuBarLogo();
    const QIcon violet = Brand::tintedLogo(Brand::violet().resolve(Appearance::dark));
    for (int size : Brand::logoSizes) {
        SCOPED_TRACE(size);
        // The black icon must list every size, and at each size the centre pixel of the black icon
        // must be pure black while the violet tint matches the dark violet value.
        EXPECT_TRUE(black.availableSizes().contains(QSize(size, size)));
        const QImage image = violet.pixmap(QSize(size, size)).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        const QColor centre = QColor::fromRgba(image.pixel(int(11 * size / 22.0), int(7.6 * size / 22.0)));
        EXPECT_EQ(centre.name(), "#7c3aed");
        EXPECT_EQ(QColor::fromRgba(black.pixmap(QSize(size, size)).toImage().pixel(int(11 * size / 22.0),
                                                                                 int(7.6 * size / 22.0))),
                  QColor(Qt::black));
    }
}

} // namespace
} // namespace korvel
