// The whole-file writes under the disk faults a user meets, on a real (small) file system: a full
// disk and one that turns read-only. The old file must come through every failure intact.
#include "platform/atomic_file.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "platform/private_paths.h"
#include "platform/store_writer.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <mutex>
#include <semaphore>

#include <sys/stat.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as "<unreadable>", so it fails a comparison with any expected
// content, including empty content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// lstat reports a link's own mode rather than its target's; the permission and special bits are
// kept, and a missing path gives 0.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Everything in the folder but the filler of a full disk.
QStringList namesIn(const QString& folder)
{
    // Hidden files are listed so that a dot-named temporary left by a write would show up.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll(".filler");
    return names;
}

// Polls every 5 ms until done() holds; gives false once the timeout, ten seconds by default, has
// gone by.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// A SmallDisk that failed to mount skips the test instead of failing it.
#define MOUNT_OR_SKIP(disk)                                                                                     \
    if (!(disk).mounted())                                                                                      \
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << (disk).error().toStdString()

// apply puts the disk into the fault and reports whether it could; reason is the exact text the
// failed write must give.
struct Fault {
    const char* name;
    std::function<bool(testing::SmallDisk&)> apply;
    const char* reason;
};

const Fault faults[] = {
    {"full disk", [](testing::SmallDisk& disk) { return disk.fill(); }, "No space left on device"},
    {"read-only file system", [](testing::SmallDisk& disk) { return disk.setReadOnly(true); }, "Read-only file system"},
};

TEST(AtomicFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryBehind)
{
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        testing::SmallDisk disk(testing::makeTempDir("disk"));
        MOUNT_OR_SKIP(disk);
        const QString path = disk.path() + "/history.json";
        // A successful write gives no problem: "good" is the old content that every failure below
        // must leave in place.
        ASSERT_FALSE(AtomicFile::write(path, "good"));
        ASSERT_TRUE(fault.apply(disk));

        // Larger than any page a full disk could still have, and small.
        for (const QByteArray& data : {QByteArray(100000, 'n'), QByteArray("n")}) {
            // Both sizes must fail with the fault's reason, leave "good" whole and leave nothing
            // but history.json in the folder.
            const std::optional<QString> problem = AtomicFile::write(path, data);
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->toStdString(), fault.reason);
            EXPECT_EQ(readFile(path), "good");
            EXPECT_EQ(namesIn(disk.path()), QStringList{"history.json"});
        }
    }
}

TEST(AtomicFile, ANewFileIsOwnerOnlyUnlessAskedOtherwiseAndReplacesTheOldWhole)
{
    const QString folder = testing::makeTempDir("atomic");
    const QString path = folder + "/settings.json";
    writeFile(path, "an older and longer content");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    // The old file was 0644 and longer than "new": the result is exactly "new" with mode 0600, so
    // the file was replaced whole rather than overwritten, and its old permissions were not
    // carried over.
    ASSERT_FALSE(AtomicFile::write(path, "new"));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(modeOf(path), mode_t(0600));
    // The third argument gives the new file's mode instead of the owner-only default.
    ASSERT_FALSE(AtomicFile::write(folder + "/entry.desktop", "[Desktop Entry]\n", 0644));
    EXPECT_EQ(modeOf(folder + "/entry.desktop"), mode_t(0644));
    EXPECT_EQ(namesIn(folder), (QStringList{"entry.desktop", "settings.json"}));
    // No folder: the reason, and nothing made.
    EXPECT_EQ(AtomicFile::write(folder + "/missing/x.json", "x").value_or("").toStdString(), "No such file or directory");
}

TEST(StoreWriter, AFailedWriteIsTriedAgainUntilItSucceedsAndTheNewestContentArrives)
{
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        testing::SmallDisk disk(testing::makeTempDir("disk"));
        MOUNT_OR_SKIP(disk);
        const QString path = disk.path() + "/history.json";
        std::mutex mutex;
        std::vector<std::optional<QString>> told;
        {
            StoreWriter writer(path, 20ms);
            // told is guarded by the mutex because the listener may be called on a thread other
            // than the test's.
            writer.setProblemListener([&](const std::optional<QString>& problem) {
                std::lock_guard lock(mutex);
                told.push_back(problem);
            });
            writer.submit([] { return QByteArray("one"); });
            // flush gives no problem once "one" is on disk; the fault is applied only after this.
            ASSERT_FALSE(writer.flush());
            ASSERT_TRUE(fault.apply(disk));

            writer.submit([] { return QByteArray("two"); });
            // "two" fails, and flush hands back the reason.
            EXPECT_EQ(writer.flush().value_or("").toStdString(), fault.reason);
            writer.submit([] { return QByteArray("three"); });
            writer.flush();
            // "three" failed as well, so the file still holds the last content that was written.
            EXPECT_EQ(readFile(path), "one");
            EXPECT_EQ(writer.problem().value_or("").toStdString(), fault.reason);

            // Room again: with no further change, the retry writes the newest content.
            if (std::string(fault.name) == "full disk")
                disk.makeRoom();
            else
                ASSERT_TRUE(disk.setReadOnly(false));
            // No further submit follows: the writer tries again by itself and writes "three", the
            // newest content, not "two".
            EXPECT_TRUE(waitFor([&] { return readFile(path) == "three"; }));
            EXPECT_TRUE(waitFor([&] { return !writer.problem(); }));
        }
        // Told once when it began (the same reason again is no news) and once when it ended.
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].value_or("").toStdString(), fault.reason);
        EXPECT_FALSE(told[1]);
        // Neither the failed writes nor the retries left a temporary behind.
        EXPECT_EQ(namesIn(disk.path()), QStringList{"history.json"});
    }
}

TEST(StoreWriter, ChangesFasterThanWritesAreCoalescedAndTheLastIsWrittenBeforeItGoes)
{
    const QString path = testing::makeTempDir("writer") + "/history.json";
    // The first producer signals firstStarted and then blocks on release, which holds the writer
    // busy while the other hundred submissions arrive.
    std::binary_semaphore firstStarted(0), release(0);
    std::atomic<int> produced = 0;
    {
        StoreWriter writer(path);
        writer.submit([&] {
            ++produced;
            firstStarted.release();
            release.acquire();
            return QByteArray("0");
        });
        // Wait until the first producer is running, so every later submit arrives while a write is
        // in progress.
        firstStarted.acquire();
        // While the first write is held up, a hundred changes arrive.
        for (int i = 1; i <= 100; ++i)
            writer.submit([&, i] {
                ++produced;
                return QByteArray::number(i);
            });
        // Lets the first write finish; the writer is then destroyed at the end of the block.
        release.release();
        // Destroyed at once, as at quit: it waits for the newest.
    }
    // The destructor waited for the newest content: "100" is on disk before it returns.
    EXPECT_EQ(readFile(path), "100");
    // Two producers ran: the one for "0" and the one for 100; the 99 in between were replaced
    // before they ran.
    EXPECT_EQ(produced.load(), 2);
}

// Turning the login item on again (Korvel moved) on a full disk: the reason is told and the entry
// that was there still starts the old program.
TEST(LoginItem, AnEntryThatCannotBeWrittenLeavesTheOldOneWhole)
{
    testing::SmallDisk disk(testing::makeTempDir("config"));
    MOUNT_OR_SKIP(disk);
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // The autostart entry is then placed on the small disk, which can be filled.
    qputenv("XDG_CONFIG_HOME", disk.path().toUtf8());
    // A successful setEnabled gives no problem; the entry it writes names /opt/korvel/old.
    ASSERT_FALSE(XdgAutostartLoginItem("/opt/korvel/old").setEnabled(true));
    const QByteArray before = readFile(XdgAutostartLoginItem::entryPath());
    ASSERT_TRUE(disk.fill());
    const std::optional<QString> problem = XdgAutostartLoginItem("/opt/korvel/new").setEnabled(true);
    ASSERT_TRUE(problem);
    // The problem ends with the system's reason after ": ".
    EXPECT_TRUE(problem->endsWith(": No space left on device")) << problem->toStdString();
    EXPECT_EQ(readFile(XdgAutostartLoginItem::entryPath()), before);
    EXPECT_TRUE(before.contains("/opt/korvel/old"));
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST(PrivatePaths, NewFoldersAreOwnerOnlyAndLaunchTightensWhatHoldsTheUsersWords)
{
    const QString home = QDir::homePath();
    const QString parent = testing::makeTempDir("private");
    ::chmod(QFile::encodeName(parent).constData(), 0755);
    ASSERT_TRUE(PrivatePaths::makeFolder(parent + "/a/b"));
    EXPECT_EQ(modeOf(parent), mode_t(0755)) << "a folder that was there keeps its permissions";
    EXPECT_EQ(modeOf(parent + "/a"), mode_t(0700));
    EXPECT_EQ(modeOf(parent + "/a/b"), mode_t(0700));
    // Asking again for folders that already exist still succeeds.
    EXPECT_TRUE(PrivatePaths::makeFolder(parent + "/a/b"));
    writeFile(parent + "/file", "x");
    // A path that leads through a regular file cannot be made.
    EXPECT_FALSE(PrivatePaths::makeFolder(parent + "/file/c"));

    // What an earlier Korvel left: group- and world-readable files in 0755 folders, and a link
    // to a file of someone else's that must not change.
    const QString outside = parent + "/outside.txt";
    writeFile(outside, "not Korvel's");
    ::chmod(QFile::encodeName(outside).constData(), 0644);
    const QStringList files{"Library/Logs/Korvel.log", "Library/Logs/Korvel.1.log",
                            "Library/Logs/Korvel/2025-01-31T09-05-00Z.wav",
                            "Library/Application Support/Korvel/history.json",
                            "Library/Application Support/Korvel/history.json.corrupt-20250131T090507Z",
                            "Library/Preferences/local.stt.Korvel.json"};
    for (const QString& file : files) {
        QDir().mkpath(QFileInfo(home + "/" + file).absolutePath());
        writeFile(home + "/" + file, "words");
        ::chmod(QFile::encodeName(home + "/" + file).constData(), 0644);
    }
    const QStringList folders{"Library/Logs", "Library/Logs/Korvel", "Library/Application Support/Korvel",
                              "Library/Preferences"};
    for (const QString& folder : folders)
        ::chmod(QFile::encodeName(home + "/" + folder).constData(), 0755);
    // A link in Preferences points at outside, so tightening must not change the mode of the file
    // it leads to.
    QFile::link(outside, home + "/Library/Preferences/link.json");

    PrivatePaths::tightenUserFiles();
    for (const QString& file : files)
        EXPECT_EQ(modeOf(home + "/" + file), mode_t(0600)) << file.toStdString();
    for (const QString& folder : folders)
        EXPECT_EQ(modeOf(home + "/" + folder), mode_t(0700)) << folder.toStdString();
    // The linked file keeps 0644: tightening did not go through the link.
    EXPECT_EQ(modeOf(outside), mode_t(0644));
    // The link is removed so that later tests do not find it in the home.
    QFile::remove(home + "/Library/Preferences/link.json");
}

} // namespace
} // namespace korvel
