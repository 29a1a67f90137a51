// A dictation a crash cut off left its recording unclosed: the next launch repairs it, puts it in
// the history before anything else, and fills in its words once the speech model has loaded.
#include "tests/app/controller_rig.h"

#include "engine/recording_recovery.h"
#include "platform/paths.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wav_file.h"

#include <QDir>
#include <QFile>

namespace korvel {
namespace {

using testing::ControllerRig;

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

} // namespace
} // namespace korvel
