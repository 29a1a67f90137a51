/*
 * Checks that the XDG autostart login item creates and removes its desktop entry under
 * XDG_CONFIG_HOME/autostart, escapes the program path in Exec, and reports failures without
 * changing anything. The fixture points XDG_CONFIG_HOME at a fresh temporary folder before each
 * test and unsets it after, so entryPath and the file checks agree on one location.
 */
#include "platform/linux/xdg_autostart_login_item.h"
#include "tests/support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace korvel;

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = korvel::testing::makeTempDir("config");
        qputenv("XDG_CONFIG_HOME", config_.toLocal8Bit());
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }
    QString entry() const { return config_ + "/autostart/korvel.desktop"; }

    QString config_;
};

} // namespace

TEST_F(AutostartTest, OnWritesTheEntryAndOffRemovesIt)
{
    XdgAutostartLoginItem item("/opt/korvel/bin/korvel");
    EXPECT_EQ(XdgAutostartLoginItem::entryPath(), entry());
    EXPECT_FALSE(item.isEnabled());
    // setEnabled returns nullopt on success and an error text otherwise; enabling twice and
    // disabling an absent entry both count as success.
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.isEnabled());
    QFile file(entry());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/korvel/bin/korvel\"\n"));
    // Hidden files are listed too, so no temporary file may be left beside the entry.
    EXPECT_EQ(QDir(config_ + "/autostart").entryList(QDir::Files | QDir::Hidden), QStringList{"korvel.desktop"});

    EXPECT_EQ(item.setEnabled(true), std::nullopt); // again: still one entry
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_EQ(item.setEnabled(false), std::nullopt); // already off
}

TEST_F(AutostartTest, AnOddPathStaysOneArgument)
{
    const std::optional<QString> text =
        XdgAutostartLoginItem::entryText(QString::fromUtf8("/home/a b/$HOME/`x`/\"q\"/50%/back\\slash/korvel"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains(
        QString::fromUtf8("Exec=\"/home/a b/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"/50%%/back\\\\\\\\slash/korvel\"\n")))
        << text->toStdString();
    // A newline could start another key in the entry, so such a path yields no text, and
    // setEnabled then reports an error and writes no file.
    EXPECT_FALSE(XdgAutostartLoginItem::entryText("/tmp/a\nX-Evil=1"));
    XdgAutostartLoginItem item("/tmp/a\nTerminal=true");
    EXPECT_TRUE(item.setEnabled(true).has_value());
    EXPECT_FALSE(QFile::exists(entry()));
}

TEST_F(AutostartTest, FailuresAreReportedAndChangeNothing)
{
    XdgAutostartLoginItem item("/usr/bin/korvel");
    // The autostart folder cannot be made: a file stands in its place.
    {
        QFile blocker(config_ + "/autostart");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const std::optional<QString> error = item.setEnabled(true);
    ASSERT_TRUE(error);
    // The error names the folder that could not be made.
    EXPECT_TRUE(error->contains(config_ + "/autostart")) << error->toStdString();
    EXPECT_FALSE(item.isEnabled());

    // An entry that cannot be removed (a folder with something in it) is reported, not ignored.
    QFile::remove(config_ + "/autostart");
    QDir().mkpath(entry() + "/inside");
    EXPECT_TRUE(item.setEnabled(false).has_value());
    EXPECT_TRUE(QFileInfo(entry()).isDir());

    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(XdgAutostartLoginItem::entryPath(), QDir::homePath() + "/.config/autostart/korvel.desktop");
}
