/*
 * Tests the settings store: the registered default values read back with their types, the mode
 * getters fall back when stored values don't match, and the file-backed store persists values
 * across reloads. It also checks that a damaged file is moved aside rather than overwritten. A
 * named pipe at the settings path is never opened; the store serves defaults and keeps changes in
 * memory until the pipe is gone. Integer reads are checked at the edges of qint64. Each test that
 * writes uses its own temporary folder; the one that uses the shared standard store removes its
 * keys again at the end.
 */
#include "engine/settings.h"
#include "platform/user_defaults.h"

#include "tests/support/named_pipe.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace korvel {
namespace {

TEST(Settings, RegisteredDefaultsInOrderAndTypes)
{
    // A store backed by a fresh temporary path, so nothing saved by other tests can shadow the
    // registered values.
    UserDefaults defaults("test.defaults", testing::makeTempDir("prefs") + "/d.json");
    defaults.registerDefaults(Settings::defaults());
    // Thirteen entries, and each of them is checked below with the type it is read as.
    EXPECT_EQ(Settings::defaults().size(), 13);
    EXPECT_EQ(defaults.stringValue("tapMode"), QString("live"));
    EXPECT_EQ(defaults.stringValue("holdMode"), QString("onRelease"));
    EXPECT_DOUBLE_EQ(defaults.doubleValue("pressEnterDelay"), 0.6);
    EXPECT_DOUBLE_EQ(defaults.doubleValue("silenceStop"), 30);
    // The six flags that default to true; the streamed key names whichever one fails.
    for (const char* key : {"showPill", "saveRecordings", "aiCleanup", "rightOption", "rightCommand", "numbersAsDigits"})
        EXPECT_TRUE(defaults.boolValue(key)) << key;
    EXPECT_FALSE(defaults.boolValue("lowercaseStarts"));
    EXPECT_EQ(defaults.integerValue("hotKeyCode"), 2);
    EXPECT_EQ(defaults.integerValue("hotKeyModifiers"), 6144);
    // Registered values are never written to disk.
    EXPECT_FALSE(QFile::exists(defaults.filePath()));
}

TEST(Settings, ModeGettersMatchExactlyAndFallBackToTheirOwnDefault)
{
    // The shared standard store, so every case writes the keys directly and the test removes them
    // at the end to leave no user value behind for other tests.
    auto& defaults = UserDefaults::standard();
    struct Case {
        QJsonValue tap, hold;
        DictationMode tapMode, holdMode;
    };
    // Each mode falls back to its own default: tap to live, hold to onRelease. A mismatched case,
    // an empty string or a non-string value all read as absent.
    const Case cases[] = {
        {QJsonValue::Undefined, QJsonValue::Undefined, DictationMode::live, DictationMode::onRelease},
        {"onRelease", "live", DictationMode::onRelease, DictationMode::live},
        {"onrelease", "Live", DictationMode::live, DictationMode::onRelease}, // case-sensitive
        {"", "", DictationMode::live, DictationMode::onRelease},
        {true, 1, DictationMode::live, DictationMode::onRelease}, // not strings
    };
    for (const Case& c : cases) {
        // An undefined pair stands for keys with no stored value, which is different from storing
        // an empty or non-string value.
        if (c.tap.isUndefined()) {
            defaults.remove("tapMode");
            defaults.remove("holdMode");
        } else {
            defaults.set("tapMode", c.tap);
            defaults.set("holdMode", c.hold);
        }
        EXPECT_EQ(Settings::tapMode(), c.tapMode);
        EXPECT_EQ(Settings::holdMode(), c.holdMode);
    }
    // Clears what the last case stored, so later readers of the standard store see only the
    // defaults.
    defaults.remove("tapMode");
    defaults.remove("holdMode");
}

TEST(Settings, UnregisteredReadsAreFalseAndZero)
{
    // Nothing is registered here, so every read reaches the type's empty answer.
    UserDefaults defaults("test.unregistered", testing::makeTempDir("prefs") + "/d.json");
    EXPECT_FALSE(defaults.boolValue("showPill"));
    EXPECT_EQ(defaults.doubleValue("silenceStop"), 0);
    EXPECT_EQ(defaults.integerValue("hotKeyCode"), 0);
    // A missing string is no value at all, not an empty string.
    EXPECT_FALSE(defaults.stringValue("tapMode").has_value());
}

TEST(DictationModeValues, RawValuesRoundTrip)
{
    // Every listed mode maps to its raw text and back. Parsing is case-sensitive, so "Live" gives
    // no mode.
    for (DictationMode mode : allDictationModes)
        EXPECT_EQ(dictationModeFromRawValue(rawValue(mode)), mode);
    EXPECT_EQ(rawValue(DictationMode::onRelease), "onRelease");
    EXPECT_FALSE(dictationModeFromRawValue("Live").has_value());
    EXPECT_EQ(allDictationModes.front(), DictationMode::live);
}

TEST(UserDefaultsFile, ValuesSurviveAReloadWithTheirTypes)
{
    // The folders under the temporary directory don't exist yet, so the first save has to create
    // them.
    const QString path = testing::makeTempDir("prefs") + "/Library/Preferences/x.json";
    {
        // The store goes out of scope at the brace below, before the second store reads the same
        // path.
        UserDefaults defaults("x", path);
        defaults.set("flag", true);
        defaults.set("delay", 0.25);
        defaults.set("code", 2);
        defaults.set("mode", "onRelease");
        // Twenty-four bytes, including a NUL and a 0xff byte that aren't valid UTF-8, to show that
        // data values round-trip byte for byte.
        defaults.setData("vocabulary", QByteArray("[{\"word\":\"Ünïcode\"}]\x00\xff", 24));
    }
    UserDefaults again("x", path);
    EXPECT_TRUE(again.boolValue("flag"));
    EXPECT_DOUBLE_EQ(again.doubleValue("delay"), 0.25);
    EXPECT_EQ(again.integerValue("code"), 2);
    EXPECT_EQ(again.stringValue("mode"), QString("onRelease"));
    EXPECT_EQ(again.dataValue("vocabulary"), QByteArray("[{\"word\":\"Ünïcode\"}]\x00\xff", 24));
    // A removal is saved too: a freshly opened store finds no user value for the key.
    again.remove("flag");
    EXPECT_FALSE(UserDefaults("x", path).hasUserValue("flag"));
}

TEST(UserDefaultsFile, CorruptFileIsKeptAsideNotOverwritten)
{
    const QString folder = testing::makeTempDir("prefs");
    const QString path = folder + "/c.json";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // JSON cut off mid-object, which cannot be parsed.
        file.write("{\"tapMode\": \"onRelease\", broken");
    }
    QStringList logged;
    UserDefaults::setLogger([&](const QString& line) { logged << line; });
    UserDefaults defaults("c", path);
    defaults.registerDefaults(Settings::defaults());
    // The tapMode value in the broken file is not used; reading starts from the registered
    // default.
    EXPECT_EQ(defaults.stringValue("tapMode"), QString("live")); // started from the defaults
    UserDefaults::setLogger({});

    // Exactly one log line, which names the file the damaged contents were moved to.
    ASSERT_EQ(logged.size(), 1);
    const QStringList aside = QDir(folder).entryList({"c.json.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(folder + "/" + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"tapMode\": \"onRelease\", broken"));
    EXPECT_TRUE(logged.first().contains(aside.first()));

    defaults.set("showPill", false); // a later save writes a fresh file beside the kept one
    EXPECT_FALSE(UserDefaults("c", path).boolValue("showPill"));
    // Saving again adds no second corrupt copy; the new c.json sits beside the one kept aside.
    EXPECT_EQ(QDir(folder).entryList({"c.json.corrupt-*"}).size(), 1);
}

// A named pipe at the settings' path would hold the launch before its first line: it is never
// opened nor replaced; Korvel goes on with the defaults, keeps changes in memory and says why they
// cannot be saved, until the pipe is gone.
TEST(UserDefaultsFile, ANamedPipeAtItsPathIsLeftAloneAndTheDefaultsServe)
{
    // A FIFO at the settings path would block on open until a writer appears, so the store must
    // detect it without opening it.
    const QString folder = testing::makeTempDir("prefs");
    const QString path = folder + "/p.json";
    ASSERT_TRUE(testing::makeNamedPipe(path));
    QStringList logged;
    UserDefaults::setLogger([&](const QString& line) { logged << line; });
    UserDefaults defaults("p", path);
    // A short retry interval lets the store notice quickly once the pipe is removed.
    defaults.setRetryInterval(std::chrono::milliseconds(50));
    defaults.registerDefaults(Settings::defaults());
    std::optional<QString> mode;
    // Fails the test if the read blocks for more than five seconds instead of hanging forever.
    ASSERT_TRUE(testing::returnsWithin([&] { mode = defaults.stringValue("tapMode"); }, path, std::chrono::seconds(5)));
    EXPECT_EQ(mode, QString("live"));
    const QString refusal = path + " is a named pipe, not a regular file";
    EXPECT_EQ(defaults.saveProblem(), refusal);
    // While saving is refused, changes are still served from memory.
    defaults.set("showPill", false);
    EXPECT_FALSE(defaults.boolValue("showPill"));
    EXPECT_EQ(defaults.saveProblem(), refusal);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // Nothing was created beside the pipe, not even a hidden temporary file.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"p.json"});
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged.first(),
              "Settings file " + path + " is a named pipe, not a regular file; left it alone and started from the defaults");

    // Once the pipe is gone, the next change and flush write a real file and clear the save
    // problem.
    QFile::remove(path);
    defaults.set("showPill", true);
    defaults.flush();
    EXPECT_EQ(defaults.saveProblem(), std::nullopt);
    EXPECT_TRUE(UserDefaults("p", path).boolValue("showPill"));
    // Only values the user set are saved; the registered defaults never reach the file.
    EXPECT_FALSE(UserDefaults("p", path).hasUserValue("tapMode"));
    defaults.flush();
    UserDefaults::setLogger({});
}

// Integers read from stored numbers or texts beyond qint64 (or not numbers at all) read as no
// integer, as an absent key does, instead of an undefined conversion.
TEST(Settings, IntegersOutOfRangeReadAsZero)
{
    // Numbers past the qint64 range, texts that look like numbers, NaN and infinity, all written
    // as raw JSON.
    const QString path = testing::makeTempDir("prefs") + "/ints.json";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"huge": 1e300, "tiny": -1e300, "edge": 9223372036854775807, "text": "1e300", "nan": "nan",
                  "inf": "-inf", "whole": 42.9, "spaced": " -17 ", "low": -9.2e18})");
    file.close();
    UserDefaults defaults("test.ints", path);
    const struct {
        const char* key;
        qint64 expected;
    } cases[] = {{"huge", 0}, {"tiny", 0}, {"edge", 0}, {"text", 0}, {"nan", 0}, {"inf", 0},
                 {"whole", 42}, {"spaced", -17}, {"low", -9200000000000000000}};
    for (const auto& c : cases)
        EXPECT_EQ(defaults.integerValue(c.key), c.expected) << c.key;
}

} // namespace
} // namespace korvel
