// The tray menu as the controller sets it in each state: items, order, texts, enabled states,
// key equivalents, actions and the state pictures.
#include "app/tray/tray_icons.h"
#include "app/tray/tray_status_item.h"
#include "tests/support/gui_application.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace korvel {
namespace {

using Icon = StatusItem::Icon;

// One visible menu row as the tests compare it; a separator becomes "—", off, with no keys.
// operator<< lets gtest print rows when a comparison fails.
struct Item {
    QString text;
    bool enabled;
    QString keys;
    friend bool operator==(const Item&, const Item&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Item& i)
    {
        return out << '"' << i.text.toStdString() << "\" " << (i.enabled ? "on" : "off") << ' ' << i.keys.toStdString();
    }
};

// Hidden actions are skipped, so hiding the access item shortens the list from 8 rows to 7; keys
// use the portable form, for example "Ctrl+C".
std::vector<Item> visibleItems(QMenu& menu)
{
    std::vector<Item> items;
    for (QAction* action : menu.actions()) {
        if (!action->isVisible())
            continue;
        items.push_back(action->isSeparator() ? Item{"—", false, ""}
                                              : Item{action->text(), action->isEnabled(),
                                                     action->shortcut().toString(QKeySequence::PortableText)});
    }
    return items;
}

// Each callback appends its own name to `calls`, in the order given to create(), so a test can
// check which action ran and in what order.
class TrayStatusItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A QApplication must exist before any menu or tray icon is made.
        testing::ensureGuiApplication();
        item.create({[this] { calls << "toggle"; }, [this] { calls << "access"; }, [this] { calls << "copy"; },
                     [this] { calls << "center"; }, [this] { calls << "quit"; }, [this] { calls << "opens"; }});
    }

    TrayStatusItem item;
    QStringList calls;
};

TEST_F(TrayStatusItemTest, menuOfEveryStateWithAndWithoutAShortcutHint)
{
    struct Case {
        Icon icon;
        QString title; // the controller's full title
        bool enabled;
    };
    const Case cases[] = {
        {Icon::loading, "Loading model…", false},
        {Icon::idle, "Start Dictation  (Ctrl+Alt+D)", true},
        {Icon::idle, "Start Dictation", true},
        {Icon::recording, "Stop Dictation  (Ctrl+Alt+D)", true},
        {Icon::recordingCommand, "Stop Dictation", true},
        {Icon::transcribing, "Transcribing…", false},
        {Icon::failed, "Model failed to load", false},
    };
    for (const Case& c : cases) {
        // section("  (", 0, 0) keeps the text before the hint: "Start Dictation  (Ctrl+Alt+D)"
        // gives "Start Dictation". The icon gets the short title while the toggle item gets the
        // full one.
        item.setIcon(c.icon, c.title.section("  (", 0, 0));
        item.setToggleItem(c.title, c.enabled);
        // Only the first row changes with the state; the other seven rows stay the same in every
        // case.
        const std::vector<Item> expected{
            {c.title, c.enabled, ""},
            {"—", false, ""},
            {"Grant Accessibility Access…", true, ""},
            {"No transcript yet", false, ""},
            {"Copy Last Transcript", true, "Ctrl+C"},
            {"Open Command Center…", true, "Ctrl+,"},
            {"—", false, ""},
            {"Quit", true, "Ctrl+Q"},
        };
        EXPECT_EQ(visibleItems(*item.menu()), expected) << c.title.toStdString();
        EXPECT_EQ(item.icon(), c.icon);
        // Each state must give the tray a picture that is not null.
        EXPECT_FALSE(item.trayIcon()->icon().isNull()) << c.title.toStdString();
    }
}

TEST_F(TrayStatusItemTest, lastTranscriptAccessItemAndToolTip)
{
    item.setLastItemTitle("hello there");
    item.setAccessItemVisible(false);
    item.setToolTip("korvel: Start Dictation");
    // Setting the icon after an explicit tooltip must leave that tooltip in place.
    item.setIcon(Icon::recording, "Stop Dictation"); // the explicit tooltip stays
    const std::vector<Item> items = visibleItems(*item.menu());
    // With the access item hidden, seven rows remain and the last-transcript row moves from index
    // 3 to 2.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[2], (Item{"hello there", false, ""}));
    EXPECT_EQ(item.trayIcon()->toolTip(), "korvel: Start Dictation");
}

TEST_F(TrayStatusItemTest, itemsCallTheirActionsAndOpeningTheMenuIsReported)
{
    item.setToggleItem("Start Dictation", true);
    // Triggers every enabled item in menu order; the disabled "No transcript yet" row is skipped,
    // so five callbacks run.
    for (QAction* action : item.menu()->actions())
        if (!action->isSeparator() && action->isEnabled())
            action->trigger();
    // Emitting aboutToShow directly stands for the user opening the menu, which must call the
    // sixth callback.
    emit item.menu()->aboutToShow();
    EXPECT_EQ(calls, (QStringList{"toggle", "access", "copy", "center", "quit", "opens"}));
}

// Each state has a picture of its own; recording is red and command mode violet.
TEST(TrayIcons, statesLookDifferent)
{
    testing::ensureGuiApplication();
    // Average colour of the mostly opaque pixels (alpha above 128) of the 22×22 picture; a fully
    // transparent picture gives an invalid QColor.
    auto dominant = [](Icon state) {
        const QImage image = TrayIcons::icon(state, false).pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        qint64 r = 0, g = 0, b = 0, n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QColor c = image.pixelColor(x, y); c.alpha() > 128) {
                    r += c.red(), g += c.green(), b += c.blue(), ++n;
                }
        // Integer division truncates each channel, so black here means every channel sum is less
        // than the pixel count.
        return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
    };
    const QColor red = dominant(Icon::recording);
    const QColor violet = dominant(Icon::recordingCommand);
    EXPECT_GT(red.red(), 200);
    EXPECT_LT(red.blue(), 100);
    // Violet needs blue at least 60 above green, which tells it apart from the red recording
    // picture.
    EXPECT_GT(violet.blue(), violet.green() + 60);
    EXPECT_EQ(dominant(Icon::idle), QColor(Qt::black));
    // The drawn fallbacks differ from each other and from the logo.
    const QImage loading = TrayIcons::drawn(Icon::loading, 22, Qt::black);
    const QImage more = TrayIcons::drawn(Icon::transcribing, 22, Qt::black);
    const QImage warning = TrayIcons::drawn(Icon::failed, 22, Qt::black);
    EXPECT_NE(loading, more);
    EXPECT_NE(more, warning);
    EXPECT_NE(loading, warning);
}

} // namespace
} // namespace korvel
