/*
 * Drives the command center's footer and window from a model built by makeModel. The footer is
 * checked for its status text and dot colour under each mix of accessibility, microphone and model
 * state. The window is checked for its sidebar, pane choice and background colours. Tests either
 * write the model and read the window, or act on the sidebar or a pane and read the model back.
 * Replaced pane widgets are put away through deferred deletion, so tests flush those deletions
 * before they inspect the new pane. Colour checks grab the window into an image and compare pixels
 * with the alpha byte masked off.
 */
#include "command_center/center_footer.h"
#include "command_center/command_center_window.h"
#include "command_center/commands_pane.h"
#include "command_center/kit/center_palette.h"
#include "command_center/kit/status_dot.h"
#include "command_center/status_pane.h"
#include "tests/command_center/center_fixture.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

using namespace korvel;
using korvel::testing::makeModel;
using CommandCenterView::Pane;
using State = AppModel::ModelState;

namespace {

// Looks the sidebar up by object name. findChild returns null when no child has that name, which
// is why the first window test asserts on it before using it.
QListWidget* sidebarOf(CommandCenterWindow& window) { return window.findChild<QListWidget*>("sidebarList"); }

// No event loop runs in these tests, so objects handed to deleteLater would linger; this delivers
// every pending DeferredDelete now, and the tests call it after each pane switch.
void dropDeletedPanes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

} // namespace

// The rows show the footer's precedence: accessibility is checked first, then the microphone, then
// the model, and only when all three are good does it read "Ready".
TEST(CenterFooter, StateTable)
{
    auto model = makeModel();
    CenterFooter footer(*model);
    struct Case {
        bool ax;
        bool mic;
        State state;
        const char* text;
    };
    // Worked precedence: {false, true, ready} still reads "Needs Accessibility", and {true, true,
    // failed("no weights")} reads "Loading model", so a failed model is not reported separately.
    const QList<Case> cases{
        {true, true, State::ready(), "Ready"},
        {false, true, State::ready(), "Needs Accessibility"},
        {false, false, State::loading(), "Needs Accessibility"},
        {false, false, State::failed("x"), "Needs Accessibility"},
        {true, false, State::ready(), "Needs Microphone"},
        {true, false, State::failed("x"), "Needs Microphone"},
        {true, true, State::loading(), "Loading model"},
        {true, true, State::failed("no weights"), "Loading model"},
    };
    const CenterPalette& palette = CenterPalette::of(&footer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        model->setAxTrusted(c.ax);
        model->setMicAuthorized(c.mic);
        model->setModelState(c.state);
        EXPECT_EQ(footer.statusText(), c.text);
        // Green is expected only on the "Ready" row; every other row expects orange.
        EXPECT_EQ(footer.dot()->color(), QString(c.text) == "Ready" ? palette.green : palette.orange);
    }
    // The hint embeds the label as given, and the second label checks that a later change reaches
    // the footer.
    model->setShortcutLabel("Ctrl+Alt+D");
    EXPECT_EQ(footer.hintText(), "Press Ctrl+Alt+D to dictate");
    model->setShortcutLabel("Super+F9");
    EXPECT_EQ(footer.hintText(), "Press Super+F9 to dictate");
}

TEST(CommandCenterWindow, ListsTheSixPanesAndStartsAtStatus)
{
    auto model = makeModel();
    CommandCenterWindow window(*model);
    EXPECT_EQ(window.windowTitle(), "korvel");
    EXPECT_EQ(window.size(), QSize(960, 640));
    EXPECT_EQ(window.minimumSize(), QSize(760, 520));
    QListWidget* sidebar = sidebarOf(window);
    ASSERT_NE(sidebar, nullptr);
    QStringList titles;
    for (int i = 0; i < sidebar->count(); ++i)
        titles.append(sidebar->item(i)->text());
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(titles, (QStringList{"Status", "Stats", "Settings", "History", "Vocabulary", "Voice Commands"}));
    EXPECT_EQ(sidebar->currentRow(), 0);
    EXPECT_NE(qobject_cast<StatusPane*>(window.paneWidget()), nullptr);
}

// Clearing the pane leaves no row selected, yet the window still shows and reports the status
// pane.
TEST(CommandCenterWindow, NoPaneSelectsNoRowAndShowsStatus)
{
    auto model = makeModel();
    model->setPane(Pane::commands);
    CommandCenterWindow window(*model);
    EXPECT_NE(qobject_cast<CommandsPane*>(window.paneWidget()), nullptr);
    model->setPane(std::nullopt);
    dropDeletedPanes();
    EXPECT_TRUE(sidebarOf(window)->selectedItems().isEmpty());
    EXPECT_EQ(window.shownPane(), Pane::status);
    EXPECT_NE(qobject_cast<StatusPane*>(window.paneWidget()), nullptr);
}

TEST(CommandCenterWindow, ClickingARowWritesThePaneToTheModel)
{
    auto model = makeModel();
    CommandCenterWindow window(*model);
    // Row 5 is "Voice Commands" in the order checked above, and the model is read straight after
    // the call, so the write happens without any event processing.
    sidebarOf(window)->setCurrentRow(5);
    EXPECT_EQ(model->pane(), Pane::commands);
    dropDeletedPanes();
    EXPECT_NE(qobject_cast<CommandsPane*>(window.paneWidget()), nullptr);
    sidebarOf(window)->setCurrentRow(3);
    EXPECT_EQ(model->pane(), Pane::history);
}

// Model updates that are not a pane change must keep the same pane object and its typed query.
// Here "tab" narrows the sections to 3, while a switch away and back builds a new pane with an
// empty query and all 5 sections.
TEST(CommandCenterWindow, ModelChangesKeepThePaneButASwitchStartsItAfresh)
{
    auto model = makeModel();
    model->setPane(Pane::commands);
    CommandCenterWindow window(*model);
    auto* pane = qobject_cast<CommandsPane*>(window.paneWidget());
    ASSERT_NE(pane, nullptr);
    pane->setQuery("tab");

    model->setIsRecording(true);
    model->setLevel(0.4);
    model->setLevel(0.8);
    model->setAxTrusted(true);
    model->setShortcutLabel("Ctrl+Alt+D");
    EXPECT_EQ(window.paneWidget(), pane);
    EXPECT_EQ(pane->query(), "tab");
    EXPECT_EQ(pane->shownSections().size(), 3);

    model->setPane(Pane::status);
    dropDeletedPanes();
    model->setPane(Pane::commands);
    auto* fresh = qobject_cast<CommandsPane*>(window.paneWidget());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->query(), "");
    EXPECT_EQ(fresh->shownSections().size(), 5);
}

TEST(CommandCenterWindow, OpenHistorySelectsTheHistoryRow)
{
    auto model = makeModel();
    CommandCenterWindow window(*model);
    auto* status = qobject_cast<StatusPane*>(window.paneWidget());
    ASSERT_NE(status, nullptr);
    // The old status pane is flushed before the checks, so a null cast to StatusPane shows that
    // the history pane replaced it.
    status->openHistoryButton()->click(); // replaces the pane that holds the button
    dropDeletedPanes();
    EXPECT_EQ(model->pane(), Pane::history);
    EXPECT_EQ(sidebarOf(window)->currentRow(), 3);
    EXPECT_EQ(qobject_cast<StatusPane*>(window.paneWidget()), nullptr);
}

TEST(CommandCenterWindow, PaintsTheBrandBackgroundForEachAppearance)
{
    auto model = makeModel();
    CommandCenterWindow window(*model);
    for (const auto& [appearance, sidebar, detail] :
         std::vector<std::tuple<CommandCenterWindow::Appearance, QRgb, QRgb>>{
             {CommandCenterWindow::Appearance::Light, 0xF3EEFF, 0xFBFAFF},
             {CommandCenterWindow::Appearance::Dark, 0x16132A, 0x0D0B1A}}) {
        window.setAppearance(appearance);
        dropDeletedPanes();
        const QImage image = window.grab().toImage();
        // Below the sidebar's rows and at the detail's far corner, where nothing else is drawn.
        EXPECT_EQ(image.pixel(100, 400) & 0xFFFFFF, sidebar);
        EXPECT_EQ(image.pixel(950, 635) & 0xFFFFFF, detail);
    }
}

TEST(CommandCenterWindow, FollowsTheDesktopBetweenLightAndDarkWhenSetToSystem)
{
    auto model = makeModel();
    CommandCenterWindow window(*model);
    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
    // The window has no appearance chosen yet, so a dark application palette must switch it to the
    // dark detail colour. sendPostedEvents delivers the palette change.
    QApplication::setPalette(dark);
    QCoreApplication::sendPostedEvents();
    dropDeletedPanes();
    EXPECT_EQ(window.grab().toImage().pixel(950, 635) & 0xFFFFFF, 0x0D0B1Au);

    // A chosen appearance stays whatever the desktop does.
    window.setAppearance(CommandCenterWindow::Appearance::Light);
    // Going back to the saved palette and then to dark again makes sure a real palette change
    // arrives while Light is chosen.
    QApplication::setPalette(saved);
    QApplication::setPalette(dark);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.grab().toImage().pixel(950, 635) & 0xFFFFFF, 0xFBFAFFu);
    QApplication::setPalette(saved);
    window.setAppearance(CommandCenterWindow::Appearance::System);
    // Once System is chosen again, the window follows the restored palette back to the light
    // detail colour.
    EXPECT_EQ(window.grab().toImage().pixel(950, 635) & 0xFFFFFF, 0xFBFAFFu);
}
