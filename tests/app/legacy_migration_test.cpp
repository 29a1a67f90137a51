/*
 * Checks the one-time carry-over from the earlier Hollin edition into Korvel. LegacyMigration::run
 * copies settings Korvel has not set from the earlier preferences file, moves the Hollin support
 * folder, log folder and log files to their Korvel names, records migratedFromHollin and logs one
 * summary line. Each CarryOver test gets its own temporary home with the Library layout, with the
 * UserDefaults created in SetUp before run is called. merge is tested on its own for which source
 * and destination shapes move anything, and a final test drives the real executable.
 */
#include "app/legacy_migration.h"

#include "platform/user_defaults.h"
#include "tests/support/log_lines.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace korvel {
namespace {

void writeFile(const QString& path, const QByteArray& data)
{
    // Parent folders are created first so tests can write deep paths in one call. A failed open
    // ends this helper and fails the test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing file reads as "<missing>", which differs from any content the tests expect and
    // shows up in the failure message.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList tree(const QString& folder)
{
    QStringList names;
    QDir dir(folder);
    // Hidden entries are included and names are sorted, so the order is stable. Each folder
    // appears before its contents, which carry the folder's name and a slash as prefix.
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        names << name;
        if (QFileInfo(dir.filePath(name)).isDir())
            for (const QString& inner : tree(dir.filePath(name)))
                names << name + "/" + inner;
    }
    return names;
}

// A home folder of its own per test, laid out as the two editions keep their files.
class CarryOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = testing::makeTempDir("home");
        prefs = home + "/Library/Preferences";
        // The current settings live in the per-test Preferences folder, next to where
        // earlierSettings puts the Hollin file.
        defaults = std::make_unique<UserDefaults>("local.stt.Korvel", prefs + "/local.stt.Korvel.json");
    }
    void earlierSettings(const QJsonObject& values)
    {
        writeFile(prefs + "/local.stt.Hollin.json", QJsonDocument(values).toJson());
    }
    void run() { LegacyMigration::run(*defaults, home); }
    QString path(const QString& relative) const { return home + "/" + relative; }

    QString home, prefs;
    std::unique_ptr<UserDefaults> defaults;
};

TEST_F(CarryOver, NothingToCarryOverOnlySetsTheFlag)
{
    testing::LogLines log;
    run();
    // With no earlier data, the flag is the only user value, and the Korvel settings file is the
    // only thing written under the home.
    EXPECT_EQ(defaults->userValues(), (QJsonObject{{"migratedFromHollin", true}}));
    EXPECT_TRUE(log.messages().filter("Carried over").isEmpty());
    EXPECT_EQ(tree(home), (QStringList{"Library", "Library/Preferences", "Library/Preferences/local.stt.Korvel.json"}));
}

TEST_F(CarryOver, CopiesUnsetSettingsKeepsOwnOnesAndMovesEveryFile)
{
    earlierSettings({{"showPill", false}, {"tapMode", "onRelease"}, {"vocabulary", QJsonObject{{"$data", "W10="}}}});
    // tapMode is already set locally, so the earlier onRelease must not overwrite it.
    defaults->set("tapMode", "live");
    writeFile(path("Library/Application Support/Hollin/history.json"), "[]");
    writeFile(path("Library/Logs/Hollin/2025-01-31T09-00-00Z.wav"), "RIFF");
    writeFile(path("Library/Logs/Hollin.log"), "old log\n");
    writeFile(path("Library/Logs/Hollin.1.log"), "older log\n");
    testing::LogLines log;

    run();
    EXPECT_EQ(defaults->value("showPill"), QJsonValue(false));
    EXPECT_EQ(defaults->value("tapMode"), QJsonValue("live"));
    // The vocabulary arrives as a $data object and is read back as bytes through dataValue.
    EXPECT_EQ(defaults->dataValue("vocabulary"), QByteArray("[]"));
    EXPECT_TRUE(defaults->boolValue("migratedFromHollin"));
    EXPECT_EQ(readFile(path("Library/Application Support/Korvel/history.json")), "[]");
    EXPECT_EQ(readFile(path("Library/Logs/Korvel/2025-01-31T09-00-00Z.wav")), "RIFF");
    EXPECT_EQ(readFile(path("Library/Logs/Korvel.1.log")), "older log\n");
    // With no Logs/Korvel yet, the whole Logs/Hollin folder is moved, so nothing of it remains.
    EXPECT_FALSE(QFileInfo::exists(path("Library/Logs/Hollin")));
    // The earlier settings are only read.
    EXPECT_TRUE(QFileInfo::exists(prefs + "/local.stt.Hollin.json"));
    EXPECT_EQ(readFile(path("Library/Logs/Korvel.log")), "old log\n");
    // The summary names each destination that received something: Application Support/Korvel,
    // Logs/Korvel, Korvel.log and Korvel.1.log.
    EXPECT_EQ(log.messages(),
              QStringList{"Carried over from Hollin: 3 settings, Korvel, Korvel, Korvel.log, Korvel.1.log"});
}

TEST_F(CarryOver, FoldersMergeEntryByEntryAndFilesThatExistStayPut)
{
    writeFile(path("Library/Application Support/Hollin/history.json"), "earlier");
    writeFile(path("Library/Application Support/Hollin/silero_vad.onnx"), "weights");
    writeFile(path("Library/Application Support/Hollin/.hidden"), "h");
    writeFile(path("Library/Application Support/Korvel/history.json"), "current");
    writeFile(path("Library/Logs/Hollin.log"), "earlier log");
    writeFile(path("Library/Logs/Korvel.log"), "current log");
    testing::LogLines log;

    run();
    // history.json exists in both folders, so the Korvel copy is kept and only the new entries
    // move over, hidden ones included.
    EXPECT_EQ(readFile(path("Library/Application Support/Korvel/history.json")), "current");
    EXPECT_EQ(readFile(path("Library/Application Support/Korvel/silero_vad.onnx")), "weights");
    EXPECT_EQ(readFile(path("Library/Application Support/Korvel/.hidden")), "h");
    // What existed in both places stays in the earlier folder.
    EXPECT_EQ(tree(path("Library/Application Support/Hollin")), QStringList{"history.json"});
    EXPECT_EQ(readFile(path("Library/Logs/Hollin.log")), "earlier log");
    EXPECT_EQ(readFile(path("Library/Logs/Korvel.log")), "current log");
    // Korvel.log already existed, so only the Application Support folder appears in the summary.
    EXPECT_EQ(log.messages(), QStringList{"Carried over from Hollin: Korvel"});
}

TEST_F(CarryOver, MergeCases)
{
    const QString dir = testing::makeTempDir("merge");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool moved;
    };
    const QString a = dir + "/a", b = dir + "/b";
    // moved is what merge returns: true only when something changed place. A clash at any level
    // leaves the source where it is.
    const Case cases[] = {
        {"no source", [] {}, false},
        {"file to nowhere", [&] { writeFile(a, "x"); }, true},
        {"file onto file", [&] { writeFile(a, "x"); writeFile(b, "y"); }, false},
        {"folder onto file", [&] { writeFile(a + "/f", "x"); writeFile(b, "y"); }, false},
        {"file onto folder", [&] { writeFile(a, "x"); writeFile(b + "/f", "y"); }, false},
        {"folder with nothing new", [&] { writeFile(a + "/f", "x"); writeFile(b + "/f", "y"); }, false},
        {"empty folder into folder", [&] { QDir().mkpath(a); QDir().mkpath(b); }, false},
        {"into a missing parent", [&] { writeFile(a, "x"); }, true},
    };
    for (const Case& c : cases) {
        // All cases reuse the same a and b paths, so the folder is emptied and recreated before
        // each one.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        c.prepare();
        // Only the last case targets a destination whose parent folders do not exist yet, and
        // merge must create them.
        const QString destination = QString(c.what) == "into a missing parent" ? dir + "/deep/er/b" : b;
        EXPECT_EQ(LegacyMigration::merge(a, destination), c.moved) << c.what;
    }
}

TEST_F(CarryOver, TheSecondRunTouchesNothing)
{
    earlierSettings({{"showPill", false}});
    run();
    defaults->remove("showPill");
    writeFile(path("Library/Logs/Hollin.log"), "arrived later");
    testing::LogLines log;
    // The flag from the first run makes the second one skip everything. The removed setting stays
    // removed, the later Hollin.log stays put, and no line is logged.
    run();
    EXPECT_FALSE(defaults->hasUserValue("showPill"));
    EXPECT_TRUE(QFileInfo::exists(path("Library/Logs/Hollin.log")));
    EXPECT_FALSE(QFileInfo::exists(path("Library/Logs/Korvel.log")));
    EXPECT_TRUE(log.messages().isEmpty());
}

TEST_F(CarryOver, ADamagedEarlierSettingsFileIsLeftAsItIs)
{
    writeFile(prefs + "/local.stt.Hollin.json", "{not json");
    run();
    EXPECT_EQ(readFile(prefs + "/local.stt.Hollin.json"), "{not json");
    // The two files are the untouched Hollin file and the Korvel settings file, so no renamed or
    // backup copy of the damaged file was made.
    EXPECT_EQ(QDir(prefs).entryList(QDir::Files).size(), 2); // nothing set aside
    EXPECT_TRUE(defaults->boolValue("migratedFromHollin"));
}

// The real executable: the normal launch carries over before the defaults are registered (so an
// earlier value wins over a default), and a developer mode never does.
TEST_F(CarryOver, TheNormalLaunchCarriesOverAndADeveloperModeDoesNot)
{
    earlierSettings({{"saveRecordings", false}});
    writeFile(path("Library/Logs/Hollin.log"), "old\n");
    QProcessEnvironment env;
    env.insert("HOME", home);

    // A developer-mode run must finish without moving the log or writing Korvel settings.
    const testing::KorvelRun developer = testing::runKorvel({"--itn", "twenty", "one"}, env);
    ASSERT_TRUE(developer.finished);
    EXPECT_TRUE(QFileInfo::exists(path("Library/Logs/Hollin.log")));
    EXPECT_FALSE(QFileInfo::exists(prefs + "/local.stt.Korvel.json"));

    // Without a display the launch ends early, after the carry-over.
    env.insert("DISPLAY", "");
    env.insert("WAYLAND_DISPLAY", "");
    env.insert("QT_QPA_PLATFORM", "");
    const testing::KorvelRun launch = testing::runKorvel({}, env, 30000);
    ASSERT_TRUE(launch.finished) << launch.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("Library/Logs/Hollin.log")));
    // Only the start is compared, expecting the carried content at the top of Korvel.log.
    EXPECT_TRUE(readFile(path("Library/Logs/Korvel.log")).startsWith("old\n"));
    // A fresh UserDefaults on the same path reads what the launched process wrote to disk.
    UserDefaults written("local.stt.Korvel", prefs + "/local.stt.Korvel.json");
    EXPECT_EQ(written.value("saveRecordings"), QJsonValue(false));
    EXPECT_TRUE(written.boolValue("migratedFromHollin"));
}

} // namespace
} // namespace korvel
