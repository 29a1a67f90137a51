// Revealing a file on a desktop without a file manager on the bus: the folder opener decides
// whether anything was shown.
#include "platform/file_reveal.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace korvel {
namespace {

// A stand-in xdg-open on PATH that writes its arguments and exits with a status.
void writeOpener(const QString& folder, int status, const QString& argumentsFile)
{
    QDir().mkpath(folder);
    QFile script(folder + "/xdg-open");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Prints each argument on its own line into the file, then exits with the given status, which
    // reveal must turn into shown or not shown.
    script.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsFile + "'\nexit " + QString::number(status) + "\n").toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(FileRevealTest, WithoutAFileManagerTheFolderOpenerSaysWhetherTheFolderWasShown)
{
    // Saved here and restored at the end, since both are changed for the whole process.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray path = qgetenv("PATH");
    // No session bus can be reached at this address, so reveal has to go through the folder
    // opener.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    const QString root = testing::makeTempDir("reveal");
    const QString recording = root + "/recordings/one.wav";
    QDir().mkpath(root + "/recordings");

    struct Case {
        const char* what;
        QString path;
        int status;
        bool shown;
    };
    // A status of -1 writes no opener at all, leaving an empty folder as the only PATH entry.
    const Case cases[] = {
        {"an opener that shows the folder", root + "/ok", 0, true},
        {"nothing can open a folder (xdg-open's status 3)", root + "/none", 3, false},
        {"no opener at all", root + "/empty", -1, false},
    };
    for (const Case& c : cases) {
        const QString arguments = c.path + "/arguments";
        if (c.status >= 0)
            writeOpener(c.path, c.status, arguments);
        else
            QDir().mkpath(c.path);
        // PATH holds only this folder, so the opener found is the fixture one or none.
        qputenv("PATH", c.path.toLocal8Bit());
        EXPECT_EQ(FileReveal::system().reveal(recording), c.shown) << c.what;
        if (c.status >= 0) {
            QFile written(arguments);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << c.what;
            // The opener is given the folder holding the recording, not the recording itself.
            EXPECT_EQ(written.readAll(), (root + "/recordings\n").toUtf8()) << c.what;
        }
    }
    qputenv("PATH", path);
    if (bus.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

} // namespace
} // namespace korvel
