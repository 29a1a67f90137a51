#include "engine/debug_log.h"

#include "tests/support/named_pipe.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

TEST(KeepRecording, PrunesNewestFirstByNameToTheBudget)
{
    const QString folder = testing::makeTempDir("recordings");
    struct File {
        const char* name;
        qint64 size;
        bool kept;
    };
    const File files[] = {
        {"2026-03-01T14-03-09Z.wav", 200'000'000, true}, // newest
        {"2026-03-01T14-03-08Z.wav", 90'000'000, true},  // 290 MB so far
        {"2026-03-01T14-03-07Z.wav", 20'000'000, false}, // pushes the total past the budget
        {"2026-03-01T14-03-06Z.wav", 1, false},          // older ones go too
        {"2026-03-01T14-03-05Z.WAV", 400'000'000, true}, // other extensions are neither counted nor deleted
        {"notes.txt", 400'000'000, true},
    };
    for (const File& f : files)
        makeFileOfSize(folder + "/" + f.name, f.size);
    EXPECT_EQ(DebugLog::keepRecording(folder + "/2026-03-01T14-03-09Z.wav"), "2026-03-01T14-03-09Z.wav");
    for (const File& f : files)
        EXPECT_EQ(QFile::exists(folder + "/" + f.name), f.kept) << f.name;
    EXPECT_TRUE(readAll(DebugLog::url()).endsWith(" Saved recording 2026-03-01T14-03-09Z.wav\n"));
}

TEST(KeepRecording, AnOversizedRecordingIsDeletedButItsNameReturned)
{
    const QString folder = testing::makeTempDir("recordings");
    makeFileOfSize(folder + "/2026-03-01T14-03-07Z.wav", 300'000'001);
    EXPECT_EQ(DebugLog::keepRecording(folder + "/2026-03-01T14-03-07Z.wav"), "2026-03-01T14-03-07Z.wav");
    EXPECT_FALSE(QFile::exists(folder + "/2026-03-01T14-03-07Z.wav"));
}

} // namespace
} // namespace korvel
