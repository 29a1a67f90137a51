#include "app/history_store.h"

#include "commands/voice_commands.h"
#include "engine/debug_log.h"
#include "engine/recording_recovery.h"
#include "platform/paths.h"
#include "tests/support/log_lines.h"
#include "tests/support/named_pipe.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace korvel {
namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

HistoryEntry sample(const QString& text, std::optional<QString> wav = std::nullopt)
{
    return {QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")),
            QDateTime(QDate(2025, 1, 31), QTime(9, 5, 7), Qt::UTC),
            "Editor",
            HistoryEntry::liveMode,
            HistoryEntry::tapGesture,
            3.25,
            text,
            std::move(wav),
            false};
}

// The log lines the rebuild reads, as the controller and the recorder write them.
QByteArray logLines(std::initializer_list<const char*> lines)
{
    QByteArray text;
    for (const char* line : lines)
        text += QByteArray(line) + '\n';
    return text;
}

TEST(HistoryFile, WritesTheDocumentedFormatAndReadsItBack)
{
    const HistoryEntry with = sample("Hello world.", QString("2025-01-31T09-05-00Z.wav"));
    HistoryEntry without = sample("Second");
    without.id = QUuid::createUuid();
    without.flagged = true;
    const QByteArray data = HistoryFile::encode({with, without});

    // Compact, upper-case id, whole-second UTC date, "wav" only where there is a recording.
    EXPECT_FALSE(data.contains('\n'));
    const QJsonArray array = QJsonDocument::fromJson(data).array();
    ASSERT_EQ(array.size(), 2);
    const QJsonObject first = array.at(0).toObject();
    EXPECT_EQ(first.value("id").toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(first.value("date").toString(), "2025-01-31T09:05:07Z");
    EXPECT_EQ(first.value("wav").toString(), "2025-01-31T09-05-00Z.wav");
    EXPECT_FALSE(array.at(1).toObject().contains("wav"));

    const std::optional<QList<HistoryEntry>> back = HistoryFile::decode(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (QList<HistoryEntry>{with, without}));
}

TEST(HistoryFile, AnyFaultInAnyEntryMakesTheWholeFileUnreadable)
{
    const QJsonObject good = sample("fine").toJson();
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> change;
        bool readable;
    };
    const Case cases[] = {
        {"untouched", [](QJsonObject&) {}, true},
        {"extra key ignored", [](QJsonObject& o) { o.insert("words", 3); }, true},
        {"lower-case id", [](QJsonObject& o) { o.insert("id", o.value("id").toString().toLower()); }, true},
        {"wav null means none", [](QJsonObject& o) { o.insert("wav", QJsonValue::Null); }, true},
        {"no flagged", [](QJsonObject& o) { o.remove("flagged"); }, false},
        {"no text", [](QJsonObject& o) { o.remove("text"); }, false},
        {"no id", [](QJsonObject& o) { o.remove("id"); }, false},
        {"duration as text", [](QJsonObject& o) { o.insert("duration", "3.2"); }, false},
        {"flagged as number", [](QJsonObject& o) { o.insert("flagged", 0); }, false},
        {"app as null", [](QJsonObject& o) { o.insert("app", QJsonValue::Null); }, false},
        {"wav as number", [](QJsonObject& o) { o.insert("wav", 7); }, false},
        {"fractional seconds", [](QJsonObject& o) { o.insert("date", "2025-01-31T09:05:07.250Z"); }, false},
        {"offset instead of Z", [](QJsonObject& o) { o.insert("date", "2025-01-31T09:05:07+00:00"); }, false},
        {"no zone", [](QJsonObject& o) { o.insert("date", "2025-01-31T09:05:07"); }, false},
        {"impossible day", [](QJsonObject& o) { o.insert("date", "2025-02-30T09:05:07Z"); }, false},
        {"hour 24", [](QJsonObject& o) { o.insert("date", "2025-01-31T24:00:00Z"); }, false},
        {"year 0", [](QJsonObject& o) { o.insert("date", "0000-01-31T09:05:07Z"); }, false},
        {"digits of another script", [](QJsonObject& o) { o.insert("date", QString::fromUtf8("٢٠٢٥-01-31T09:05:07Z")); },
         false},
        {"braced id", [](QJsonObject& o) { o.insert("id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"); }, false},
        {"short id", [](QJsonObject& o) { o.insert("id", "0F8FAD5B-D9CB-469F-A165"); }, false},
        {"id not hex", [](QJsonObject& o) { o.insert("id", "0F8FAD5B-D9CB-469F-A165-70867728950G"); }, false},
    };
    for (const Case& c : cases) {
        QJsonObject broken = good;
        c.change(broken);
        // The faulty entry sits behind a good one: one bad entry spoils the file.
        const QByteArray data = QJsonDocument(QJsonArray{good, broken}).toJson(QJsonDocument::Compact);
        EXPECT_EQ(HistoryFile::decode(data).has_value(), c.readable) << c.what;
    }
    for (const char* data : {"", "{}", "[1]", "[[]]", "[", "null", "\xEF\xBB\xBF[]x"})
        EXPECT_FALSE(HistoryFile::decode(data)) << data;
    EXPECT_EQ(HistoryFile::decode("[]"), QList<HistoryEntry>{});
}

TEST(HistoryFile, OnlyAPlainFileNameInsideTheRecordingsFolderIsKeptAsRecording)
{
    for (const char* name : {"../history.json", "/etc/passwd", "a/b.wav", ".", "..", ""}) {
        QJsonObject object = sample("x").toJson();
        object.insert("wav", name);
        const std::optional<HistoryEntry> entry = HistoryEntry::fromJson(object);
        ASSERT_TRUE(entry) << name; // the dictation itself is kept
        EXPECT_FALSE(entry->wav) << name;
    }
    for (const char* name : {"2025-01-31T09-05-00Z.wav", "..wav", "a..b"})
        EXPECT_TRUE(HistoryEntry::isPlainFileName(name)) << name;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = testing::makeTempDir("history");
        url = folder + "/history.json";
        // The rebuild reads the real debug log: each test starts from a log of its own.
        QFile::remove(DebugLog::rotatedUrl());
        writeFile(DebugLog::url(), {});
    }
    QString folder, url;
};

TEST_F(HistoryStoreTest, InsertsAndFlagsAreSavedAtOnceAndSurviveARestart)
{
    HistoryStore store(url);
    int changes = 0;
    QObject::connect(&store, &HistoryStore::entriesChanged, [&] { ++changes; });
    store.load(); // no file, empty log: starts empty and writes the file
    EXPECT_FALSE(store.flush());
    EXPECT_EQ(readFile(url), "[]");

    const HistoryEntry older = HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "one");
    const HistoryEntry newer = HistoryEntry::make("Mail", HistoryEntry::commandMode, HistoryEntry::holdGesture, 1.5,
                                                  "delete that", QString("r.wav"));
    store.insert(older);
    store.insert(newer);
    store.toggleFlag(older.id);
    EXPECT_EQ(changes, 4);
    store.flush();

    HistoryStore again(url);
    again.load();
    ASSERT_EQ(again.entries().size(), 2);
    EXPECT_EQ(again.entries().at(0), newer);
    EXPECT_TRUE(again.entries().at(1).flagged);
    EXPECT_EQ(again.entries().at(1).date.time().msec(), 0);

    // An id that is not there changes nothing and writes nothing.
    QFile::remove(url);
    again.toggleFlag(QUuid::createUuid());
    EXPECT_FALSE(QFile::exists(url));
    EXPECT_EQ(changes, 4);
}

// A recovered recording's words arrive after its entry: the new text is saved at once, and only
// the entry with that id changes.
TEST_F(HistoryStoreTest, ATextRecognisedLaterReplacesItsEntrysTextAlone)
{
    HistoryStore store(url);
    store.load();
    const HistoryEntry recovered = HistoryEntry::make(HistoryEntry::unknownApp, HistoryEntry::recoveredMode,
                                                      HistoryEntry::menuGesture, 4.5, HistoryEntry::pendingText,
                                                      QString("2026-03-01T09-00-00Z.wav"));
    const HistoryEntry other = HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "one");
    store.insert(recovered);
    store.insert(other);
    int changes = 0;
    QObject::connect(&store, &HistoryStore::entriesChanged, [&] { ++changes; });
    store.setText(recovered.id, "the cat sat");
    EXPECT_EQ(changes, 1);
    store.flush();

    HistoryStore again(url);
    again.load();
    ASSERT_EQ(again.entries().size(), 2);
    EXPECT_EQ(again.entries().at(0), other);
    HistoryEntry expected = recovered;
    expected.text = "the cat sat";
    EXPECT_EQ(again.entries().at(1), expected);

    QFile::remove(url);
    again.setText(QUuid::createUuid(), "nothing");
    EXPECT_FALSE(QFile::exists(url));
}

TEST_F(HistoryStoreTest, AnUnreadableFileIsKeptAsideLoggedAndNeverWrittenOver)
{
    writeFile(DebugLog::url(), logLines({"2025-01-31T09:05:07Z [1.0s audio, final pass 0.10s, typed live, final "
                                         "pass corrected 0 chars] from the log"}));
    const QByteArray damaged = R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"2025-01-31T09:05:07Z",)"
                               R"("app":"Editor","mode":"Live","gesture":"Tap","duration":1,"text":"precious"}])";
    writeFile(url, damaged);
    testing::LogLines log;

    HistoryStore store(url);
    store.load();
    store.flush();

    // The damaged file is intact under a time-stamped name; the rebuilt history is the new file.
    QStringList aside = filesIn(folder).filter(".corrupt-");
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(folder + "/" + aside.first()), damaged);
    ASSERT_EQ(store.entries().size(), 1);
    EXPECT_EQ(store.entries().first().text, "from the log");
    EXPECT_EQ(HistoryFile::decode(readFile(url)), store.entries());
    ASSERT_FALSE(log.messages().filter("could not be read").isEmpty());
    EXPECT_TRUE(log.messages().filter("could not be read").first().contains(aside.first()));

    // A second damaged file within the same second gets a name of its own.
    writeFile(url, "not json");
    HistoryStore third(url);
    third.load();
    aside = filesIn(folder).filter(".corrupt-");
    EXPECT_EQ(aside.size(), 2);
}

// A folder in which nothing can be renamed or created: read-only for a plain user, immutable for
// root (who ignores permissions).
class LockedFolder {
public:
    explicit LockedFolder(const QString& path) : path_(path)
    {
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::ExeOwner);
        if (::access(QFile::encodeName(path_).constData(), W_OK) == 0)
            immutable_ = QProcess::execute("chattr", {"+i", path_}) == 0;
        locked_ = ::access(QFile::encodeName(path_).constData(), W_OK) != 0 || immutable_;
    }
    ~LockedFolder()
    {
        if (immutable_)
            QProcess::execute("chattr", {"-i", path_});
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool locked() const { return locked_; }

private:
    QString path_;
    bool immutable_ = false;
    bool locked_ = false;
};

TEST_F(HistoryStoreTest, AFileThatCannotBeSetAsideIsLeftAloneEvenWhenEntriesArrive)
{
    const QString locked = testing::makeTempDir("locked");
    const QString path = locked + "/history.json";
    writeFile(path, "{broken");
    testing::LogLines log;
    HistoryStore store(path);
    {
        LockedFolder lock(locked);
        if (!lock.locked())
            GTEST_SKIP() << "this file system lets the folder be changed";
        store.load();
    }
    // Once the folder could be written again, the store still leaves the file it could not read.
    store.insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1, "new"));
    EXPECT_EQ(store.entries().size(), 1);
    EXPECT_EQ(readFile(path), "{broken");
    EXPECT_EQ(filesIn(locked), QStringList{"history.json"});
    EXPECT_FALSE(log.messages().filter("could not be set aside").isEmpty());
}

TEST_F(HistoryStoreTest, RebuildsEveryKindOfDictationFromTheLogAndItsRotatedCopy)
{
    const HistoryStore::ApplicationNames names = [](const QString& id) -> std::optional<QString> {
        if (id == "org.example.Editor")
            return QString("Editor");
        return std::nullopt;
    };
    // The rotated copy holds the start of a dictation whose summary is in the current log.
    writeFile(DebugLog::rotatedUrl(),
              logLines({
                  "2025-01-31T09:00:00Z Recording into org.example.Editor, can type: true",
                  "2025-01-31T09:00:03Z Saved recording 2025-01-31T09-00-00Z.wav",
                  "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, hold-to-talk, typed on release] hello world",
                  "2025-01-31T09:01:00Z Recording into com.unknown.App, can type: true",
                  "2025-01-31T09:01:02Z Saved recording 2025-01-31T09-01-00Z.wav",
              }));
    writeFile(DebugLog::url(),
              logLines({
                  "2025-01-31T09:01:05Z [1.5s audio, final pass 0.20s, typed live, final pass corrected 2 chars] "
                  "  split\tacross   files  ",
                  // A second summary after one start line: same app, no recording.
                  "2025-01-31T09:01:30Z [0.8s audio, final pass 0.10s, copied to clipboard, no Accessibility "
                  "access] again",
                  // A command-mode start changes neither running value; its outcomes are not read back.
                  "2025-01-31T09:02:00Z Command mode into org.example.Editor, can type: true, selection 0 chars",
                  "2025-01-31T09:02:01Z Saved recording 2025-01-31T09-02-00Z.wav",
                  "2025-01-31T09:02:02Z Command mode deleted the word foo (\"delete foo\")",
                  "2025-01-31T09:03:00Z Recording into ?, can type: false",
                  "2025-01-31T09:03:03Z Saved recording 2025-01-31T09-03-00Z.wav",
                  // Not a date: skipped, and the pending recording carries over.
                  "yesterday at noon [2.0s audio, final pass 0.2s, typed live] skipped",
                  "2025-01-31T09:03:04Z [abc, hold-to-talk] no duration",
                  "2025-01-31T09:04:00Z Recording into , can type: true",
                  "2025-01-31T09:04:01Z Saved recording ../../history.json",
                  "2025-01-31T09:04:02Z [2.5s audio, final pass 0.30s, typed live] new line please",
                  "2025-01-31T09:05:00Z (no speech detected)",
                  "no-space-line",
              }));

    const QList<HistoryEntry> entries = HistoryStore::importFromLog(names);
    struct Expected {
        const char* date;
        const char* app;
        const char* mode;
        const char* gesture;
        double duration;
        QString text;
        std::optional<QString> wav;
    };
    const Expected expected[] = {
        {"2025-01-31T09:04:02Z", "Unknown", "Live", "Tap", 2.5,
         VoiceCommands::render(VoiceCommands::Lookups{}, VoiceCommands::RenderSettings{}, {"new", "line", "please"},
                               false, VoiceCommands::StartCase::keep, false, false)
             .text,
         std::nullopt},
        {"2025-01-31T09:03:04Z", "?", "On release", "Hold", 0, "no duration", QString("2025-01-31T09-03-00Z.wav")},
        {"2025-01-31T09:01:30Z", "com.unknown.App", "Live", "Tap", 0.8, "again", std::nullopt},
        {"2025-01-31T09:01:05Z", "com.unknown.App", "Live", "Tap", 1.5, "split\tacross files",
         QString("2025-01-31T09-01-00Z.wav")},
        {"2025-01-31T09:00:04Z", "Editor", "On release", "Hold", 3.2, "hello world",
         QString("2025-01-31T09-00-00Z.wav")},
    };
    ASSERT_EQ(entries.size(), int(std::size(expected)));
    QSet<QUuid> ids;
    for (int i = 0; i < entries.size(); ++i) {
        const HistoryEntry& e = entries.at(i);
        const Expected& x = expected[i];
        SCOPED_TRACE(x.date);
        EXPECT_EQ(HistoryFile::isoDate(e.date), x.date);
        EXPECT_EQ(e.app, x.app);
        EXPECT_EQ(e.mode, x.mode);
        EXPECT_EQ(e.gesture, x.gesture);
        EXPECT_DOUBLE_EQ(e.duration, x.duration);
        EXPECT_EQ(e.text, x.text);
        EXPECT_EQ(e.wav, x.wav);
        EXPECT_FALSE(e.flagged);
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), entries.size());
}

TEST_F(HistoryStoreTest, TheDesktopEntriesNameTheApplicationsOfTheLog)
{
    const QString data = testing::makeTempDir("xdg-data");
    writeFile(data + "/applications/org.example.Editor.desktop",
              "[Desktop Entry]\nType=Application\nName=Example Editor\nExec=true\n");
    writeFile(data + "/applications/terminal.desktop",
              "[Desktop Entry]\nType=Application\nName=Terminal\nExec=true\nStartupWMClass=XTerm\n");
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    const QList<HistoryEntry> entries = HistoryStore::importFromLogText({logLines({
        "2025-01-31T09:00:00Z Recording into org.example.Editor, can type: true",
        "2025-01-31T09:00:01Z [1.0s audio, final pass 0.1s, typed live] one",
        "2025-01-31T09:01:00Z Recording into xterm, can type: true",
        "2025-01-31T09:01:01Z [1.0s audio, final pass 0.1s, typed live] two",
        "2025-01-31T09:02:00Z Recording into org.example.Missing, can type: true",
        "2025-01-31T09:02:01Z [1.0s audio, final pass 0.1s, typed live] three",
    })});
    qputenv("XDG_DATA_HOME", saved);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(2).app, "Example Editor");
    EXPECT_EQ(entries.at(1).app, "Terminal");
    EXPECT_EQ(entries.at(0).app, "org.example.Missing");
}

// A recording's start line is the first one logged once it began, in the same run of Korvel:
// an earlier dictation's line comes before it, and a launch after it means its own was never written.
TEST(HistoryLog, ARecordingsStartLineNamesItsApplication)
{
    const QByteArray rotated = logLines({
        "2025-01-31T08:59:00Z Launched. Accessibility trusted: true, microphone: 3 (3 = authorized)",
        "2025-01-31T08:59:59Z Recording into org.example.Before, can type: true",
    });
    const QByteArray current = logLines({
        "2025-01-31T09:00:00Z Input: Built-in Microphone, 48000 Hz, 1 ch",
        "2025-01-31T09:00:00Z Cursor context: sentence start",
        "2025-01-31T09:00:01Z Recording into org.example.Editor, can type: true",
        "2025-01-31T09:05:00Z Command mode into org.example.Mail, can type: true, selection 0 chars, field 3 chars",
        "2025-01-31T09:10:00Z Input: Built-in Microphone, 48000 Hz, 1 ch",
        "2025-01-31T09:10:04Z Launched. Accessibility trusted: true, microphone: 3 (3 = authorized)",
        "2025-01-31T09:10:30Z Recording into org.example.Later, can type: true",
        "2025-01-31T09:20:00Z Recording into ?, can type: false",
        "2025-01-31T09:30:00Z [1.0s audio, final pass 0.1s, typed live] Recording into org.example.Words, said",
        "2025-01-31T09:30:05Z Recording into org.example.Last, can type: true",
        "2025-01-31T09:50:00Z Launched. Accessibility trusted: true, microphone: 3 (3 = authorized)",
        "2025-01-31T09:50:00Z Recording into org.example.Quick, can type: true",
    });
    const auto at = [](int hour, int minute, int second) {
        return QDateTime(QDate(2025, 1, 31), QTime(hour, minute, second), Qt::UTC);
    };
    const std::pair<QDateTime, std::optional<QString>> cases[] = {
        {at(8, 59, 59), "org.example.Before"}, // from the rotated copy
        {at(9, 0, 0), "org.example.Editor"},
        {at(9, 0, 1), "org.example.Editor"},
        {at(9, 4, 0), "org.example.Mail"},     // a command-mode recording names its application too
        {at(9, 10, 0), std::nullopt},          // killed before its start line: the launch comes first
        {at(9, 19, 0), std::nullopt},          // the start did not know the application
        {at(9, 30, 0), "org.example.Last"},    // a summary line's words are no start line
        {at(9, 40, 0), std::nullopt},         // the next launch, not the same second's, comes first
        {at(9, 50, 0), "org.example.Quick"},   // begun in the second its launch was logged
    };
    for (const auto& [start, identifier] : cases)
        EXPECT_EQ(HistoryLog::startedInto({rotated, current}, start), identifier) << start.toString(Qt::ISODate).toStdString();
}

TEST_F(HistoryStoreTest, TheRebuildRunsOnceAndTheSecondLaunchReadsTheFile)
{
    writeFile(DebugLog::url(), logLines({
                                   "2025-01-31T09:00:00Z Recording into org.example.Editor, can type: true",
                                   "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, typed live] first",
                               }));
    HistoryStore first(url);
    first.load();
    first.flush();
    ASSERT_EQ(first.entries().size(), 1);
    first.toggleFlag(first.entries().first().id);
    first.flush();

    // More log lines after the rebuild do not come back as entries.
    writeFile(DebugLog::url(), readFile(DebugLog::url()) +
                                   logLines({"2025-01-31T10:00:00Z [1.0s audio, final pass 0.1s, typed live] later"}));
    HistoryStore second(url);
    second.load();
    EXPECT_EQ(second.entries(), first.entries());
    EXPECT_TRUE(second.entries().first().flagged);
}

// The rebuild runs off the main thread; a dictation delivered meanwhile comes first, and nothing is
// written until the rebuild is in (a file of only the new entry would stop the next launch from
// rebuilding the rest).
TEST_F(HistoryStoreTest, ADictationDuringTheRebuildStaysFirstAndTheFileWaitsForTheRebuild)
{
    writeFile(DebugLog::url(), logLines({
                                   "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, typed live] older",
                                   "2025-01-31T09:01:04Z [3.2s audio, final pass 0.45s, typed live] newer",
                               }));
    HistoryStore store(url);
    store.load();
    EXPECT_TRUE(store.rebuilding());
    const HistoryEntry delivered = HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1, "now");
    store.insert(delivered);
    EXPECT_FALSE(QFile::exists(url));
    store.flush();
    EXPECT_FALSE(store.rebuilding());
    QStringList texts;
    for (const HistoryEntry& entry : store.entries())
        texts << entry.text;
    EXPECT_EQ(texts, (QStringList{"now", "newer", "older"}));
    EXPECT_EQ(HistoryFile::decode(readFile(url)), store.entries());
}

// The rebuild renders the logged words with the look-ups the store was given, on its own thread:
// "Open Safari." is an action only where an application of that name is found.
TEST_F(HistoryStoreTest, TheRebuildRendersWithTheLookUpsTheStoreWasGiven)
{
    writeFile(DebugLog::url(), logLines({
                                   "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, typed live] Open Safari. Notes",
                               }));
    VoiceCommands::Lookups lookups;
    lookups.findApp = [](const QString& name) -> std::optional<QUrl> {
        if (name == "Safari")
            return QUrl("file:///apps/safari.desktop");
        return std::nullopt;
    };
    const QStringList words{"Open", "Safari.", "Notes"};
    const auto plain = [&](const VoiceCommands::Lookups& with) {
        return VoiceCommands::render(with, {}, words, false, VoiceCommands::StartCase::keep, false, false).text;
    };
    ASSERT_NE(plain(lookups), plain({}));

    HistoryStore store(url);
    store.setLookups(lookups);
    store.load();
    QCoreApplication::processEvents(); // starts the rebuild's thread
    store.flush();
    ASSERT_EQ(store.entries().size(), 1);
    EXPECT_EQ(store.entries().first().text, plain(lookups));
}

TEST_F(HistoryStoreTest, ARecordingIsFoundOnlyWhileItsFileExistsInTheRecordingsFolder)
{
    HistoryStore store(url);
    const QString name = "2025-01-31T09-05-00Z.wav";
    QFile::remove(HistoryStore::recordingsFolder() + "/" + name);
    EXPECT_EQ(HistoryStore::recordingsFolder(), Paths::home() + "/Library/Logs/Korvel");
    EXPECT_FALSE(store.wavUrl(sample("x")));
    EXPECT_FALSE(store.wavUrl(sample("x", name)));
    writeFile(HistoryStore::recordingsFolder() + "/" + name, "RIFF");
    EXPECT_EQ(store.wavUrl(sample("x", name)), HistoryStore::recordingsFolder() + "/" + name);
    // A name that leaves the folder never resolves, even to a file that exists.
    writeFile(Paths::logsFolder() + "/outside.wav", "RIFF");
    EXPECT_FALSE(store.wavUrl(sample("x", QString("../outside.wav"))));
    QDir().mkpath(HistoryStore::recordingsFolder() + "/folder.wav");
    EXPECT_FALSE(store.wavUrl(sample("x", QString("folder.wav"))));
}

// A recording's marker says that no entry on the disk names it yet, so the next launch adopts a
// recording whose entry a crash kept from the disk. The entry takes the marker over: it goes only
// once the file holds the entry; while the file cannot be written it stays.
TEST_F(HistoryStoreTest, AnEntrysRecordingKeepsItsMarkerUntilTheEntryIsOnTheDisk)
{
    const QString name = "2025-01-31T09-06-00Z.wav";
    const QString wav = HistoryStore::recordingsFolder() + "/" + name;
    writeFile(wav, "RIFF");
    writeFile(RecordingRecovery::markerPath(wav), "1\n");
    HistoryStore store(url);
    store.setRetryInterval(std::chrono::milliseconds(20));
    store.load();
    store.flush();

    // The file cannot be replaced while a folder stands at its name.
    QFile::remove(url);
    ASSERT_TRUE(QDir().mkpath(url));
    store.insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "kept", name));
    EXPECT_TRUE(store.flush());
    EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(wav)));

    ASSERT_TRUE(QDir(url).removeRecursively());
    QDeadlineTimer deadline(10000);
    while (QFile::exists(RecordingRecovery::markerPath(wav)) && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_FALSE(QFile::exists(RecordingRecovery::markerPath(wav)));
    const auto written = HistoryFile::decode(readFile(url));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 1);
    EXPECT_EQ(written->first().wav, std::optional<QString>(name));
    EXPECT_EQ(readFile(wav), "RIFF");
}

// One entry damaged by hand (or by an older build) must not hide the others: every entry that
// reads is loaded, only the others go to a file beside it, as they stood, and the history file
// keeps only what reads, so the next launch sets nothing aside again.
TEST_F(HistoryStoreTest, OneDamagedEntryIsSetAsideAloneAndTheOthersLoad)
{
    const QJsonObject first = sample("first").toJson();
    QJsonObject second = sample("second").toJson();
    second.insert("id", "9B2C1A3E-0000-4000-8000-000000000002");
    QJsonObject noFlag = sample("no flag").toJson();
    noFlag.remove("flagged");
    QJsonObject badDate = sample("bad date").toJson();
    badDate.insert("date", "yesterday");
    struct Case {
        const char* what;
        QJsonArray file;
        QStringList loaded;
        QJsonArray setAside;
        QString notice;
    };
    const Case cases[] = {
        {"one bad field", {first, noFlag, second}, {"first", "second"}, {noFlag},
         "1 history entry could not be read; it is kept in "},
        {"two bad entries", {badDate, first, 7}, {"first"}, {badDate, 7},
         "2 history entries could not be read; they are kept in "},
        {"nothing damaged", {first, second}, {"first", "second"}, {}, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        writeFile(url, QJsonDocument(c.file).toJson(QJsonDocument::Compact));
        testing::LogLines log;
        HistoryStore store(url);
        store.load();
        store.flush();
        QStringList texts;
        for (const HistoryEntry& entry : store.entries())
            texts << entry.text;
        EXPECT_EQ(texts, c.loaded) << c.what;
        const QStringList aside = filesIn(folder).filter(".corrupt-");
        if (c.setAside.isEmpty()) {
            EXPECT_TRUE(aside.isEmpty()) << c.what;
            EXPECT_EQ(store.notice(), "") << c.what;
            continue;
        }
        ASSERT_EQ(aside.size(), 1) << c.what;
        const QString asidePath = folder + "/" + aside.first();
        EXPECT_EQ(QJsonDocument::fromJson(readFile(asidePath)).array(), c.setAside) << c.what;
        EXPECT_EQ(store.notice(), c.notice + asidePath + ".") << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(asidePath).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds the user's words";
        // The history file holds the readable entries alone, still in the format of today.
        EXPECT_EQ(HistoryFile::decode(readFile(url)), store.entries()) << c.what;
        EXPECT_FALSE(log.messages().filter(asidePath).isEmpty()) << c.what;

        HistoryStore again(url);
        again.load();
        EXPECT_EQ(again.entries(), store.entries()) << c.what;
        EXPECT_EQ(again.notice(), "") << c.what;
        EXPECT_EQ(filesIn(folder).filter(".corrupt-").size(), 1) << c.what;
    }
}

// A named pipe at the history's path would hold the launch before its first line: it is never
// opened and never replaced; the history comes from the debug log and the store says why it
// cannot be saved, until the pipe is gone.
TEST_F(HistoryStoreTest, ANamedPipeAtTheHistorysPathIsLeftAloneAndTheHistoryRebuilt)
{
    writeFile(DebugLog::url(), logLines({"2025-01-31T09:05:07Z [1.0s audio, final pass 0.10s, typed live, final "
                                         "pass corrected 0 chars] from the log"}));
    ASSERT_TRUE(testing::makeNamedPipe(url));
    testing::LogLines log;
    HistoryStore store(url);
    store.setRetryInterval(std::chrono::milliseconds(50));
    ASSERT_TRUE(testing::returnsWithin([&] { store.load(); }, url, std::chrono::seconds(5)));
    store.flush();
    ASSERT_EQ(store.entries().size(), 1);
    EXPECT_EQ(store.entries().first().text, "from the log");
    EXPECT_EQ(store.saveProblem(), url + " is a named pipe, not a regular file");
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(url).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(filesIn(folder), QStringList{});
    EXPECT_FALSE(log.messages().filter(url + " is a named pipe, not a regular file; left it alone").isEmpty());

    // Once the user takes the pipe away, the history is written.
    QFile::remove(url);
    store.insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 1, "new"));
    EXPECT_EQ(store.flush(), std::nullopt);
    EXPECT_EQ(HistoryFile::decode(readFile(url)), store.entries());
}

TEST_F(HistoryStoreTest, TheStoreOfTheSupportFolderCreatesItsFolder)
{
    QDir(Paths::supportFolder()).removeRecursively();
    HistoryStore store;
    EXPECT_EQ(store.url(), Paths::home() + "/Library/Application Support/Korvel/history.json");
    EXPECT_TRUE(QFileInfo(Paths::supportFolder()).isDir());
}

} // namespace
} // namespace korvel
