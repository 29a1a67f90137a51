// The files and paths around the stores as the real application meets them at its launch, on a
// real X server: a socket another local user put in /tmp first, one home under two spellings, a
// named pipe where a store belongs, what a crashed write left behind, links in the log's and the
// recordings' places, a home that cannot be used. Each launch has a home of its own; the other user
// is a real account (made with useradd when missing: the tests run as root) whose processes run
// through setpriv.
#include "app/window/single_instance.h"
#include "tests/support/desktop_session.h"
#include "tests/support/file_with_mode.h"
#include "tests/support/named_pipe.h"
#include "tests/support/pump_until.h"
#include "tests/support/run_korvel.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::pumpUntil;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data, mode_t mode = 0600)
{
    testing::writeFileWithMode(path, data, mode);
}

using testing::typeAndModeOf;

// A second local account for what another user can do. Made once when missing.
struct OtherUser {
    static constexpr const char* name = "korvel-other";
    uid_t uid = 0;
    gid_t gid = 0;

    // Nothing, with the reason in `why`, when there is no such account and none can be made.
    static std::optional<OtherUser> ensure(std::string& why)
    {
        if (::geteuid() != 0) {
            why = "running a process as another user needs root";
            return std::nullopt;
        }
        if (!::getpwnam(name))
            QProcess::execute("useradd", {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                          "/usr/sbin/nologin", "--user-group", name});
        const struct passwd* account = ::getpwnam(name);
        if (!account) {
            why = "useradd could not make the account korvel-other";
            return std::nullopt;
        }
        return OtherUser{account->pw_uid, account->pw_gid};
    }

    // The arguments of setpriv that run `program` as this user.
    QStringList command(const QString& program, const QStringList& arguments) const
    {
        return QStringList{"--reuid=" + QString::number(uid), "--regid=" + QString::number(gid), "--clear-groups",
                           program} +
               arguments;
    }

    // A new folder of this user's, outside the test's home (which only root may enter).
    QString makeFolder(const QString& name, mode_t mode = 0700) const
    {
        QTemporaryDir dir(QDir::tempPath() + "/korvel-" + name + "-XXXXXX");
        dir.setAutoRemove(false);
        const QByteArray path = QFile::encodeName(dir.path());
        EXPECT_EQ(::chown(path.constData(), uid, gid), 0);
        ::chmod(path.constData(), mode);
        return dir.path();
    }
};

// A small program of the other user's that listens on a local socket and accepts every caller,
// as a process that took Korvel's socket name first would.
const char* squatter = R"(
import os, socket, sys
path = sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o777)
server.listen(8)
print("READY", flush=True)
while True:
    client, _ = server.accept()
    client.close()
)";

// Connects to a local socket; exit status 0 when it could.
const char* caller = R"(
import socket, sys
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    client.connect(sys.argv[1])
except OSError as error:
    print(error, flush=True)
    sys.exit(1)
)";

class LaunchFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_app_x11";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
    }

    void SetUp() override
    {
        home = testing::makeTempDir("home");
        runtime = testing::makeTempDir("run");
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
    }

    void TearDown() override { korvel.stop(); }

    QProcessEnvironment environment(const QString& homeFolder) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", homeFolder);
        environment.insert("XDG_RUNTIME_DIR", runtime);
        environment.insert("DISPLAY", server->display());
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("HF_HUB_OFFLINE", "1");
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        return environment;
    }

    QString logOf(const QString& homeFolder) const
    {
        return QString::fromUtf8(readFile(homeFolder + "/Library/Logs/Korvel.log"));
    }

    // Starts the application in `homeFolder` and waits until its launch has been logged.
    bool launch(const QString& homeFolder, std::chrono::milliseconds timeout = 60s)
    {
        if (!korvel.start(testing::korvelExecutable(), {}, environment(homeFolder)))
            return false;
        return pumpUntil([&] { return logOf(homeFolder).contains(" Launched. "); }, timeout);
    }

    // Quits it as a logout does and waits for the end.
    bool quit()
    {
        korvel.process()->terminate();
        return pumpUntil([&] { return !korvel.running(); }, 30s);
    }

    // The socket path the application computes under this environment.
    QString socketOf(const QString& homeFolder) const
    {
        const QByteArray savedHome = qgetenv("HOME"), savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("HOME", QFile::encodeName(homeFolder));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString name = SingleInstance::serverName();
        qputenv("HOME", savedHome);
        if (savedRuntime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", savedRuntime);
        return name;
    }

    static testing::XvfbServer* server;
    QString home, runtime;
    ChildProcess korvel;
};

testing::XvfbServer* LaunchFiles::server = nullptr;

// Any local user may create files in /tmp. A socket there under the name an instance would use
// made Korvel believe it was running already, and leave.
TEST_F(LaunchFiles, ASocketAnotherUserPutInTmpFirstDoesNotKeepKorvelFromStarting)
{
    std::string why;
    const std::optional<OtherUser> other = OtherUser::ensure(why);
    if (!other)
        GTEST_SKIP() << why;
    // The name that a guess from the user id and the home's path gives.
    const QString guessed = QStringLiteral("/tmp/korvel-%1-%2")
                                .arg(::getuid())
                                .arg(QString::fromLatin1(
                                    QCryptographicHash::hash(home.toUtf8(), QCryptographicHash::Sha256).toHex().left(12)));
    QFile::remove(guessed);
    ChildProcess squat;
    ASSERT_TRUE(squat.start("setpriv", other->command("/usr/bin/python3", {"-c", squatter, guessed})));
    ASSERT_EQ(squat.readLine(15s).value_or(""), "READY") << squat.standardError().toStdString();

    ASSERT_TRUE(launch(home)) << logOf(home).toStdString() << korvel.standardError().toStdString();
    EXPECT_TRUE(korvel.running());
    EXPECT_FALSE(korvel.process()->readAllStandardOutput().contains("already running"));

    // Its own socket is where the other user cannot even reach it, and it answers a second launch.
    const QString socket = socketOf(home);
    EXPECT_TRUE(socket.startsWith(runtime + "/")) << socket.toStdString();
    EXPECT_TRUE(S_ISSOCK(typeAndModeOf(socket))) << socket.toStdString();
    QProcess reach;
    reach.start("setpriv", other->command("/usr/bin/python3", {"-c", caller, socket}));
    ASSERT_TRUE(reach.waitForFinished(15000));
    EXPECT_NE(reach.exitCode(), 0) << "the other user reached the socket";
    const testing::KorvelRun second = testing::runKorvel({}, environment(home), 60000);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.out.trimmed(), "Korvel is already running; its Command Center is shown.");
    EXPECT_TRUE(quit());
    squat.stop();
    QFile::remove(guessed);
}

// HOME through a link is the same home: a second instance there would fight the first over the
// shortcut and the triggers and write over the history the first one saves.
TEST_F(LaunchFiles, OneHomeUnderTwoSpellingsRunsOneInstance)
{
    const QString spelling = testing::makeTempDir("spelling") + "/home";
    ASSERT_TRUE(QFile::link(home, spelling));
    ASSERT_TRUE(launch(home)) << logOf(home).toStdString() << korvel.standardError().toStdString();
    const testing::KorvelRun second = testing::runKorvel({}, environment(spelling), 30000);
    EXPECT_TRUE(second.finished) << "a second instance ran in the same home";
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out.trimmed(), "Korvel is already running; its Command Center is shown.");
    EXPECT_TRUE(korvel.running());
    EXPECT_TRUE(quit());
}

// Opening a named pipe waits for a writer that never comes: the launch stopped before its first
// line, with no window and no message. The pipe is the user's and stays as it is.
TEST_F(LaunchFiles, ANamedPipeAtTheSettingsOrTheHistoryNeitherHoldsTheLaunchNorIsReplaced)
{
    struct Case {
        const char* what;
        QString relative;
        QString logged;
    };
    const Case cases[] = {
        {"settings", "Library/Preferences/local.stt.Korvel.json", "Settings file "},
        {"history", "Library/Application Support/Korvel/history.json", "History file "},
    };
    for (const Case& c : cases) {
        SetUp();
        const QString path = home + "/" + c.relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(testing::makeNamedPipe(path));
        EXPECT_TRUE(launch(home, 30s)) << c.what << " held the launch\n" << logOf(home).toStdString();
        EXPECT_TRUE(logOf(home).contains(c.logged + path + " is a named pipe, not a regular file; left it alone"))
            << logOf(home).toStdString();
        EXPECT_TRUE(quit()) << c.what;
        EXPECT_TRUE(S_ISFIFO(typeAndModeOf(path))) << c.what;
        korvel.stop();
    }
}

// A write cut short by a crash leaves its new file beside the store, holding the user's words;
// the next launch removes exactly those, and nothing that only looks like them.
TEST_F(LaunchFiles, TheLeftoversOfAWriteACrashCutShortAreRemovedAtTheNextLaunch)
{
    const QString support = home + "/Library/Application Support/Korvel";
    const QString preferences = home + "/Library/Preferences";
    const QByteArray words = QByteArray("[{\"text\":\"what the user said\"}]").repeated(30000);
    const QStringList leftovers{support + "/.history.json.Q7fk2P", support + "/.history.json.a0B9zz",
                                preferences + "/.local.stt.Korvel.json.Xy98Zw"};
    const QStringList kept{support + "/.history.json.bak", support + "/history.json.Q7fk2P",
                           preferences + "/.local.stt.Hollin.json.Xy98Zw"};
    for (const QString& path : leftovers)
        writeFile(path, words);
    for (const QString& path : kept)
        writeFile(path, "keep");
    ASSERT_TRUE(launch(home)) << logOf(home).toStdString();
    for (const QString& path : leftovers)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    for (const QString& path : kept)
        EXPECT_EQ(readFile(path), "keep") << path.toStdString();
    EXPECT_TRUE(logOf(home).contains("Removed 2 temporary files left beside " + support + "/history.json"))
        << logOf(home).toStdString();
    EXPECT_TRUE(logOf(home).contains("Removed 1 temporary file left beside " + preferences + "/local.stt.Korvel.json"));
    EXPECT_TRUE(quit());
}

// A log that is a link to someone's readable file carried every dictated word there; a linked
// recordings folder had its permissions, and those of what it holds, tightened through the link.
TEST_F(LaunchFiles, TheLaunchNeitherWritesNorTightensThroughALink)
{
    const QString elsewhere = testing::makeTempDir("elsewhere");
    ::chmod(QFile::encodeName(elsewhere).constData(), 0755);
    const QString shared = elsewhere + "/shared.log";
    writeFile(shared, "their notes\n", 0644);
    writeFile(elsewhere + "/recordings/2025-01-31T09-05-00Z.wav", "RIFF", 0644);
    ::chmod(QFile::encodeName(elsewhere + "/recordings").constData(), 0755);
    QDir().mkpath(home + "/Library/Logs");
    ASSERT_TRUE(QFile::link(shared, home + "/Library/Logs/Korvel.log"));
    ASSERT_TRUE(QFile::link(elsewhere + "/recordings", home + "/Library/Logs/Korvel"));

    ASSERT_TRUE(launch(home)) << logOf(home).toStdString() << korvel.standardError().toStdString();
    EXPECT_EQ(readFile(shared), "their notes\n");
    EXPECT_EQ(typeAndModeOf(shared) & 0777, 0644u);
    EXPECT_EQ(typeAndModeOf(elsewhere + "/recordings") & 0777, 0755u);
    EXPECT_EQ(typeAndModeOf(elsewhere + "/recordings/2025-01-31T09-05-00Z.wav") & 0777, 0644u);
    const QString log = home + "/Library/Logs/Korvel.log";
    EXPECT_TRUE(S_ISREG(typeAndModeOf(log)));
    EXPECT_EQ(typeAndModeOf(log) & 0777, 0600u);
    EXPECT_TRUE(logOf(home).contains("Debug log " + log + " was a link to " + shared + "; replaced the link"))
        << logOf(home).toStdString();
    EXPECT_TRUE(logOf(home).contains(home + "/Library/Logs/Korvel is a link to " + elsewhere +
                                     "/recordings; left its permissions and those of what it holds as they are"));
    EXPECT_TRUE(quit());
}

// One entry with a bad field hid the whole history (the file went aside whole and the History
// pane showed nothing): the entries that read are kept, only the other goes aside.
TEST_F(LaunchFiles, OneDamagedHistoryEntryIsSetAsideAloneAndTheOthersStay)
{
    const QString support = home + "/Library/Application Support/Korvel";
    const QByteArray good1 = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:05:07Z","app":"Editor",)"
                             R"("mode":"Live","gesture":"Tap","duration":3.25,"text":"first words","flagged":false})";
    const QByteArray bad = R"({"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:06:07Z","app":"Editor",)"
                           R"("mode":"Live","gesture":"Tap","duration":"long","text":"damaged","flagged":false})";
    const QByteArray good2 = R"({"id":"2F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:07:07Z","app":"Mail",)"
                             R"("mode":"On release","gesture":"Hold","duration":1,"text":"second words","flagged":true})";
    writeFile(support + "/history.json", "[" + good1 + "," + bad + "," + good2 + "]");
    ASSERT_TRUE(launch(home)) << logOf(home).toStdString();
    EXPECT_TRUE(quit());

    const QJsonArray history = QJsonDocument::fromJson(readFile(support + "/history.json")).array();
    ASSERT_EQ(history.size(), 2) << readFile(support + "/history.json").toStdString();
    EXPECT_EQ(history.at(0).toObject()["text"].toString(), "first words");
    EXPECT_EQ(history.at(1).toObject()["text"].toString(), "second words");
    const QStringList aside = QDir(support).entryList({"history.json.corrupt-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(support + "/" + aside.first())).array(),
              QJsonArray{QJsonDocument::fromJson(bad).object()});
    EXPECT_TRUE(logOf(home).contains("1 history entry could not be read; kept it in " + support + "/" + aside.first()))
        << logOf(home).toStdString();
}

// A home that is a regular file, or one the user cannot write that holds nothing of Korvel's yet:
// nothing the user does could be kept, and a terminal must say so before anything else.
TEST_F(LaunchFiles, AHomeKorvelCannotUseIsSaidOnStandardError)
{
    const QString file = testing::makeTempDir("filehome") + "/home";
    writeFile(file, "not a folder");
    ASSERT_TRUE(korvel.start(testing::korvelExecutable(), {}, environment(file)));
    const QByteArray expected = "Korvel cannot keep its files in the home folder " + QFile::encodeName(file) +
                                " (it is not a folder): settings, history and the debug log are not saved.\n";
    QByteArray err;
    EXPECT_TRUE(pumpUntil([&] { return (err += korvel.standardError()).contains(expected); }, 30s)) << err.toStdString();
    EXPECT_TRUE(err.startsWith(expected)) << err.toStdString();
    EXPECT_TRUE(quit());
    EXPECT_EQ(readFile(file), "not a folder");

    std::string why;
    const std::optional<OtherUser> other = OtherUser::ensure(why);
    if (!other)
        GTEST_SKIP() << why;
    // Read-only for its user: root's, 0555, empty.
    QTemporaryDir locked(QDir::tempPath() + "/korvel-readonly-home-XXXXXX");
    ::chmod(QFile::encodeName(locked.path()).constData(), 0555);
    QProcessEnvironment env = environment(locked.path());
    env.insert("XDG_RUNTIME_DIR", other->makeFolder("run"));
    ChildProcess app;
    ASSERT_TRUE(app.start("setpriv", other->command(testing::korvelExecutable(), {}), env));
    const QByteArray readOnly = "Korvel cannot keep its files in the home folder " +
                                QFile::encodeName(locked.path()) +
                                " (Permission denied): settings, history and the debug log are not saved.\n";
    err.clear();
    EXPECT_TRUE(pumpUntil([&] { return (err += app.standardError()).contains(readOnly); }, 30s)) << err.toStdString();
    EXPECT_TRUE(app.running()) << "it goes on without keeping anything";
    app.process()->terminate();
    EXPECT_TRUE(pumpUntil([&] { return !app.running(); }, 30s));
    EXPECT_EQ(QDir(locked.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

// Without HOME the files went to /Library at the root of the file system (written there when the
// user may, lost when not): they belong in the account's home.
TEST_F(LaunchFiles, WithoutHomeTheFilesGoToTheAccountsHome)
{
    std::string why;
    const std::optional<OtherUser> other = OtherUser::ensure(why);
    if (!other)
        GTEST_SKIP() << why;
    const QString accountHome = other->makeFolder("account-home");
    ASSERT_EQ(QProcess::execute("usermod", {"--home", accountHome, OtherUser::name}), 0);
    QProcessEnvironment env = environment(accountHome);
    env.remove("HOME");
    env.insert("XDG_RUNTIME_DIR", other->makeFolder("run"));
    ChildProcess app;
    ASSERT_TRUE(app.start("setpriv", other->command(testing::korvelExecutable(), {}), env));
    EXPECT_TRUE(pumpUntil([&] { return logOf(accountHome).contains(" Launched. "); }, 60s))
        << app.standardError().toStdString();
    app.process()->terminate();
    EXPECT_TRUE(pumpUntil([&] { return !app.running(); }, 30s));
    EXPECT_FALSE(QFileInfo::exists("/Library/Logs/Korvel.log"));
    QProcess::execute("usermod", {"--home", "/nonexistent", OtherUser::name});
}

} // namespace
} // namespace korvel
