#include "engine/debug_log.h"

#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace korvel {
namespace {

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
