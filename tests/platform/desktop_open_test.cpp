// Starting applications and opening addresses for real, through fixture desktop entries and a
// fixture default browser in private XDG folders.
#include "commands/app_locator.h"
#include "platform/workspace.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace korvel {
namespace {

using VoiceCommands::OpenTarget;

void writeFile(const QString& path, const QByteArray& body, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(body);
    file.close();
    if (executable)
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// What a fixture program wrote, once it has written it (programs start on their own time).
QByteArray waitForFile(const QString& path)
{
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(path) && waited.elapsed() < 10000)
        QThread::msleep(10);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(never written)");
}

// Children of this process that ended without being reaped, after a moment to end.
int zombieChildren()
{
    QThread::msleep(200);
    int zombies = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[0] == "Z" && fields[1].toLongLong() == QCoreApplication::applicationPid())
            ++zombies;
    }
    return zombies;
}

// A program that writes its arguments, one a line, to a file, whole or not at all.
QByteArray recorder(const QString& output)
{
    const QByteArray out = output.toUtf8();
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".part'\nmv '" + out + ".part' '" + out
         + "'\n";
}

// GIO reads the XDG folders once per process, so one set of folders serves every test here.
class DesktopOpenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new QString(testing::makeTempDir("open"));
        const QString data = *root + "/data";
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
        qputenv("XDG_DATA_DIRS", (*root + "/system").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (*root + "/config").toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", (*root + "/config-system").toLocal8Bit());
        writeFile(*root + "/bin/marker-app", recorder(*root + "/app-ran"), true);
        writeFile(*root + "/bin/fake-browser", recorder(*root + "/browser-got"), true);
        writeFile(data + "/applications/marker-app.desktop",
                  "[Desktop Entry]\nType=Application\nName=Marker App\nExec=" + root->toUtf8()
                      + "/bin/marker-app --started\n");
        writeFile(data + "/applications/broken-app.desktop",
                  "[Desktop Entry]\nType=Application\nName=Broken App\nExec=/nonexistent/broken-app\n");
        writeFile(data + "/applications/fake-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake Browser\nNoDisplay=true\nExec=" + root->toUtf8()
                      + "/bin/fake-browser %u\nMimeType=x-scheme-handler/https;\n");
        writeFile(*root + "/config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    }
    static void TearDownTestSuite()
    {
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            qunsetenv(name);
        delete root;
    }
    static QString* root;
    AppLocator apps; // the desktop's own services, over the folders above
};
QString* DesktopOpenTest::root = nullptr;

TEST_F(DesktopOpenTest, StartsTheApplicationOfAFoundEntry)
{
    const std::optional<QUrl> found = apps.find("marker app");
    ASSERT_TRUE(found);
    const AppLocator::OpenResult result = apps.open(OpenTarget::app(*found));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(waitForFile(*root + "/app-ran"), "--started\n");
    EXPECT_EQ(zombieChildren(), 0) << "a started application must not stay behind as a zombie";
}

TEST_F(DesktopOpenTest, AnApplicationThatCannotStartIsReportedAsNotOpened)
{
    const std::optional<QUrl> found = apps.find("Broken App");
    ASSERT_TRUE(found);
    const AppLocator::OpenResult result = apps.open(OpenTarget::app(*found));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(apps.open(OpenTarget::app(QUrl::fromLocalFile(*root + "/no-such.desktop"))).ok);
}

TEST_F(DesktopOpenTest, OpensAnAddressInTheDefaultBrowserAsOneArgument)
{
    const QUrl url("https://example.com/search?q=a b&x=$(touch /tmp/owned);y");
    const AppLocator::OpenResult result = apps.open(OpenTarget::website(url));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(waitForFile(*root + "/browser-got"), url.toEncoded() + "\n");
}

TEST_F(DesktopOpenTest, AnAddressWithoutAHandlerIsReportedAsNotOpened)
{
    // Only https has a handler here.
    const AppLocator::OpenResult result = apps.open(OpenTarget::website(QUrl("http://example.com/")));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
}

} // namespace
} // namespace korvel
