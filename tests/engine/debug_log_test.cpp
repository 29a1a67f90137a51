#include "engine/debug_log.h"

#include "tests/support/named_pipe.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void makeFileOfSize(const QString& path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.resize(size)); // sparse: cheap even for hundreds of megabytes
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(DebugLog::url());
        QFile::remove(DebugLog::rotatedUrl());
    }
};

TEST_F(DebugLogTest, LineFormatAndFirstWrite)
{
    EXPECT_TRUE(DebugLog::url().endsWith("/Library/Logs/Korvel.log"));
    DebugLog::write("Input: Monitor of Null Output, 16000 Hz, 1 ch");
    DebugLog::write("two\nlines – ünïcode");
    const QString text = QString::fromUtf8(readAll(DebugLog::url()));
    const QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 4); // three lines and the empty piece after the last line feed
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ $");
    EXPECT_TRUE(stamp.match(lines[0].left(21)).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[0].mid(21), "Input: Monitor of Null Output, 16000 Hz, 1 ch");
    EXPECT_EQ(lines[1].mid(21), "two");
    EXPECT_EQ(lines[2], "lines – ünïcode"); // the second line of a message has no time
    EXPECT_EQ(lines[3], "");
}

// A new account has no ~/Library/Logs: the first launch line makes it, and what the log holds is
// the user's words, so neither is open to other users.
TEST_F(DebugLogTest, TheFirstLineOnANewAccountMakesTheFolderAndBothAreOwnerOnly)
{
    const QString logs = QFileInfo(DebugLog::url()).absolutePath();
    QDir(logs).removeRecursively();
    DebugLog::write("Shortcut refused");
    EXPECT_TRUE(readAll(DebugLog::url()).endsWith(" Shortcut refused\n"));
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(QFile::encodeName(logs).constData(), &folder), 0);
    ASSERT_EQ(::stat(QFile::encodeName(DebugLog::url()).constData(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(DebugLogTest, RotatesOnlyOncePastFiveMillionBytes)
{
    makeFileOfSize(DebugLog::rotatedUrl(), 10); // an older rotated copy is replaced
    makeFileOfSize(DebugLog::url(), 5'000'000);
    DebugLog::write("appended");
    const qint64 grown = QFileInfo(DebugLog::url()).size();
    EXPECT_EQ(grown, 5'000'000 + 21 + 9);
    EXPECT_EQ(QFileInfo(DebugLog::rotatedUrl()).size(), 10);

    DebugLog::write("fresh");
    EXPECT_EQ(QFileInfo(DebugLog::rotatedUrl()).size(), grown);
    EXPECT_EQ(readAll(DebugLog::url()).mid(21), "fresh\n");
}

TEST_F(DebugLogTest, RotatesAtFiveMillionAndOneBytes)
{
    makeFileOfSize(DebugLog::url(), 5'000'001);
    DebugLog::write("first of the new log");
    EXPECT_EQ(QFileInfo(DebugLog::rotatedUrl()).size(), 5'000'001);
    EXPECT_EQ(readAll(DebugLog::url()).mid(21), "first of the new log\n");
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// A link in the log's place would carry every dictated word to wherever it leads, as readable as
// the file there is. The link goes (what it leads to stays as it was), the log is a file of its
// own, owner-only, and its first line says what happened. A link in the rotated copy's place is
// replaced by the rotation the same way.
TEST_F(DebugLogTest, ALinkInTheLogsOrTheRotatedCopysPlaceIsReplacedNeverWrittenThrough)
{
    const QString outside = testing::makeTempDir("outside");
    struct Case {
        const char* what;
        QString linked;     // the path that is a link
        qint64 logSize;     // of a real log already there (0: none), past the rotation size or not
    };
    const Case cases[] = {
        {"log", DebugLog::url(), 0},
        {"log of a big file", DebugLog::url(), 0},
        {"rotated copy", DebugLog::rotatedUrl(), 5'000'001},
    };
    int n = 0;
    for (const Case& c : cases) {
        SetUp();
        const QString target = outside + "/shared-" + QString::number(++n) + ".log";
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QString(c.what) == "log of a big file" ? QByteArray(5'000'001, 'x') : QByteArray("theirs\n"));
        }
        ::chmod(QFile::encodeName(target).constData(), 0644);
        const QByteArray before = readAll(target);
        if (c.logSize)
            makeFileOfSize(DebugLog::url(), c.logSize);
        ASSERT_TRUE(QFile::link(target, c.linked));

        DebugLog::write("dictated words");
        DebugLog::write("more words");

        EXPECT_EQ(readAll(target), before) << c.what;
        EXPECT_EQ(modeOf(target) & 0777, 0644u) << c.what;
        EXPECT_TRUE(S_ISREG(modeOf(DebugLog::url()))) << c.what;
        EXPECT_EQ(modeOf(DebugLog::url()) & 0777, 0600u) << c.what;
        EXPECT_FALSE(QFileInfo(DebugLog::url()).isSymLink()) << c.what;
        EXPECT_FALSE(QFileInfo(DebugLog::rotatedUrl()).isSymLink()) << c.what;
        const QStringList lines = QString::fromUtf8(readAll(DebugLog::url())).split('\n', Qt::SkipEmptyParts);
        if (c.linked == DebugLog::url()) {
            ASSERT_EQ(lines.size(), 3) << c.what;
            EXPECT_EQ(lines[0].mid(21), "Debug log " + DebugLog::url() + " was a link to " + target +
                                            "; replaced the link with a file of its own (the log is never written "
                                            "through a link)");
            EXPECT_EQ(lines[1].mid(21), "dictated words");
        } else {
            // The rotation moved the real log into the link's place.
            EXPECT_EQ(QFileInfo(DebugLog::rotatedUrl()).size(), c.logSize) << c.what;
            EXPECT_EQ(lines.size(), 2) << c.what;
        }
    }
}

// A named pipe in the log's place has no reader: an open that waited for one would stop every
// caller of the log, the launch first.
TEST_F(DebugLogTest, ANamedPipeInTheLogsPlaceNeverHoldsAWriter)
{
    ASSERT_TRUE(testing::makeNamedPipe(DebugLog::url()));
    EXPECT_TRUE(testing::returnsWithin([] { DebugLog::write("launched"); }, DebugLog::url(), 5s));
    EXPECT_TRUE(S_ISFIFO(modeOf(DebugLog::url())));
    QFile::remove(DebugLog::url());
}

// Sets a file's time written to `age` seconds before now (negative: ahead of now).
void setWrittenAgo(const QString& path, qint64 age)
{
    const timespec written{time_t(QDateTime::currentSecsSinceEpoch() - age), 0};
    const timespec times[2] = {written, written};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

// One entry of a recordings folder before a recording is kept, and whether it is there after.
struct Entry {
    const char* name;
    qint64 size;
    qint64 age; // seconds before now that it was written
    bool kept;
};

void makeEntries(const QString& folder, std::initializer_list<Entry> entries)
{
    for (const Entry& e : entries) {
        ASSERT_NO_FATAL_FAILURE(makeFileOfSize(folder + "/" + e.name, e.size));
        ASSERT_NO_FATAL_FAILURE(setWrittenAgo(folder + "/" + e.name, e.age));
    }
}

constexpr qint64 hour = 3600;
constexpr qint64 year = 365 * 24 * hour;

TEST(KeepRecording, PrunesTheOldestWrittenToTheBudget)
{
    const QString folder = testing::makeTempDir("recordings");
    const std::initializer_list<Entry> entries = {
        {"2026-03-01T14-03-09Z.wav", 200'000'000, 0, true},         // the one just saved
        {"2026-03-01T14-03-08Z.wav", 90'000'000, hour, true},        // 290 MB so far
        {"2026-03-01T14-03-07Z.wav", 20'000'000, 2 * hour, false},   // pushes the total past the budget
        {"2026-03-01T14-03-06Z.wav", 1, 3 * hour, false},            // older ones go too
        {"2026-03-01T14-03-05Z.WAV", 400'000'000, 4 * hour, true},   // other extensions are neither counted nor deleted
        {"notes.txt", 400'000'000, 5 * hour, true},
    };
    makeEntries(folder, entries);
    EXPECT_EQ(DebugLog::keepRecording(folder + "/2026-03-01T14-03-09Z.wav"), "2026-03-01T14-03-09Z.wav");
    for (const Entry& e : entries)
        EXPECT_EQ(QFile::exists(folder + "/" + e.name), e.kept) << e.name;
    EXPECT_TRUE(readAll(DebugLog::url()).endsWith(" Saved recording 2026-03-01T14-03-09Z.wav\n"));
}

// The recording just saved stays even when it alone is past the budget: its history entry names
// it. The older ones make way.
TEST(KeepRecording, AnOversizedRecordingJustSavedStaysAndTheOlderOnesGo)
{
    const QString folder = testing::makeTempDir("recordings");
    makeEntries(folder, {{"2026-03-01T14-03-07Z.wav", 300'000'001, 0, true},
                         {"2026-03-01T14-03-06Z.wav", 1, hour, false}});
    EXPECT_EQ(DebugLog::keepRecording(folder + "/2026-03-01T14-03-07Z.wav"), "2026-03-01T14-03-07Z.wav");
    EXPECT_TRUE(QFile::exists(folder + "/2026-03-01T14-03-07Z.wav"));
    EXPECT_FALSE(QFile::exists(folder + "/2026-03-01T14-03-06Z.wav"));
}

// Only Korvel's own recordings are pruned, by the time they were written: files the user put in
// the folder, recordings named a year ahead by a clock that ran ahead, and a link at a
// recording's name (and what it leads to) each keep what they had.
TEST(KeepRecording, PrunesOnlyItsOwnRecordingsAndNeverThroughALink)
{
    const QString folder = testing::makeTempDir("recordings");
    const QString elsewhere = testing::makeTempDir("music");
    const std::initializer_list<Entry> entries = {
        {"2026-12-16T10-00-00Z.wav", 1'000'000, 0, true},            // just saved, named and written now
        {"2026-12-16T09-00-00Z.wav", 1'000'000, hour, true},         // the one before it
        {"2026-12-15T09-00-00Z.wav", 1, 25 * hour, true},
        {"2027-12-16T08-00-00Z.wav", 100'000'000, -year, true},      // written while the clock ran a year ahead:
        {"2027-12-16T07-00-00Z.wav", 100'000'000, -year + hour, true}, // older than anything written since,
        {"2027-12-16T06-00-00Z.wav", 100'000'000, -year + 2 * hour, false}, // so these go first
        {"holiday.wav", 400'000'000, 2 * hour, true},                // the user's own
        {"2026-12-16T09-00-00Z-copy.wav", 400'000'000, 2 * hour, true},
        {"2026-12-16T08-00-00Z_1.wav", 400'000'000, 2 * hour, true},
    };
    makeEntries(folder, entries);
    ASSERT_NO_FATAL_FAILURE(makeFileOfSize(elsewhere + "/song.wav", 400'000'000));
    ASSERT_TRUE(QFile::link(elsewhere + "/song.wav", folder + "/2026-12-16T08-30-00Z.wav"));
    ASSERT_TRUE(QDir().mkpath(folder + "/2026-12-16T08-20-00Z.wav"));

    DebugLog::keepRecording(folder + "/2026-12-16T10-00-00Z.wav");
    for (const Entry& e : entries)
        EXPECT_EQ(QFile::exists(folder + "/" + e.name), e.kept) << e.name;
    EXPECT_TRUE(QFileInfo(folder + "/2026-12-16T08-30-00Z.wav").isSymLink()) << "a link at a recording's name went";
    EXPECT_EQ(QFileInfo(elsewhere + "/song.wav").size(), 400'000'000);
    EXPECT_TRUE(QFileInfo(folder + "/2026-12-16T08-20-00Z.wav").isDir());
}

// A recordings folder that is a link (to the user's music, say) is not pruned at all, and the log
// says why.
TEST(KeepRecording, AFolderReachedThroughALinkIsNotPruned)
{
    const QString music = testing::makeTempDir("music");
    const QString link = testing::makeTempDir("logs") + "/Korvel";
    ASSERT_TRUE(QFile::link(music, link));
    const std::initializer_list<Entry> entries = {
        {"2026-03-01T14-03-09Z.wav", 10, 0, true},
        {"2026-03-01T14-03-08Z.wav", 400'000'000, hour, true},
        {"song.wav", 400'000'000, hour, true},
    };
    makeEntries(music, entries);
    EXPECT_EQ(DebugLog::keepRecording(link + "/2026-03-01T14-03-09Z.wav"), "2026-03-01T14-03-09Z.wav");
    for (const Entry& e : entries)
        EXPECT_EQ(QFile::exists(music + "/" + e.name), e.kept) << e.name;
    EXPECT_TRUE(readAll(DebugLog::url()).contains(" Recordings not pruned: " + link.toUtf8() + " is a link"));
}

} // namespace
} // namespace korvel
