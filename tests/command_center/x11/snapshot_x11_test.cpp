// The developer snapshot on a real X server: the window is mapped by the xcb platform and drawn there.
#include "tests/support/desktop_session.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(SnapshotOnX11, DrawsEveryPaneThroughTheXcbPlatform)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    testing::XvfbServer server;
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    QProcessEnvironment environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", server.display());
    const QString folder = testing::makeTempDir("x11-shots");
    const testing::KorvelRun run = testing::runKorvel({"--snapshot", folder, "--dark"}, environment);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("capture failed"));
    for (const char* title : {"Status", "Stats", "Settings", "History", "Vocabulary", "Voice Commands"}) {
        const QImage image(folder + "/" + title + ".png");
        ASSERT_FALSE(image.isNull()) << title;
        EXPECT_EQ(image.size(), QSize(960, 640)) << title;
        // The dark brand background in the detail's far corner, and the sidebar's below its rows.
        EXPECT_EQ(image.pixel(image.width() - 4, image.height() - 4) & 0xFFFFFF, 0x0D0B1Au) << title;
        EXPECT_EQ(image.pixel(100, 400) & 0xFFFFFF, 0x16132Au) << title;
    }
}

} // namespace
} // namespace korvel
