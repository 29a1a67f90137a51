// A dictation a crash cut off left its recording unclosed: the next launch repairs it, puts it in
// the history before anything else, and fills in its words once the speech model has loaded.
#include "tests/app/controller_rig.h"

#include "engine/debug_log.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <unistd.h>

namespace korvel {
namespace {

using testing::ControllerRig;

// What a dictation killed mid-recording leaves: its WAV file with a header that counts none of its
// samples (a marker is not needed: the header alone tells).
void leftOver(const QString& name, const std::vector<float>& samples)
{
    QDir().mkpath(Paths::recordingsFolder());
    const QString path = Paths::recordingsFolder() + "/" + name;
    ASSERT_TRUE(testing::writeWav(path, samples));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(40);
    file.write(QByteArray(4, '\0'));
}

// The debug log as a run that was killed left it, in place of the lines of earlier tests.
void replaceLog(const QByteArray& text)
{
    QFile::remove(DebugLog::rotatedUrl());
    QFile log(DebugLog::url());
    ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
    log.write(text);
}

std::optional<HistoryEntry> entryFor(const QList<HistoryEntry>& history, const QString& wav)
{
    for (const HistoryEntry& entry : history)
        if (entry.wav == wav)
            return entry;
    return std::nullopt;
}

TEST(ControllerRecovery, ARecordingLeftByACrashIsInTheHistoryAndGetsItsWords)
{
    QDir().mkpath(Paths::recordingsFolder());
    const QString name = "2026-03-01T09-00-00Z.wav";
    const QString path = Paths::recordingsFolder() + "/" + name;
    ASSERT_TRUE(testing::writeWav(path, std::vector<float>(40000, 0.1f)));
    {
        // The header an earlier version left when it was killed: it claims no samples at all.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(40);
        file.write(QByteArray(4, '\0'));
    }
    ASSERT_EQ(RecordingRecovery::headerAgrees(path), std::optional<bool>(false));

    ControllerRig rig;
    rig.launch(); // waits for the model, and for the recognition that follows it
    const QList<HistoryEntry> history = rig.history();
    ASSERT_EQ(history.size(), 1);
    const HistoryEntry& entry = history.first();
    EXPECT_EQ(entry.wav, name);
    EXPECT_EQ(entry.mode, HistoryEntry::recoveredMode);
    EXPECT_DOUBLE_EQ(entry.duration, 2.5);
    // The rig's recognizer hears nothing in a file; what matters is that recognition ran.
    EXPECT_EQ(entry.text, "(no speech detected)");
    EXPECT_EQ(RecordingRecovery::headerAgrees(path), std::optional<bool>(true));
    EXPECT_TRUE(rig.logged("Recovered recording " + name + " (2.5 s), left unclosed by a crash")) << rig.log().join('\n').toStdString();
    EXPECT_TRUE(rig.logged("Recognised the recovered recording " + name + ": (no speech detected)")) << rig.log().join('\n').toStdString();
    QFile::remove(path);
}

// A recovered entry is dated when its recording began (the time in its name, not the launch that
// found it) and names the application its start line in the log names, by the desktop's name for
// it; it claims no gesture, since nothing kept tells how the recording was begun.
TEST(ControllerRecovery, ARecoveredEntryIsDatedAndPlacedAsItsRecordingWas)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share");
    QDir().mkpath(data + "/applications");
    {
        QFile entry(data + "/applications/org.example.Notes.desktop");
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write("[Desktop Entry]\nType=Application\nName=Notes\nExec=true\n");
    }
    ASSERT_NO_FATAL_FAILURE(replaceLog(
        "2026-03-01T08:59:00Z Launched. Accessibility trusted: true, microphone: 3 (3 = authorized)\n"
        "2026-03-01T08:59:30Z Recording into org.example.Before, can type: true\n"
        "2026-03-01T09:00:00Z Input: Built-in Microphone, 48000 Hz, 1 ch\n"
        "2026-03-01T09:00:01Z Recording into org.example.Notes, can type: true\n"
        "2026-03-01T09:10:00Z Input: Built-in Microphone, 48000 Hz, 1 ch\n"
        "2026-03-01T09:10:02Z Recording into com.example.Unlisted, can type: true\n"
        "2026-03-01T09:20:00Z Input: Built-in Microphone, 48000 Hz, 1 ch\n"
        "2026-03-01T09:20:05Z Launched. Accessibility trusted: true, microphone: 3 (3 = authorized)\n"
        "2026-03-01T09:21:00Z Recording into org.example.Later, can type: true\n"));
    struct Case {
        const char* name;
        const char* app;
        QDateTime date;
    };
    const Case cases[] = {
        {"2026-03-01T09-00-00Z.wav", "Notes", QDateTime(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC)},
        {"2026-03-01T09-10-00Z.wav", "com.example.Unlisted", QDateTime(QDate(2026, 3, 1), QTime(9, 10, 0), Qt::UTC)},
        // Killed before its start line was written: the next launch's lines are another recording's.
        {"2026-03-01T09-20-00Z.wav", "Unknown", QDateTime(QDate(2026, 3, 1), QTime(9, 20, 0), Qt::UTC)},
    };
    for (const Case& c : cases)
        ASSERT_NO_FATAL_FAILURE(leftOver(c.name, std::vector<float>(32000, 0.1f)));

    ControllerRig rig;
    rig.launch();
    const QList<HistoryEntry> history = rig.history();
    ASSERT_EQ(history.size(), qsizetype(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HistoryEntry> entry = entryFor(history, c.name);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->mode, HistoryEntry::recoveredMode);
        EXPECT_EQ(entry->app, c.app);
        EXPECT_EQ(entry->date, c.date);
        EXPECT_EQ(entry->gesture, "");
        QFile::remove(Paths::recordingsFolder() + "/" + c.name);
    }
    QFile::remove(data + "/applications/org.example.Notes.desktop");
}

// With recordings not to be saved, a recovered recording goes once its words are in, as a stop
// removes any other; kept, it stays with its entry. A recording too long for the recognizer to
// read is never read: its entry says at once that it cannot be recognised and why (the pane
// cannot play it either), and it goes or stays as the setting says.
TEST(ControllerRecovery, ARecoveredRecordingIsKeptOnlyWhenRecordingsAreSaved)
{
    const auto tooLongSamples = std::int64_t(AudioConverter::maximumFileSeconds * 16000) + 16000;
    struct Case {
        bool save;
        bool tooLong;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(QString("saveRecordings %1, %2").arg(c.save).arg(c.tooLong ? "too long" : "short").toStdString());
        const QString name = "2026-03-01T10-00-00Z.wav";
        const QString path = Paths::recordingsFolder() + "/" + name;
        ASSERT_NO_FATAL_FAILURE(leftOver(name, std::vector<float>(32000, 0.1f)));
        if (c.tooLong) { // hours of silence cost no disk: the file is sparse
            ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 44 + 2 * tooLongSamples), 0);
        }

        ControllerRig rig(QJsonObject{{"saveRecordings", c.save}});
        rig.launch();
        const QList<HistoryEntry> history = rig.history();
        ASSERT_EQ(history.size(), 1);
        const HistoryEntry& entry = history.first();
        EXPECT_EQ(entry.mode, HistoryEntry::recoveredMode);
        if (c.tooLong) {
            EXPECT_EQ(entry.text, "(recovered; longer than 4 hours, too long to recognise or play)");
            EXPECT_TRUE(rig.logged("Couldn't recognise the recovered recording " + name + ": it is longer than 4 hours"))
                << rig.log().join('\n').toStdString();
            EXPECT_TRUE(rig.recognizer->calls().empty()) << "it was read for recognition";
        } else {
            EXPECT_EQ(entry.text, "(no speech detected)");
        }
        EXPECT_EQ(QFileInfo::exists(path), c.save);
        EXPECT_EQ(entry.wav, c.save ? std::optional<QString>(name) : std::nullopt);
        EXPECT_EQ(rig.logged("Removed the recovered recording " + name + ": recordings are not saved"), !c.save);
        QFile::remove(path);
    }
}

} // namespace
} // namespace korvel
