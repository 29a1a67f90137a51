// The Command Center window is made once and only hidden on close; a later launch of the same
// user reaches the running one.
#include "app/window/command_center_host.h"
#include "app/window/single_instance.h"
#include "tests/support/gui_application.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QWidget>

namespace korvel {
namespace {

TEST(CommandCenterHost, madeOnFirstShowAndReusedAfterClose)
{
    testing::ensureGuiApplication();
    int made = 0;
    CommandCenterHost host([&made] {
        ++made;
        return std::make_unique<QWidget>();
    });
    EXPECT_EQ(host.window(), nullptr);
    host.show();
    QWidget* first = host.window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "korvel");
    EXPECT_EQ(first->size(), QSize(960, 640));
    EXPECT_TRUE(first->isVisible());

    EXPECT_TRUE(first->close());
    QCoreApplication::processEvents();
    EXPECT_FALSE(first->isVisible());
    host.show();
    EXPECT_EQ(host.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(made, 1);
}

TEST(SingleInstance, aSecondClaimAsksTheFirstToShowItself)
{
    testing::ensureGuiApplication();
    std::unique_ptr<SingleInstance> first = SingleInstance::claim();
    ASSERT_NE(first, nullptr);
    int shows = 0;
    first->onShowRequest([&shows] { ++shows; });

    EXPECT_EQ(SingleInstance::claim(), nullptr);
    // The request arrives through the event loop.
    for (QDeadlineTimer deadline(10000); shows == 0 && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(shows, 1);

    // Once the first is gone the name is free again.
    first.reset();
    EXPECT_NE(SingleInstance::claim(), nullptr);
}

TEST(SingleInstance, theNameIsTheUsersAndTheirHomes)
{
    const QString name = SingleInstance::serverName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("korvel-%1-").arg(::getuid()))) << name.toStdString();
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/elsewhere");
    EXPECT_NE(SingleInstance::serverName(), name);
    qputenv("HOME", home);
    EXPECT_EQ(SingleInstance::serverName(), name);
}

} // namespace
} // namespace korvel
