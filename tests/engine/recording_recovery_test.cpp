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
