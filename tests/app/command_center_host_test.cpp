// The Command Center window is made once and only hidden on close; a later launch of the same
// user reaches the running one.
#include "app/window/command_center_host.h"
#include "app/window/single_instance.h"
#include "tests/support/gui_application.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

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

QString folderWithMode(const QString& path, mode_t mode)
{
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

// The socket lives where no other local user can put one first: the user's runtime folder while
// it is a folder of theirs that nobody else may enter, else Korvel's owner-only support folder.
// Its name follows the home's canonical path, so a home reached through a link shares it.
TEST(SingleInstance, theSocketIsInAFolderOnlyTheUserReachesAndNamedForTheCanonicalHome)
{
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QString root = testing::makeTempDir("instance");
    const QString home = root + "/home";
    QDir().mkpath(home);
    QFile::link(home, root + "/spelling");
    const QString support = home + "/Library/Application Support/Korvel/";
    const auto folderOf = [](const QString& path) { return path.left(path.lastIndexOf('/') + 1); };

    struct Runtime {
        const char* what;
        std::function<QString()> make; // the value of XDG_RUNTIME_DIR; null: unset
        bool used;
    };
    std::vector<Runtime> runtimes = {
        {"private", [&] { return folderWithMode(root + "/run", 0700); }, true},
        {"open to others", [&] { return folderWithMode(root + "/open", 0755); }, false},
        {"a link to a private one",
         [&] {
             QFile::link(root + "/run", root + "/linked");
             return root + "/linked";
         },
         false},
        {"relative", [] { return QString("run"); }, false},
        {"unset", nullptr, false},
    };
    // What `sudo -E` hands on: another account's runtime folder.
    if (::geteuid() == 0)
        runtimes.push_back({"another user's",
                            [&] {
                                const QString theirs = folderWithMode(root + "/theirs", 0700);
                                EXPECT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
                                return theirs;
                            },
                            false});
    for (const Runtime& runtime : runtimes) {
        const QString folder = runtime.make ? runtime.make() : QString();
        if (runtime.make)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        qputenv("HOME", QFile::encodeName(home));
        const QString name = SingleInstance::serverName();
        EXPECT_EQ(folderOf(name), runtime.used ? folder + "/" : support) << runtime.what;
        EXPECT_TRUE(QFileInfo(name).fileName().startsWith("korvel-")) << runtime.what;
        qputenv("HOME", QFile::encodeName(root + "/spelling"));
        const QString spelled = SingleInstance::serverName();
        EXPECT_EQ(QFileInfo(spelled).fileName(), QFileInfo(name).fileName()) << runtime.what;
        EXPECT_EQ(QFileInfo(folderOf(spelled)).canonicalFilePath(), QFileInfo(folderOf(name)).canonicalFilePath())
            << runtime.what;
        qputenv("HOME", QFile::encodeName(root));
        EXPECT_NE(QFileInfo(SingleInstance::serverName()).fileName(), QFileInfo(name).fileName()) << runtime.what;
    }
    qputenv("HOME", savedHome);
    if (savedRuntime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

} // namespace
} // namespace korvel
