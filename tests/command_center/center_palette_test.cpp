#include "command_center/center_footer.h"
#include "command_center/command_center_window.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/status_dot.h"
#include "command_center/kit/switch_button.h"
#include "tests/command_center/center_fixture.h"

#include <gtest/gtest.h>

using namespace korvel;
using korvel::testing::makeModel;
using CommandCenterView::Pane;
using Appearance = CommandCenterWindow::Appearance;

namespace {

// The colour inside a switch's track, clear of its knob and of its rim.
QRgb trackColour(SwitchButton& button)
{
    const QImage image = button.grab().toImage();
    const int x = button.isChecked() ? 6 : image.width() - 7;
    return image.pixel(x, image.height() / 2) & 0xFFFFFF;
}

// Deletes, before the models go, the panes a window let go of at an appearance change: a pane
// reads its model as it goes.
struct DropsLetGoPanes {
    ~DropsLetGoPanes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

QRgb expectedTrack(const SwitchButton& button, bool dark)
{
    const CenterPalette palette = CenterPalette::forAppearance(dark);
    return (button.isChecked() ? palette.accent : palette.separator).rgb() & 0xFFFFFF;
}

} // namespace

TEST(CenterPalette, TwoWindowsInDifferentAppearancesPaintWithTheirOwnAtOnce)
{
    auto lightModel = makeModel();
    auto darkModel = makeModel();
    lightModel->setPane(Pane::settings);
    darkModel->setPane(Pane::settings);
    const DropsLetGoPanes dropsPanes;
    CommandCenterWindow light(*lightModel);
    light.setAppearance(Appearance::Light);
    CommandCenterWindow dark(*darkModel);
    dark.setAppearance(Appearance::Dark);
    // Both footers colour their dot again after the dark window was set up, the light one first.
    lightModel->setMicAuthorized(true);
    darkModel->setMicAuthorized(true);

    for (const auto& [window, isDark] : std::vector<std::pair<CommandCenterWindow*, bool>>{{&light, false}, {&dark, true}}) {
        SCOPED_TRACE(isDark ? "dark" : "light");
        const CenterPalette expected = CenterPalette::forAppearance(isDark);
        EXPECT_EQ(window->centerPalette().background, expected.background);
        int checked = 0;
        for (SwitchButton* button : window->paneWidget()->findChildren<SwitchButton*>()) {
            if (!button->isEnabled())
                continue; // a dimmed track shows the background through it
            EXPECT_EQ(trackColour(*button), expectedTrack(*button, isDark));
            ++checked;
        }
        EXPECT_GE(checked, 2);
        // Accessibility is still missing, so the dot is orange: this window's orange.
        EXPECT_EQ(window->findChild<CenterFooter*>()->dot()->color(), expected.orange);
    }
}

TEST(CenterPalette, AWidgetOnItsOwnPaintsLightAndTakesOnTheWindowItIsMovedInto)
{
    auto* button = new SwitchButton;
    button->resize(button->sizeHint());
    EXPECT_EQ(CenterPalette::of(button).dark, false);
    EXPECT_EQ(trackColour(*button), expectedTrack(*button, false));

    auto model = makeModel();
    const DropsLetGoPanes dropsPanes;
    CommandCenterWindow window(*model);
    window.setAppearance(Appearance::Dark);
    button->setParent(&window); // the window deletes it
    EXPECT_EQ(trackColour(*button), expectedTrack(*button, true));
    button->setChecked(true);
    EXPECT_EQ(trackColour(*button), expectedTrack(*button, true));

    // A widget the window does not build again follows its appearance all the same.
    window.setAppearance(Appearance::Light);
    EXPECT_EQ(trackColour(*button), expectedTrack(*button, false));
    EXPECT_EQ(window.findChild<CenterFooter*>()->dot()->color(), CenterPalette::forAppearance(false).orange);
    window.setAppearance(Appearance::Dark);
    EXPECT_EQ(window.findChild<CenterFooter*>()->dot()->color(), CenterPalette::forAppearance(true).orange);

    button->setParent(nullptr);
    EXPECT_EQ(trackColour(*button), expectedTrack(*button, false));
    delete button;
}
