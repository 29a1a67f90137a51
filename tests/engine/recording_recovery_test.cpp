#include "engine/recording_recovery.h"

#include "engine/async/manual_main_executor.h"
#include "engine/recorder.h"
#include "platform/paths.h"
#include "platform/sim/sim_microphone.h"
#include "tests/support/log_lines.h"
#include "tests/support/standard_wav_reader.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <cmath>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace korvel {
namespace {

std::vector<float> tone(std::int64_t count)
{
    std::vector<float> out(std::size_t(count), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(0.3 * std::sin(double(i) * 0.05));
    return out;
}

// Overwrites four little-endian bytes of a file.
void patch(const QString& path, qint64 at, quint32 value)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(at);
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    file.write(bytes, 4);
}

QByteArray le32(quint32 value)
{
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    return QByteArray(bytes, 4);
}

// A chunk with its pad byte, unless `padded` is false and its size is odd.
QByteArray chunk(const char* name, const QByteArray& body, bool padded = true)
{
    QByteArray out = QByteArray(name, 4) + le32(quint32(body.size())) + body;
    if (padded && body.size() % 2 == 1)
        out += '\0';
    return out;
}

// Appends chunks after a WAV file's samples and makes the RIFF size count them, as a tagging tool does.
void appendChunks(const QString& path, const QByteArray& chunks)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(file.size());
    file.write(chunks);
    file.seek(4);
    file.write(le32(quint32(file.size() - 8)));
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeMarker(const QString& wav, qint64 pid)
{
    QFile marker(RecordingRecovery::markerPath(wav));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write(QByteArray::number(pid) + '\n');
}

// A process id that is surely gone: a child that has ended and been reaped.
qint64 endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class RecordingRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override { folder = testing::makeTempDir("recordings"); }

    QString path(const QString& name) const { return folder + '/' + name; }

    // The file a killed recorder leaves: a copy of a real recording, with its marker, while it records.
    void killedRecording(const QString& name, std::int64_t samples)
    {
        ManualMainExecutor main;
        auto microphone = std::make_shared<SimMicrophone>();
        const QDateTime start(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC);
        QDir(Paths::recordingsFolder()).removeRecursively();
        Recorder recorder(microphone, main, [start] { return start; });
        recorder.start();
        const QString live = Paths::recordingsFolder() + "/2026-03-01T09-00-00Z.wav";
        const std::vector<float> audio = tone(samples);
        for (std::size_t at = 0; at < audio.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, audio.size() - at);
            ASSERT_TRUE(microphone->push(std::vector<float>(audio.begin() + qsizetype(at), audio.begin() + qsizetype(at + n)), 1, 16000));
        }
        QDeadlineTimer deadline(10000);
        while (QFileInfo(live).size() < 44 + 2 * samples && !deadline.hasExpired())
            QThread::msleep(5);
        ASSERT_TRUE(QFile::copy(live, path(name)));
        ASSERT_TRUE(QFile::exists(RecordingRecovery::markerPath(live)));
        writeMarker(path(name), endedProcess());
    }

    QString folder;
    testing::LogLines log;
};

// One folder with every kind of file the recordings folder can hold after a crash.
TEST_F(RecordingRecoveryTest, RepairsWhatWasLeftOpenAndLeavesTheRestAlone)
{
    ASSERT_NO_FATAL_FAILURE(killedRecording("2026-03-01T09-00-00Z.wav", 40000)); // killed mid-recording
    // An earlier version's recording killed before any header update: it claims no samples.
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T09-01-00Z.wav"), tone(20001)));
    patch(path("2026-03-01T09-01-00Z.wav"), 4, 36);
    patch(path("2026-03-01T09-01-00Z.wav"), 40, 0);
    // Killed in the middle of a sample, its marker's writer long gone.
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T09-02-00Z.wav"), tone(16000)));
    {
        QFile odd(path("2026-03-01T09-02-00Z.wav"));
        ASSERT_TRUE(odd.open(QIODevice::Append));
        odd.write("\x01", 1);
    }
    writeMarker(path("2026-03-01T09-02-00Z.wav"), endedProcess());
    // Closed properly: a recording kept without an entry is no crash.
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T09-03-00Z.wav"), tone(30000)));
    // Open, but the history has it already.
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T09-04-00Z.wav"), tone(30000)));
    patch(path("2026-03-01T09-04-00Z.wav"), 40, 2000);
    writeMarker(path("2026-03-01T09-04-00Z.wav"), endedProcess());
    // Killed right after it began: too short to be a dictation, as a stop would have judged it.
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T09-05-00Z.wav"), tone(1600)));
    writeMarker(path("2026-03-01T09-05-00Z.wav"), endedProcess());
    // Killed between making the file and writing its header.
    QFile(path("2026-03-01T09-06-00Z.wav")).open(QIODevice::WriteOnly);
    writeMarker(path("2026-03-01T09-06-00Z.wav"), endedProcess());
    // No WAV file at all, though marked: never touched.
    {
        QFile junk(path("2026-03-01T09-07-00Z.wav"));
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(200, 'x'));
    }
    writeMarker(path("2026-03-01T09-07-00Z.wav"), endedProcess());

    log.restart();
    const auto found = RecordingRecovery::recover(folder, {"2026-03-01T09-04-00Z.wav"}, 1601);

    ASSERT_EQ(found.size(), 3u);
    struct Expected {
        const char* name;
        std::int64_t samples;
    };
    const Expected expected[] = {
        {"2026-03-01T09-00-00Z.wav", 40000}, {"2026-03-01T09-01-00Z.wav", 20001}, {"2026-03-01T09-02-00Z.wav", 16000}};
    const std::vector<std::optional<double>> readable = testing::standardReaderSeconds(
        QStringList{path(expected[0].name), path(expected[1].name), path(expected[2].name),
                    path("2026-03-01T09-03-00Z.wav"), path("2026-03-01T09-04-00Z.wav")});
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(found[i].name, expected[i].name);
        EXPECT_EQ(found[i].samples, expected[i].samples);
        EXPECT_EQ(readable[i], std::optional<double>(double(expected[i].samples) / 16000));
        EXPECT_EQ(RecordingRecovery::headerAgrees(path(expected[i].name)), std::optional<bool>(true));
        // Marked until the history entry made of it is on the disk.
        EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(path(expected[i].name))));
        EXPECT_LE(found[i].lastWritten.secsTo(QDateTime::currentDateTimeUtc()), 60);
        EXPECT_EQ(found[i].started, RecordingRecovery::startOf(expected[i].name));
        EXPECT_TRUE(log.messages().contains(QString::asprintf("Recovered recording %s (%.1f s), left unclosed by a crash",
                                                              expected[i].name, double(expected[i].samples) / 16000)))
            << log.messages().join('\n').toStdString();
    }
    EXPECT_EQ(readable[3], std::optional<double>(30000.0 / 16000));
    EXPECT_EQ(readable[4], std::optional<double>(30000.0 / 16000))
        << "a known recording is repaired all the same";
    EXPECT_FALSE(QFile::exists(path("2026-03-01T09-05-00Z.wav")));
    EXPECT_FALSE(QFile::exists(path("2026-03-01T09-06-00Z.wav")));
    EXPECT_EQ(QFileInfo(path("2026-03-01T09-07-00Z.wav")).size(), 200);
    EXPECT_TRUE(log.messages().contains("Couldn't recover recording 2026-03-01T09-07-00Z.wav: it is no 16 kHz mono WAV file"));

    EXPECT_FALSE(QFile::exists(RecordingRecovery::markerPath(path("2026-03-01T09-04-00Z.wav"))));

    // A second launch whose history has them finds nothing more to do, and their marks go.
    EXPECT_TRUE(RecordingRecovery::recover(folder, {expected[0].name, expected[1].name, expected[2].name}, 1601).empty());
    for (const Expected& e : expected)
        EXPECT_FALSE(QFile::exists(RecordingRecovery::markerPath(path(e.name)))) << e.name;
    EXPECT_TRUE(RecordingRecovery::recover(folder, {}, 1601).empty());
}

// What is not a recording of this folder's own is never opened for writing: a link (or a hard link)
// at a recording's name would have recovery change a file elsewhere, and a WAV file whose chunks
// end with the file (tags after its samples) is whole, not damaged. A link is told in the log.
TEST_F(RecordingRecoveryTest, NeverChangesALinkedFileOrAWholeOne)
{
    const QString elsewhere = testing::makeTempDir("elsewhere");
    const QByteArray tags = chunk("LIST", "INFO" + chunk("INAM", "Dictation"));
    enum class Kind { symlink, hardLink, tagged, taggedUnpadded };
    struct Case {
        const char* what;
        Kind kind;
        bool marked;
        const char* logged; // the end of the line the log gets, when it gets one
    };
    const Case cases[] = {
        {"a link to a damaged WAV file elsewhere", Kind::symlink, false,
         ": it is a link to another file, which recovery leaves alone"},
        {"a link marked as left open", Kind::symlink, true, ": it is a link to another file, which recovery leaves alone"},
        {"a hard link of a damaged WAV file elsewhere, marked", Kind::hardLink, true,
         ": the file has another name too (a hard link), which recovery leaves alone"},
        {"a WAV file with tags after its samples", Kind::tagged, false, nullptr},
        {"tags whose last pad byte is missing", Kind::taggedUnpadded, false, nullptr},
    };
    QStringList names;
    QHash<QString, QString> watched; // name -> the file whose bytes must stay as they are
    QHash<QString, QByteArray> before;
    int minute = 0;
    for (const Case& c : cases) {
        const QString name = QString("2026-03-02T09-%1-00Z.wav").arg(minute++, 2, 10, QChar('0'));
        names << name;
        QString target = path(name);
        if (c.kind == Kind::symlink || c.kind == Kind::hardLink) {
            target = elsewhere + "/" + name;
            ASSERT_TRUE(testing::writeWav(target, tone(20000)));
            patch(target, 40, 0); // its header claims no samples: recovery would "repair" it
            if (c.kind == Kind::symlink)
                ASSERT_TRUE(QFile::link(target, path(name)));
            else
                ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(path(name)).constData()), 0);
        } else {
            ASSERT_TRUE(testing::writeWav(target, tone(20000)));
            ASSERT_NO_FATAL_FAILURE(appendChunks(
                target, c.kind == Kind::tagged ? tags : tags + chunk("id3 ", "abc", false)));
        }
        if (c.marked)
            writeMarker(path(name), endedProcess());
        watched.insert(name, target);
        before.insert(name, contents(target));
    }

    log.restart();
    EXPECT_TRUE(RecordingRecovery::recover(folder, {}, 1601).empty());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QString& name = names[qsizetype(i)];
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(contents(watched[name]) == before[name]) << "the file was changed";
        EXPECT_EQ(QFileInfo(path(name)).isSymLink(), c.kind == Kind::symlink);
        EXPECT_FALSE(QFile::exists(RecordingRecovery::markerPath(path(name))));
        const QString line = "Couldn't recover recording " + name + (c.logged ? QString(c.logged) : QString());
        if (c.logged)
            EXPECT_TRUE(log.messages().contains(line)) << log.messages().join('\n').toStdString();
        else
            EXPECT_TRUE(log.messages().filter(name).isEmpty()) << log.messages().join('\n').toStdString();
    }
    EXPECT_EQ(RecordingRecovery::headerAgrees(path(names[3])), std::optional<bool>(true));
    EXPECT_EQ(RecordingRecovery::headerAgrees(path(names[0])), std::nullopt) << "a link is not read through";
}

// The recorder's names carry the time a recording began; other names carry none.
TEST(RecordingRecoveryNames, ARecordingBeganWhenItsNameSays)
{
    const QDateTime seven(QDate(2026, 3, 1), QTime(14, 3, 7), Qt::UTC);
    const std::pair<const char*, std::optional<QDateTime>> cases[] = {
        {"2026-03-01T14-03-07Z.wav", seven},
        {"2026-03-01T14-03-07Z_002.wav", seven},
        {"2026-03-01T14:03:07Z.wav", std::nullopt},
        {"2026-02-30T14-03-07Z.wav", std::nullopt},
        {"2026-03-01T14-03-07Z.wav.part", std::nullopt},
        {"notes.wav", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(RecordingRecovery::startOf(name), expected) << name;
}

// A recording another running Korvel still writes is left to it.
TEST_F(RecordingRecoveryTest, ARecordingItsWriterStillMakesIsLeftAlone)
{
    ASSERT_TRUE(testing::writeWav(path("2026-03-01T10-00-00Z.wav"), tone(20000)));
    patch(path("2026-03-01T10-00-00Z.wav"), 40, 0);
    const pid_t writer = ::fork(); // the same program, as another instance would be
    if (writer == 0) {
        ::pause();
        ::_exit(0);
    }
    writeMarker(path("2026-03-01T10-00-00Z.wav"), writer);
    EXPECT_TRUE(RecordingRecovery::recover(folder, {}, 1601).empty());
    EXPECT_EQ(RecordingRecovery::headerAgrees(path("2026-03-01T10-00-00Z.wav")), std::optional<bool>(false));

    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const auto found = RecordingRecovery::recover(folder, {}, 1601);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].samples, 20000);
}

} // namespace
} // namespace korvel
