// What stands where a store, a log or a Korvel folder belongs is not always what Korvel made there:
// a named pipe, a link to someone else's file, a folder, a home that is no folder, the leftovers
// of a write that a crash cut short. Each is met on the real file system.
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/private_paths.h"
#include "platform/regular_file.h"
#include "tests/support/file_with_mode.h"
#include "tests/support/named_pipe.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& data, mode_t mode = 0600)
{
    testing::writeFileWithMode(path, data, mode);
}

using testing::typeAndModeOf;

// Sets an environment variable for one scope, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<QByteArray> value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            saved_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        if (saved_)
            qputenv(name_, *saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

TEST(RegularFile, APipeIsNeverOpenedAndALinkIsFollowedOnlyWhenAllowed)
{
    const QString folder = testing::makeTempDir("kinds");
    ASSERT_TRUE(testing::makeNamedPipe(folder + "/pipe"));
    QDir().mkpath(folder + "/folder");
    writeFile(folder + "/file", "words");
    QFile::link(folder + "/file", folder + "/link");
    QFile::link(folder + "/gone", folder + "/dangling");
    using Outcome = RegularFile::Contents::Outcome;
    struct Case {
        const char* name;
        bool followLinks;
        Outcome outcome;
        QString reason;
        QByteArray data;
    };
    const Case cases[] = {
        {"file", false, Outcome::read, "", "words"},
        {"link", true, Outcome::read, "", "words"},
        {"link", false, Outcome::notRegular, "a link", ""},
        {"dangling", true, Outcome::missing, "", ""},
        {"nothing", true, Outcome::missing, "", ""},
        {"pipe", true, Outcome::notRegular, "a named pipe", ""},
        {"folder", true, Outcome::notRegular, "a folder", ""},
    };
    for (const Case& c : cases) {
        RegularFile::Contents contents;
        // Without a writer a pipe would hold an open for ever: it must return at once.
        ASSERT_TRUE(testing::returnsWithin([&] { contents = RegularFile::read(folder + "/" + c.name, c.followLinks); },
                                           folder + "/pipe", 5s))
            << c.name;
        EXPECT_EQ(contents.outcome, c.outcome) << c.name;
        EXPECT_EQ(contents.reason, c.reason) << c.name;
        EXPECT_EQ(contents.data, c.data) << c.name;
    }
    EXPECT_EQ(RegularFile::otherKind(folder + "/pipe"), QString("a named pipe"));
    EXPECT_EQ(RegularFile::otherKind(folder + "/file"), std::nullopt);
    EXPECT_EQ(RegularFile::otherKind(folder + "/link"), std::nullopt);
    EXPECT_EQ(RegularFile::otherKind(folder + "/nothing"), std::nullopt);
}

// A store's write replaces what it wrote before, and a link (its target untouched); a pipe or a
// folder of the user's there is left as it is, and the answer says what it is.
TEST(AtomicFile, NeverReplacesAPipeOrAFolderAndReplacesALinkWithoutWritingThroughIt)
{
    const QString folder = testing::makeTempDir("replace");
    ASSERT_TRUE(testing::makeNamedPipe(folder + "/pipe.json"));
    QDir().mkpath(folder + "/folder.json");
    const QString outside = testing::makeTempDir("outside") + "/theirs.json";
    writeFile(outside, "theirs", 0644);
    QFile::link(outside, folder + "/link.json");

    EXPECT_EQ(AtomicFile::write(folder + "/pipe.json", "{}"), folder + "/pipe.json is a named pipe, not a regular file");
    EXPECT_TRUE(S_ISFIFO(typeAndModeOf(folder + "/pipe.json")));
    EXPECT_EQ(AtomicFile::write(folder + "/folder.json", "{}"), folder + "/folder.json is a folder, not a regular file");
    EXPECT_TRUE(S_ISDIR(typeAndModeOf(folder + "/folder.json")));
    // No new file was left behind by the refusals.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"folder.json", "link.json", "pipe.json"}));

    EXPECT_EQ(AtomicFile::write(folder + "/link.json", "{}"), std::nullopt);
    EXPECT_TRUE(S_ISREG(typeAndModeOf(folder + "/link.json")));
    EXPECT_EQ(readFile(folder + "/link.json"), "{}");
    EXPECT_EQ(readFile(outside), "theirs");
    EXPECT_EQ(typeAndModeOf(outside) & 0777, 0644u);
}

// Only what a write of this very file made goes: a dot, the file's name, a dot and six letters or
// digits, a regular file of the user's.
TEST(AtomicFile, TheLeftoversOfAnUnfinishedWriteAreRemovedAndNothingElse)
{
    const QString folder = testing::makeTempDir("leftovers");
    const QString store = folder + "/history.json";
    writeFile(store, "[]");
    const QStringList leftovers{".history.json.Ab12Cd", ".history.json.zzzzzz", ".history.json.000000"};
    const QStringList others{".history.json.Ab12C",         ".history.json.Ab12Cd7",  "history.json.Ab12Cd",
                             ".history.json.Ab-2Cd",        ".history.jsonXAb12Cd",   ".other.json.Ab12Cd",
                             "history.json.corrupt-20250131T090507Z", ".history.json.Dir123", ".history.json.Lnk123"};
    for (const QString& name : leftovers)
        writeFile(folder + "/" + name, QByteArray(4096, 'w'));
    for (const QString& name : others.mid(0, 7))
        writeFile(folder + "/" + name, "keep");
    QDir().mkpath(folder + "/.history.json.Dir123");
    const QString outside = testing::makeTempDir("outside") + "/Lnk123";
    writeFile(outside, "theirs");
    QFile::link(outside, folder + "/.history.json.Lnk123");

    // A write in progress names its file the same way; it does not get in the way.
    EXPECT_EQ(AtomicFile::removeLeftovers(store), 3);
    QStringList expected = others;
    expected << "history.json";
    expected.sort();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              expected);
    EXPECT_EQ(readFile(outside), "theirs");
    EXPECT_EQ(readFile(store), "[]");
    EXPECT_EQ(AtomicFile::removeLeftovers(store), 0);
    // What AtomicFile::write makes and leaves is exactly that form: none is left after a write.
    ASSERT_EQ(AtomicFile::write(store, "[1]"), std::nullopt);
    EXPECT_EQ(AtomicFile::removeLeftovers(store), 0);
}

// A recordings folder or a logs folder that is a link leads out of Korvel's folders: the launch's
// tightening changes neither it nor what it holds, and says so.
TEST(PrivatePaths, TheTighteningNeverGoesThroughALinkedFolder)
{
    const QString home = QDir::homePath();
    const QString elsewhere = testing::makeTempDir("elsewhere");
    ::chmod(QFile::encodeName(elsewhere).constData(), 0755);
    writeFile(elsewhere + "/2025-01-31T09-05-00Z.wav", "RIFF", 0644);
    writeFile(elsewhere + "/notes.txt", "not Korvel's", 0644);
    QDir(home + "/Library/Logs/Korvel").removeRecursively();
    QDir().mkpath(home + "/Library/Logs");
    ASSERT_TRUE(QFile::link(elsewhere, home + "/Library/Logs/Korvel"));
    writeFile(home + "/Library/Logs/Korvel.log", "words", 0644);

    const QStringList notes = PrivatePaths::tightenUserFiles();
    EXPECT_EQ(typeAndModeOf(elsewhere) & 0777, 0755u);
    EXPECT_EQ(typeAndModeOf(elsewhere + "/2025-01-31T09-05-00Z.wav") & 0777, 0644u);
    EXPECT_EQ(typeAndModeOf(elsewhere + "/notes.txt") & 0777, 0644u);
    // The real folder beside it is still tightened.
    EXPECT_EQ(typeAndModeOf(home + "/Library/Logs/Korvel.log") & 0777, 0600u);
    ASSERT_EQ(notes.size(), 1) << notes.join('\n').toStdString();
    EXPECT_EQ(notes.first(), home + "/Library/Logs/Korvel is a link to " + elsewhere +
                                 "; left its permissions and those of what it holds as they are");
    QFile::remove(home + "/Library/Logs/Korvel");
}

TEST(Paths, WithoutHomeTheAccountsHomeIsUsedNeverTheRootOfTheFileSystem)
{
    const struct passwd* account = ::getpwuid(::getuid());
    ASSERT_TRUE(account && account->pw_dir);
    const QString accountHome = QFile::decodeName(account->pw_dir);
    for (const std::optional<QByteArray>& value : {std::optional<QByteArray>(), std::optional<QByteArray>("")}) {
        ScopedVariable home("HOME", value);
        EXPECT_EQ(Paths::home(), accountHome);
        EXPECT_EQ(Paths::logsFolder(), accountHome + "/Library/Logs");
    }
    ScopedVariable home("HOME", QByteArray("/some/home"));
    EXPECT_EQ(Paths::home(), "/some/home");
}

TEST(PrivatePaths, AHomeKorvelCannotKeepItsFilesInIsSaidWithWhy)
{
    const QString folder = testing::makeTempDir("homes");
    writeFile(folder + "/file", "x");
    struct Case {
        QString home;
        std::optional<QString> problem;
    };
    const auto problem = [](const QString& home, const QString& why) {
        return "Korvel cannot keep its files in the home folder " + home + " (" + why +
               "): settings, history and the debug log are not saved.";
    };
    const Case cases[] = {
        {folder + "/file", problem(folder + "/file", "it is not a folder")},
        {folder + "/missing", problem(folder + "/missing", "No such file or directory")},
        {folder + "/fine", std::nullopt},
    };
    QDir().mkpath(folder + "/fine");
    for (const Case& c : cases) {
        ScopedVariable home("HOME", QFile::encodeName(c.home));
        EXPECT_EQ(PrivatePaths::homeProblem(), c.problem) << c.home.toStdString();
    }
    // A usable home now holds Korvel's folders.
    EXPECT_TRUE(QFileInfo(folder + "/fine/Library/Application Support/Korvel").isDir());
    EXPECT_TRUE(QFileInfo(folder + "/fine/Library/Preferences").isDir());
}

} // namespace
} // namespace korvel
