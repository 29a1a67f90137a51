// Which screen the pill goes to, and where on it.
#include "app/pill/pill_placement.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using PillPlacement::Screen;

TEST(PillPlacement, screenOfTheFocusedWindowElseThePointerElseThePrimary)
{
    // Two side-by-side screens; the right one is the primary.
    const QList<Screen> two{{"left", {0, 0, 1280, 800}, {0, 0, 1280, 770}},
                            {"right", {1280, 0, 1920, 1080}, {1280, 30, 1920, 1050}}};
    const QList<Screen> one{two.first()};
    struct Case {
        const char* name;
        QList<Screen> screens;
        std::optional<QRect> focused;
        QPoint pointer;
        std::optional<qsizetype> screen;
    };
    const Case cases[] = {
        {"one screen", one, QRect(100, 100, 400, 300), {5, 5}, 0},
        {"focused on the second", two, QRect(1500, 200, 600, 400), {5, 5}, 1},
        {"straddling: the larger share", two, QRect(1000, 100, 600, 400), {5, 5}, 1},
        {"straddling evenly: the earlier screen", two, QRect(1080, 100, 400, 400), {2000, 5}, 0},
        {"no focused window: the pointer's", two, std::nullopt, {2000, 500}, 1},
        {"focused window off every screen: the pointer's", two, QRect(5000, 5000, 10, 10), {2000, 500}, 1},
        {"pointer off every screen: the primary", two, std::nullopt, {-50, -50}, 1},
        {"no screens", {}, QRect(0, 0, 10, 10), {0, 0}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PillPlacement::activeScreen(c.screens, c.focused, c.pointer, c.screens.size() > 1 ? 1 : 0), c.screen) << c.name;
}

TEST(PillPlacement, centredEightyAboveTheBottomOfTheUsableArea)
{
    EXPECT_EQ(PillPlacement::origin({0, 0, 1280, 770}), QPoint(320, 770 - 80 - 56));
    // A second screen with a top panel: its own coordinates, its own usable area.
    EXPECT_EQ(PillPlacement::origin({1280, 30, 1920, 1050}), QPoint(1280 + 640, 30 + 1050 - 80 - 56));
}

} // namespace
} // namespace korvel
