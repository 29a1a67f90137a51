// Finding applications among fixture desktop entries in private XDG folders, and spoken web
// addresses.
#include "commands/app_locator.h"

#include "commands/application_windows.h"
#include "platform/desktop_entries.h"
#include "platform/sim/sim_desktop_entries.h"
#include "platform/sim/sim_windows.h"
#include "platform/sim/sim_workspace.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace korvel {
namespace {

using VoiceCommands::OpenTarget;

// Parent folders are made first, so nested paths such as first/kde exist. Truncate lets a later
// write replace an earlier body, and the assertion only returns from this helper.
void writeEntry(const QString& path, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(body);
}

QByteArray app(const QByteArray& name, const QByteArray& extra = {})
{
    // A minimal application entry; any extra lines go after Exec and must end with their own
    // newline.
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n" + extra;
}

// Three folders stand in for the desktop's data: user through XDG_DATA_HOME, then first and
// second, in that order, through XDG_DATA_DIRS.
class AppLocatorFindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testing::makeTempDir("xdg");
        user = root + "/home/applications";
        first = root + "/first/applications";
        second = root + "/second/applications";
        qputenv("XDG_DATA_HOME", (root + "/home").toLocal8Bit());
        qputenv("XDG_DATA_DIRS", (root + "/first:" + root + "/second").toLocal8Bit());

        writeEntry(second + "/google-chrome.desktop", app("Google Chrome", "StartupWMClass=Google-chrome\n"));
        writeEntry(second + "/code.desktop", app("Visual Studio Code"));
        writeEntry(second + "/settings.desktop", app("System Settings"));
        writeEntry(second + "/docs.desktop", app("Google Docs"));
        writeEntry(second + "/ps.desktop", app("Adobe Photoshop 2024"));
        writeEntry(first + "/word.desktop", app("Microsoft Word"));
        // The same name in the user's folder and in two system folders: the user's wins, then
        // the earlier system folder; within a folder the file name decides.
        writeEntry(second + "/calc.desktop", app("Calculator"));
        writeEntry(first + "/z-calc.desktop", app("Calculator"));
        writeEntry(user + "/my-calc.desktop", app("Calculator"));
        writeEntry(first + "/b-term.desktop", app("Terminal"));
        writeEntry(first + "/a-term.desktop", app("Terminal"));
        // A user's file overrides a system file of the same id, even to hide it.
        writeEntry(second + "/ghost.desktop", app("Ghost Writer"));
        // The user's ghost.desktop shares its id with the system file and is hidden, so "Ghost
        // Writer" must find nothing at all.
        writeEntry(user + "/ghost.desktop", app("Ghost Writer", "Hidden=true\n"));
        writeEntry(first + "/editor.desktop", app("Old Editor"));
        writeEntry(user + "/editor.desktop", app("New Editor"));
        // Each of these should be passed over or found for one reason. NoDisplay hides an entry. A
        // TryExec pointing at a missing program rules an entry out, while sh on the path keeps
        // "Present Tool". A Link entry is not an application, a translated Name[fr] is not
        // matched, a file without a Desktop Entry group is ignored, and an entry in a subfolder is
        // still found.
        writeEntry(first + "/secret.desktop", app("Secret Tool", "NoDisplay=true\n"));
        writeEntry(first + "/missing.desktop", app("Missing Tool", "TryExec=/nonexistent/missing-tool\n"));
        writeEntry(first + "/present.desktop", app("Present Tool", "TryExec=sh\n"));
        writeEntry(first + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Homepage\nURL=https://example.org\n");
        writeEntry(first + "/translated.desktop",
                   "[Desktop Entry]\nName[fr]=Lecteur\nType=Application\nName=Media Player\nExec=true\n");
        writeEntry(first + "/other-group.desktop", "[Desktop Action new]\nName=Not An App\n");
        writeEntry(first + "/kde/konsole.desktop", app("Konsole"));
    }
    void TearDown() override
    {
        // Unset, so no later test reads these temporary folders.
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_DATA_DIRS");
    }

    QString root, user, first, second;
    AppLocator apps; // its index is read afresh from these folders
};

TEST_F(AppLocatorFindTest, FindsEntriesByNameAliasAndVendorPrefix)
{
    struct Case {
        const char* spoken;
        QString entry; // empty: nothing found
    };
    // The cases cover aliases ("VS Code", "System Preferences") and a leading vendor word dropped
    // ("Chrome", "Docs", "word"). "Photoshop" is found despite the trailing year, and matching
    // ignores case and hyphens. "Excel" and "Sheets" have no entry.
    const Case cases[] = {
        {"Chrome", second + "/google-chrome.desktop"},
        {"google chrome", second + "/google-chrome.desktop"},
        {"VS Code", second + "/code.desktop"},
        {"Code", second + "/code.desktop"},
        {"visual-studio code", second + "/code.desktop"},
        {"System Preferences", second + "/settings.desktop"},
        {"settings", second + "/settings.desktop"},
        {"Docs", second + "/docs.desktop"},
        {"word", first + "/word.desktop"},
        {"Photoshop", second + "/ps.desktop"},
        {"Calculator", user + "/my-calc.desktop"},
        {"terminal", first + "/a-term.desktop"},
        {"Ghost Writer", {}},
        {"Old Editor", {}},
        {"new editor", user + "/editor.desktop"},
        {"Secret Tool", {}},
        {"Missing Tool", {}},
        {"Present Tool", first + "/present.desktop"},
        {"Homepage", {}},
        {"media player", first + "/translated.desktop"},
        {"Lecteur", {}},
        {"Not An App", {}},
        {"Konsole", first + "/kde/konsole.desktop"},
        {"Excel", {}},
        {"Sheets", {}},
    };
    for (const Case& c : cases) {
        const std::optional<QUrl> found = apps.find(c.spoken);
        // A missing result becomes an empty path, which the cases use for "nothing found".
        EXPECT_EQ(found ? found->toLocalFile() : QString(), c.entry) << c.spoken;
    }
}

// The program an entry starts is what a window's process is matched with.
TEST_F(AppLocatorFindTest, AnEntrysProgramIsTheFileNameOfExecsFirstWordPastEnv)
{
    struct Case {
        const char* exec;
        const char* program;
    };
    // Exec handling shown by the cases: field codes such as %U are ignored, a quoted path may hold
    // spaces, and env is skipped along with its VAR=value words or its -u option and that option's
    // argument. An empty Exec gives an empty program.
    const Case cases[] = {
        {"/usr/bin/kwrite %U", "kwrite"},
        {"mousepad", "mousepad"},
        {"\"/opt/My Editor/bin/editor\" --new-window %F", "editor"},
        {"env GDK_BACKEND=x11 LANG=C /usr/bin/gedit %U", "gedit"},
        {"env -u FOO tool", "tool"},
        {"", ""},
    };
    const int count = int(std::size(cases));
    for (int i = 0; i < count; ++i)
        writeEntry(user + "/exec-" + QString::number(i) + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=Exec " + QByteArray::number(i) + "\nExec=" + cases[i].exec + "\n");
    QHash<QString, QString> programs;
    for (const DesktopEntry& entry : DesktopEntries::system().applications())
        programs.insert(entry.id, entry.program);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(programs.value("exec-" + QString::number(i), "(no entry)"), cases[i].program) << cases[i].exec;
}

TEST_F(AppLocatorFindTest, TheIndexIsBuiltOnceAndNotForANameOfPunctuation)
{
    SimDesktopEntries entries;
    entries.set({{"/apps/calc.desktop", "calc", "Calculator", {}, {}}, {"/apps/photo.desktop", "photo", "Photoshop", {}, {}}});
    // Built from the simulated entries alone, so the lookups below never touch the folders set up
    // by the fixture.
    apps = AppLocator({&entries, nullptr});
    EXPECT_EQ(apps.find("...!?"), std::nullopt);
    EXPECT_EQ(apps.find(""), std::nullopt);
    // Names with no letters, like "...!?" and "", return nothing before any read, so the count
    // stays 0.
    EXPECT_EQ(entries.reads(), 0);
    // A name installed as itself beats the alias.
    EXPECT_EQ(apps.find("photoshop"), QUrl::fromLocalFile("/apps/photo.desktop"));
    EXPECT_EQ(apps.find("calculator."), QUrl::fromLocalFile("/apps/calc.desktop"));
    entries.set({});
    EXPECT_EQ(apps.find("calculator"), QUrl::fromLocalFile("/apps/calc.desktop"));
    // Emptying the source after the first read changes nothing: the index made on that read is
    // kept, and the source is read only once.
    EXPECT_EQ(entries.reads(), 1);
}

TEST(AppLocatorWebsiteTest, TurnsSpokenAddressesIntoHttpAndHttpsUrls)
{
    struct Case {
        const char* spoken;
        const char* url; // null: not an address
    };
    // Spoken "dot" and "slash" become "." and "/", case is lowered, and trailing punctuation and
    // spaces after dots are dropped. https is added when no scheme is written. The last label must
    // be at least two letters with no digits, which rules out "c", "c0m" and "version 1.2".
    const Case cases[] = {
        {"example dot com", "https://example.com"},
        {"Example dot COM slash docs", "https://example.com/docs"},
        {"news dot example dot org slash world slash europe", "https://news.example.org/world/europe"},
        {"example.com.", "https://example.com"},
        {"example.com?!", "https://example.com"},
        {"docs. example. com", "https://docs.example.com"},
        {"hello world", nullptr},
        {"example dot c", nullptr},
        {"version 1.2", nullptr},
        {"example dot c0m", nullptr},
        {"...", nullptr},
        // A written scheme is kept; a name that merely begins with the letters "http" is a host.
        {"http://example.com", "http://example.com"},
        {"https://example.com/a", "https://example.com/a"},
        {"httpbin dot org", "https://httpbin.org"},
        {"https dot example dot com", "https://https.example.com"},
        // A slash spoken before the address never leaves the URL without its host.
        {"/example dot com", "https://example.com"},
        {"https:///example.com", "https://example.com"},
        {"/ slash docs", nullptr},
        // Nothing but http and https.
        {"ftp://example.com", nullptr},
        {"file:///etc/passwd.txt", nullptr},
        {"javascript:alert(1).com", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<QUrl> url = AppLocator::website(c.spoken);
        EXPECT_EQ(url ? url->toString() : QString(), c.url ? QString(c.url) : QString()) << c.spoken;
        if (url) {
            // Every address that is accepted must carry a host.
            EXPECT_FALSE(url->host().isEmpty()) << c.spoken;
        }
    }
}

TEST(AppLocatorOpenTest, OpensThroughTheWorkspaceAndReportsWhetherItWorked)
{
    SimWorkspace workspace;
    SimDesktopEntries entries;
    SimWindows windows;
    entries.set({{"/apps/calc.desktop", "calc", "Calculator", {}, "calc"}});
    const AppLocator apps({&entries, &workspace, &windows});
    // Entries go to the workspace as applications and addresses as URLs. The URL with a space
    // reaches the workspace as the same QUrl it was given.
    EXPECT_TRUE(apps.open(OpenTarget::app(QUrl::fromLocalFile("/apps/calc.desktop"))));
    EXPECT_TRUE(apps.open(OpenTarget::website(QUrl("https://example.com/a b"))));
    EXPECT_EQ(workspace.openedApplications(), QStringList{"/apps/calc.desktop"});
    EXPECT_EQ(workspace.openedUrls(), QList<QUrl>{QUrl("https://example.com/a b")});

    // Only http and https addresses and local entries go further.
    for (const OpenTarget& target : {OpenTarget::website(QUrl("file:///etc/passwd")), OpenTarget::website(QUrl("ftp://example.com")),
                                     OpenTarget::website(QUrl("https://")), OpenTarget::app(QUrl("https://example.com/x.desktop"))}) {
        const AppLocator::OpenResult result = apps.open(target);
        EXPECT_FALSE(result.ok) << target.url.toString().toStdString();
        EXPECT_FALSE(result.error.isEmpty());
    }
    EXPECT_EQ(workspace.openedUrls().size(), 1);
    EXPECT_EQ(workspace.openedApplications().size(), 1);

    // The workspace's own failure text comes back unchanged in the result's error.
    workspace.failUrls("no application is set to open https addresses");
    const AppLocator::OpenResult failed = apps.open(OpenTarget::website(QUrl("https://example.com")));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "no application is set to open https addresses");
}

// Which windows count as the application's: the entry's StartupWMClass alone when it has one,
// else its id (whole or its last part), else the program it starts (launchers never count).
TEST(ApplicationWindowsTest, AWindowBelongsToTheEntryThatNamesItsClassIdOrProgram)
{
    using Window = FrontmostApplication::Window;
    struct Case {
        const char* what;
        DesktopEntry entry;
        Window window;
        QString program;
        bool belongs;
    };
    // The second case shows the class deciding alone. The entry names class crx_abc and the
    // window's class is Google-chrome, so the window does not belong, even though both share the
    // program google-chrome-stable.
    const Case cases[] = {
        {"class", {"/a/chrome.desktop", "google-chrome", "Google Chrome", "Google-chrome", "google-chrome-stable"},
         {1, 0, "google-chrome", "Google-chrome", {}, {}}, {}, true},
        {"class decides alone: a web app of the browser's program",
         {"/a/app.desktop", "chrome-app", "Mail", "crx_abc", "google-chrome-stable"},
         {1, 7, "google-chrome", "Google-chrome", {}, {}}, "google-chrome-stable", false},
        {"id", {"/a/mousepad.desktop", "mousepad", "Mousepad", {}, "mousepad"}, {1, 0, "mousepad", "Mousepad", {}, {}}, {}, true},
        {"last part of a reverse-DNS id", {"/a/c.desktop", "org.gnome.Calculator", "Calculator", {}, "gnome-calculator"},
         {1, 0, "gnome-calculator", "Calculator", {}, {}}, {}, true},
        {"program", {"/a/k.desktop", "org.kde.kwrite", "KWrite", {}, "kwrite"}, {1, 9, "kwrite", "kwrite", {}, {}}, "kwrite", true},
        {"program of another window", {"/a/k.desktop", "editor", "Editor", {}, "kwrite"}, {1, 9, "xterm", "XTerm", {}, {}}, "xterm", false},
        {"a launcher's program says nothing", {"/a/p.desktop", "tool", "Tool", {}, "python3"}, {1, 9, "other", "Other", {}, {}}, "python3", false},
        {"nothing to match", {"/a/e.desktop", "empty", "Empty", {}, {}}, {1, 0, {}, {}, {}, {}}, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ApplicationWindows::belongsTo(c.entry, c.window, c.program), c.belongs) << c.what;
}

TEST(AppLocatorOpenTest, BringsARunningApplicationForwardAndStartsOnlyOneWithoutAWindow)
{
    SimWorkspace workspace;
    SimDesktopEntries entries;
    SimWindows windows;
    // The editor entry names class "Editor", which matches windows 10 and 12. The terminal entry
    // has no class, and no window matches its id or program.
    entries.set({{"/apps/editor.desktop", "org.example.Editor", "Editor", "Editor", "editor"},
                 {"/apps/term.desktop", "term", "Terminal", {}, "term"}});
    windows.add({10, 100, "editor", "Editor", "notes.txt", {}});
    windows.add({11, 101, "other", "Other", "other", {}});
    windows.add({12, 100, "editor", "Editor", "todo.txt", {}}, true);
    windows.add({13, 102, "other", "Other", "other", {}}, true);
    const AppLocator apps({&entries, &workspace, &windows});

    // The newest of its windows comes forward; nothing is started.
    EXPECT_TRUE(apps.open(OpenTarget::app(QUrl::fromLocalFile("/apps/editor.desktop"))));
    // Only window 12 is activated, and nothing is started through the workspace.
    EXPECT_EQ(windows.activations(), QList<quint64>{12});
    EXPECT_TRUE(workspace.openedApplications().isEmpty());

    // No window: started.
    EXPECT_TRUE(apps.open(OpenTarget::app(QUrl::fromLocalFile("/apps/term.desktop"))));
    EXPECT_EQ(workspace.openedApplications(), QStringList{"/apps/term.desktop"});

    // A window that the window manager cannot be asked to raise: started as before.
    windows.setManaged(false);
    EXPECT_TRUE(apps.open(OpenTarget::app(QUrl::fromLocalFile("/apps/editor.desktop"))));
    // The editor start is added after the earlier terminal start, so the list shows both launches
    // in order.
    EXPECT_EQ(workspace.openedApplications(), (QStringList{"/apps/term.desktop", "/apps/editor.desktop"}));
}

} // namespace
} // namespace korvel
