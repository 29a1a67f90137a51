// The history and the settings on a real small file system that fills up or turns read-only while
// Korvel runs, and with files damaged under the running stores: nothing stored is ever lost, the
// problem is known with its reason while it lasts, and the values in memory reach the file once
// writing works again.
#include "app/history_store.h"
#include "engine/debug_log.h"
#include "platform/user_defaults.h"
#include "tests/support/gui_application.h"
#include "tests/support/log_lines.h"
#include "tests/support/run_korvel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/stat.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Runs HistoryStore and UserDefaults on a small mounted file system that a Fault fills or makes
// read-only, and on files overwritten with damaged bytes while a store holds them. Each fault
// comes after a good write. The test then makes changes and checks four things: the file keeps its
// last good bytes, memory holds every change, the reason is exposed and logged once, and after
// mending the retry timer alone writes memory out and clears the problem. waitFor spins the Qt
// event loop because retries and notices arrive through it. The last test launches the real
// executable with its home on the full disk.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // ASSERT returns only from this helper, so a failed open ends writeFile but not the calling
    // test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Polls done every 5 ms while processing Qt events, and returns false once the timeout passes, so
// a test fails instead of hanging.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

struct Fault {
    const char* name;
    // apply and mend report success, and each call site checks it with ASSERT_TRUE.
    std::function<bool(testing::SmallDisk&)> apply;
    std::function<bool(testing::SmallDisk&)> mend;
    const char* reason;
};

// The comma expression discards makeRoom's result, so mend for the full disk always returns true.
// reason is the system error text the stores must report.
const Fault faults[] = {
    {"full disk", [](testing::SmallDisk& d) { return d.fill(); },
     [](testing::SmallDisk& d) { return d.makeRoom(), true; }, "No space left on device"},
    {"read-only file system", [](testing::SmallDisk& d) { return d.setReadOnly(true); },
     [](testing::SmallDisk& d) { return d.setReadOnly(false); }, "Read-only file system"},
};

HistoryEntry entry(const QString& text)
{
    // Every entry shares the same app, mode, gesture and duration; only the text differs.
    return HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1.5, text);
}

class StoresOnSmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureGuiApplication(); // the stores tell of their problems through the event loop
        disk = std::make_unique<testing::SmallDisk>(testing::makeTempDir("disk"));
        // Mounting needs privileges, so without them every test here is skipped rather than
        // failed.
        if (!disk->mounted())
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << disk->error().toStdString();
        // Each test starts with an empty debug log file.
        writeFile(DebugLog::url(), {});
    }
    std::unique_ptr<testing::SmallDisk> disk;
};

TEST_F(StoresOnSmallDisk, TheHistoryKeepsEveryEntryThroughAFaultAndWritesThemOnceItClears)
{
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const QString url = disk->path() + "/history.json";
        // Each fault starts from no history file.
        QFile::remove(url);
        testing::LogLines log;
        HistoryStore store(url);
        // A short retry interval lets the store notice the mend well within waitFor's timeout.
        store.setRetryInterval(30ms);
        int problemsTold = 0;
        QObject::connect(&store, &HistoryStore::saveProblemChanged, [&] { ++problemsTold; });
        store.load();
        store.insert(entry("one"));
        store.insert(entry("two"));
        // flush returns the problem text, or nothing once the file is written, so this first write
        // must succeed.
        ASSERT_FALSE(store.flush());
        // The last good file, holding two entries, taken before the fault.
        const QByteArray good = readFile(url);

        ASSERT_TRUE(fault.apply(*disk));
        store.insert(entry("three"));
        // Index 1 after the third insert is "two", since the newest entry comes first, as the
        // quitting test shows.
        store.toggleFlag(store.entries().at(1).id);
        EXPECT_EQ(store.flush().value_or("").toStdString(), fault.reason);
        // The file as it was, not emptied; the entries in memory all there.
        EXPECT_EQ(readFile(url), good);
        EXPECT_EQ(HistoryFile::decode(readFile(url))->size(), 2);
        EXPECT_EQ(store.entries().size(), 3);
        EXPECT_EQ(store.saveProblem().value_or("").toStdString(), fault.reason);
        // One log line for the whole fault, not one per change.
        ASSERT_EQ(log.messages().filter("Couldn't write history file").size(), 1) << log.messages().join('\n').toStdString();
        EXPECT_TRUE(log.messages().filter("Couldn't write history file").first().contains(fault.reason));

        // No further change: the retry alone brings the file up to date and the problem ends.
        ASSERT_TRUE(fault.mend(*disk));
        // Nothing is called here: the store's own retry timer has to do the write.
        EXPECT_TRUE(waitFor([&] { return HistoryFile::decode(readFile(url)) == store.entries(); }));
        EXPECT_TRUE(waitFor([&] { return !store.saveProblem(); }));
        // One notice when the problem began and one when it ended.
        EXPECT_EQ(problemsTold, 2);
        EXPECT_TRUE(HistoryFile::decode(readFile(url))->at(1).flagged);
    }
}

TEST_F(StoresOnSmallDisk, AHistoryChangeJustBeforeQuittingIsWrittenWhenTheStoreGoes)
{
    const QString url = disk->path() + "/history.json";
    {
        HistoryStore store(url);
        store.load();
        // No flush is called, so destroying the store at the closing brace must write all 50.
        for (int i = 0; i < 50; ++i)
            store.insert(entry(QString::number(i)));
    }
    const auto kept = HistoryFile::decode(readFile(url));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 50);
    // Newest first: the last insert heads the file.
    EXPECT_EQ(kept->first().text, "49");
}

TEST_F(StoresOnSmallDisk, AHistoryFileDamagedWhileRunningIsRewrittenFromMemoryAtTheNextSave)
{
    const QString url = disk->path() + "/history.json";
    HistoryStore store(url);
    store.load();
    store.insert(entry("one"));
    store.insert(entry("two"));
    store.flush();
    // An empty file, a cut-off JSON array and NUL bytes; after each, the next flush must leave a
    // file that decodes to exactly the entries in memory.
    for (const QByteArray& damage : {QByteArray(), QByteArray("[{\"id\":"), QByteArray("\0\0\0", 3)}) {
        writeFile(url, damage);
        store.toggleFlag(store.entries().first().id);
        store.flush();
        EXPECT_EQ(HistoryFile::decode(readFile(url)), store.entries());
    }
}

TEST_F(StoresOnSmallDisk, TheSettingsKeepEveryValueThroughAFaultAndWriteThemOnceItClears)
{
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const QString path = disk->path() + "/local.stt.Korvel.json";
        QFile::remove(path);
        std::vector<std::optional<QString>> told;
        // told is written by the listener and read inside waitFor, both under this mutex.
        std::mutex mutex;
        testing::LogLines log;
        QJsonObject expected;
        {
            // Scoped so the instance is gone before the final checks and the reload below.
            UserDefaults defaults("local.stt.Korvel", path);
            defaults.setRetryInterval(30ms);
            // Sends UserDefaults' messages to DebugLog::write, where the log checks below expect
            // to find the write failure.
            UserDefaults::setLogger([](const QString& message) { DebugLog::write(message); });
            const int id = defaults.addSaveProblemListener([&](const std::optional<QString>& problem) {
                std::lock_guard lock(mutex);
                told.push_back(problem);
            });
            defaults.set("hotKeyCode", 2);
            defaults.set("vocabulary", QJsonObject{{"$data", "W10="}});
            const QByteArray good = readFile(path);

            ASSERT_TRUE(fault.apply(*disk));
            defaults.set("aiCleanup", false);
            defaults.remove("hotKeyCode");
            // Neither change made under the fault reached the file.
            EXPECT_EQ(readFile(path), good);
            EXPECT_EQ(defaults.saveProblem().value_or("").toStdString(), fault.reason);
            // Memory holds the new value and lacks the removed key.
            EXPECT_EQ(defaults.userValues(),
                      (QJsonObject{{"vocabulary", QJsonObject{{"$data", "W10="}}}, {"aiCleanup", false}}));
            ASSERT_EQ(log.messages().filter("Couldn't write settings file").size(), 1);
            EXPECT_TRUE(log.messages().filter("Couldn't write settings file").first().contains(fault.reason));

            ASSERT_TRUE(fault.mend(*disk));
            // A fixed snapshot for the file comparison, kept for the reload after the instance is
            // gone.
            expected = defaults.userValues();
            EXPECT_TRUE(waitFor([&] { return QJsonDocument::fromJson(readFile(path)).object() == expected; }));
            EXPECT_TRUE(waitFor([&] { return !defaults.saveProblem(); }));
            // The listeners hear of it just after the problem clears.
            EXPECT_TRUE(waitFor([&] {
                std::lock_guard lock(mutex);
                return told.size() >= 2;
            }));
            // The listener captures told and mutex, so it is removed, and the static logger
            // cleared, before the next round.
            defaults.removeSaveProblemListener(id);
            UserDefaults::setLogger({});
        }
        // Exactly two notices in all: the reason, then an empty value once writing worked again.
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].value_or("").toStdString(), fault.reason);
        EXPECT_FALSE(told[1]);
        // A fresh instance reads the file and must see exactly what memory held.
        UserDefaults again("local.stt.Korvel", path);
        EXPECT_EQ(again.userValues(), expected);
    }
}

TEST_F(StoresOnSmallDisk, ASettingsFileDamagedWhileRunningIsRewrittenFromMemoryAtTheNextSave)
{
    const QString path = disk->path() + "/local.stt.Korvel.json";
    UserDefaults defaults("local.stt.Korvel", path);
    defaults.set("hotKeyCode", 2);
    defaults.set("aiCleanup", false);
    // A cut-off object written while the instance is open.
    writeFile(path, "{\"hotKeyCode\": 2,");
    defaults.set("recordingsKept", true);
    const QJsonObject stored = QJsonDocument::fromJson(readFile(path)).object();
    // The next set wrote all three values from memory, not from the damaged file.
    EXPECT_EQ(stored, (QJsonObject{{"hotKeyCode", 2}, {"aiCleanup", false}, {"recordingsKept", true}}));
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    // Keeps only the permission bits, or 0 if stat fails.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The real application launched with its home on a full disk: the launch writes the settings (the
// carry-over flag) and cannot. The settings and the history come through whole, and the next
// launch, with room again, writes the settings from what it read, and keeps everything owner-only.
TEST_F(StoresOnSmallDisk, ALaunchOnAFullDiskKeepsTheSettingsAndTheHistory)
{
    const QString home = disk->path();
    const QString settings = home + "/Library/Preferences/local.stt.Korvel.json";
    const QString history = home + "/Library/Application Support/Korvel/history.json";
    const QString log = home + "/Library/Logs/Korvel.log";
    // Folders get 0755 here and files 0644 below, so the owner-only modes checked at the end can
    // only come from the launches.
    for (const QString& file : {settings, history, log}) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        ::chmod(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), 0755);
    }
    const QByteArray storedSettings = QJsonDocument(QJsonObject{{"hotKeyCode", 2}, {"aiCleanup", false}}).toJson();
    writeFile(settings, storedSettings);
    const QByteArray storedHistory = HistoryFile::encode({entry("first"), entry("second")});
    writeFile(history, storedHistory);
    writeFile(log, "2025-01-31T09:00:00Z Recording into org.example.Editor, can type: true\n");
    for (const QString& file : {settings, history, log})
        ::chmod(QFile::encodeName(file).constData(), 0644);
    // Filled only after the files exist, so the launch finds them whole but cannot write.
    ASSERT_TRUE(disk->fill());

    // Starts from an empty environment rather than the system's, so only these variables reach the
    // launch.
    QProcessEnvironment env;
    env.insert("HOME", home);
    // Without a display the launch ends right after the settings' first write.
    env.insert("DISPLAY", "");
    env.insert("WAYLAND_DISPLAY", "");
    env.insert("QT_QPA_PLATFORM", "");
    // finished tells whether the run ended within the 30 s limit.
    const testing::KorvelRun full = testing::runKorvel({}, env, 30000);
    ASSERT_TRUE(full.finished) << full.err.toStdString();
    // The failed write neither emptied nor cut the settings or the history.
    EXPECT_EQ(readFile(settings), storedSettings);
    EXPECT_EQ(readFile(history), storedHistory);

    disk->makeRoom();
    const testing::KorvelRun roomy = testing::runKorvel({}, env, 30000);
    ASSERT_TRUE(roomy.finished) << roomy.err.toStdString();
    const QJsonObject written = QJsonDocument::fromJson(readFile(settings)).object();
    EXPECT_EQ(written.value("hotKeyCode"), 2);
    EXPECT_EQ(written.value("aiCleanup"), false);
    // With room again, the second launch writes the settings it read plus the carry-over flag.
    EXPECT_EQ(written.value("migratedFromHollin"), true);
    EXPECT_EQ(readFile(history), storedHistory);
    // The log's earlier line is still at its start.
    EXPECT_TRUE(readFile(log).startsWith("2025-01-31T09:00:00Z Recording into"));
    for (const QString& file : {settings, history, log}) {
        // Each file ends up readable and writable by its owner only, and each folder owner-only.
        EXPECT_EQ(modeOf(file), mode_t(0600)) << file.toStdString();
        EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()), mode_t(0700)) << file.toStdString();
    }
}

} // namespace
} // namespace korvel
