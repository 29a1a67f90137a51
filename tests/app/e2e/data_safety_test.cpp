// Nothing stored is lost when a dictation is ended from outside: the application killed, sent a
// signal, its X server gone, its disk full. Each test has a desktop of its own (an X server and a
// sound server whose default source is a virtual microphone), starts `korvel` as `make run` does,
// begins a dictation with a tap of right Alt and speaks into it with espeak-ng at real-time pace,
// then does the harm, and reads what was kept with a standard WAV reader and the history file.
#include "app/history_entry.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/linux/x11_display.h"
#include "platform/paths.h"
#include "tests/support/desktop_session.h"
#include "tests/support/history_file_entries.h"
#include "tests/support/log_lines.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_korvel.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/standard_wav_reader.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

using testing::historyEntries;
using testing::pumpUntil;

// The history entry that names the recording, when there is one.
std::optional<QJsonObject> entryFor(const QString& recording)
{
    for (const QJsonValue& value : historyEntries())
        if (value.toObject()["wav"].toString() == recording)
            return value.toObject();
    return std::nullopt;
}

QStringList recordings() { return QDir(Paths::recordingsFolder()).entryList({"*.wav"}, QDir::Files, QDir::Name); }

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A WAV file of a second of tone whose header a killed recorder left: it counts no samples.
void writeUnclosed(const QString& path)
{
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.3 * std::sin(double(i) * 0.05));
    ASSERT_TRUE(testing::writeWav(path, tone));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(40);
    file.write(QByteArray(4, '\0'));
}

class DataSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (buses)
            return; // a suite built on this one shares its bus and files
        static int argc = 1;
        static char name[] = "test_app_e2e";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        buses = new testing::AccessibilityBuses;
        ASSERT_TRUE(buses->start(testing::makeTempDir("bus")));
        const QString weights = Paths::supportFolder() + "/silero_vad_16k_op15.onnx";
        QDir().mkpath(Paths::supportFolder());
        QFile::remove(weights);
        ASSERT_TRUE(QFile::copy(testing::voiceActivityWeightsPath(), weights));
        cache = new QString(testing::sharedTinyV2Cache().cache);
        speech = new QString(testing::makeTempDir("speech") + "/sentence.wav");
        ASSERT_TRUE(testing::speak("The cat sat on the mat, and the dog lay by the door.", *speech));
        spokenSeconds = double(AudioConverter::readFile(speech->toStdString()).size()) / 16000;
    }

    void SetUp() override
    {
        server = std::make_unique<testing::XvfbServer>();
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        user = X11Display::open(server->display());
        ASSERT_TRUE(user && user->hasXTest());
        sound = std::make_unique<testing::PrivateSoundServer>();
        ASSERT_TRUE(sound->isRunning()) << sound->error().toStdString();
        QFile::remove(Paths::supportFolder() + "/history.json");
        QDir(Paths::recordingsFolder()).removeRecursively();
        QDir().mkpath(Paths::preferencesFolder());
        QFile settings(Paths::preferencesFolder() + "/local.stt.Korvel.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(QJsonDocument(QJsonObject{{"aiCleanup", false}}).toJson());
    }

    void TearDown() override
    {
        korvel.stop();
        user.reset();
        server.reset();
        sound.reset();
    }

    QString logText() const { return log.messages().join('\n'); }

    std::optional<QString> waitForLog(const QString& prefix, std::chrono::milliseconds timeout = 120s)
    {
        std::optional<QString> found;
        pumpUntil([&] {
            for (const QString& line : log.messages())
                if (line.startsWith(prefix))
                    return (found = line).has_value();
            return false;
        }, timeout);
        return found;
    }

    void launch()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server->display());
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("HF_HUB_CACHE", *cache);
        environment.insert("HF_HUB_OFFLINE", "1");
        environment.insert("KORVEL_THREADS", "2");
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        log.restart();
        ASSERT_TRUE(korvel.start(testing::korvelExecutable(), {}, environment));
        ASSERT_TRUE(waitForLog("Model loaded in")) << logText().toStdString() << korvel.standardError().toStdString();
        ASSERT_TRUE(waitForLog("Right Alt trigger on", 30s)) << logText().toStdString();
        pumpUntil([] { return false; }, 500ms);
    }

    void tapRightAlt()
    {
        Display* d = user->handle();
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_R), True, 0);
        XFlush(d);
        pumpUntil([] { return false; }, 50ms);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_R), False, 0);
        XFlush(d);
    }

    // Begins a tap dictation and speaks the sentence into it.
    void beginAndSpeak()
    {
        log.restart();
        tapRightAlt();
        EXPECT_TRUE(waitForLog("Recording into ", 30s)) << logText().toStdString();
        std::unique_ptr<QProcess> player = sound->play(*speech);
        EXPECT_TRUE(player && player->waitForFinished(30000));
        pumpUntil([] { return false; }, 800ms);
    }

    // Begins a dictation and speaks the sentence into it; the recording's file name.
    QString dictate()
    {
        beginAndSpeak();
        const QStringList files = recordings();
        EXPECT_EQ(files.size(), 1) << files.join(' ').toStdString();
        return files.value(0);
    }

    bool waitForExit(std::chrono::milliseconds timeout = 120s)
    {
        return pumpUntil([&] { return !korvel.running(); }, timeout);
    }

    // The checks of a dictation ended from outside: the application ended by itself, and the
    // history has an entry for the recording, which a standard reader reads whole.
    void expectKept(const QString& recording)
    {
        ASSERT_FALSE(recording.isEmpty());
        const std::optional<QJsonObject> entry = entryFor(recording);
        ASSERT_TRUE(entry) << "no history entry for " << recording.toStdString() << "\n" << logText().toStdString();
        const std::optional<double> seconds = testing::standardReaderSeconds(Paths::recordingsFolder() + "/" + recording);
        ASSERT_TRUE(seconds) << "no valid WAV file";
        EXPECT_GE(*seconds, spokenSeconds) << logText().toStdString();
        EXPECT_NEAR((*entry)["duration"].toDouble(), *seconds, 0.05);
        EXPECT_FALSE((*entry)["text"].toString().isEmpty());
    }

    static testing::AccessibilityBuses* buses;
    static QString* cache;
    static QString* speech;
    static double spokenSeconds;

    std::unique_ptr<testing::XvfbServer> server;
    std::shared_ptr<X11Display> user;
    std::unique_ptr<testing::PrivateSoundServer> sound;
    testing::ChildProcess korvel;
    testing::LogLines log;
};

testing::AccessibilityBuses* DataSafety::buses = nullptr;
QString* DataSafety::cache = nullptr;
QString* DataSafety::speech = nullptr;
double DataSafety::spokenSeconds = 0;

// SIGKILL cannot be caught: what the recorder wrote must be a WAV file by itself, and the next
// launch finds it, repairs it, makes it a history entry and recognises its words. The lines the
// application printed before it was killed reached its standard output.
TEST_F(DataSafety, aKilledDictationIsRecoveredAtTheNextLaunch)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString recording = dictate();
    ASSERT_FALSE(recording.isEmpty());
    ::kill(pid_t(korvel.process()->processId()), SIGKILL);
    ASSERT_TRUE(waitForExit(10s));
    EXPECT_TRUE(korvel.process()->readAllStandardOutput().contains("Model loaded in")) << "printed lines were lost";

    const QString path = Paths::recordingsFolder() + "/" + recording;
    const std::optional<double> left = testing::standardReaderSeconds(path);
    ASSERT_TRUE(left) << "no valid WAV file";
    EXPECT_GE(*left, spokenSeconds - 1.0) << "more than the last second was lost";
    EXPECT_FALSE(entryFor(recording));

    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(waitForLog("Recovered recording " + recording + " (", 5s)) << logText().toStdString();
    std::optional<QJsonObject> entry;
    pumpUntil([&] {
        entry = entryFor(recording);
        return entry && (*entry)["text"].toString() != "(recovered, recognising…)";
    }, 120s);
    ASSERT_TRUE(entry) << logText().toStdString();
    EXPECT_NE((*entry)["text"].toString(), "(recovered, recognising…)") << "never recognised";
    EXPECT_EQ((*entry)["mode"].toString(), "Recovered");
    const std::optional<double> repaired = testing::standardReaderSeconds(path);
    ASSERT_TRUE(repaired);
    EXPECT_GE(*repaired, spokenSeconds);
    EXPECT_NEAR((*entry)["duration"].toDouble(), *repaired, 0.05);
    EXPECT_TRUE(korvel.running());
}

// With "saveRecordings" off, the recording of a killed dictation is kept only until its words are
// in; then it goes as a stop would have removed it, and its entry names no recording. The entry
// is dated when the recording began and claims no gesture.
TEST_F(DataSafety, withRecordingsNotSavedAKilledDictationsRecordingGoesOnceRecognised)
{
    {
        QFile settings(Paths::preferencesFolder() + "/local.stt.Korvel.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(QJsonDocument(QJsonObject{{"aiCleanup", false}, {"saveRecordings", false}}).toJson());
    }
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString recording = dictate();
    ASSERT_FALSE(recording.isEmpty());
    ::kill(pid_t(korvel.process()->processId()), SIGKILL);
    ASSERT_TRUE(waitForExit(10s));
    const QString path = Paths::recordingsFolder() + "/" + recording;
    ASSERT_TRUE(QFile::exists(path));

    ASSERT_NO_FATAL_FAILURE(launch());
    std::optional<QJsonObject> entry;
    pumpUntil([&] {
        for (const QJsonValue& value : historyEntries())
            if (value.toObject()["mode"].toString() == "Recovered" &&
                value.toObject()["text"].toString() != "(recovered, recognising…)")
                entry = value.toObject();
        return entry && !entry->contains("wav") && !QFile::exists(path);
    }, 120s);
    ASSERT_TRUE(entry) << logText().toStdString();
    EXPECT_FALSE(QFile::exists(path)) << "the recording was kept" << logText().toStdString();
    EXPECT_FALSE(entry->contains("wav"));
    EXPECT_TRUE(waitForLog("Removed the recovered recording " + recording + ": recordings are not saved", 1s))
        << logText().toStdString();
    const std::optional<QDateTime> began = RecordingRecovery::startOf(recording);
    ASSERT_TRUE(began);
    EXPECT_EQ((*entry)["date"].toString(), began->toString(Qt::ISODate));
    EXPECT_EQ((*entry)["gesture"].toString(), "");
    EXPECT_TRUE(korvel.running());
}

// What lies in the recordings folder at launch but is not an unclosed recording of its own is not
// changed: a link to a file elsewhere (refused, and the log says so) and a user's WAV file with
// tags after its samples. A recording too long to recognise becomes an entry that says so.
TEST_F(DataSafety, aLaunchChangesNoLinkedOrWholeFileAndSaysWhatItCannotRecognise)
{
    QDir().mkpath(Paths::recordingsFolder());
    const QString elsewhere = testing::makeTempDir("elsewhere") + "/mine.wav";
    ASSERT_NO_FATAL_FAILURE(writeUnclosed(elsewhere));
    const QString linked = "2026-03-01T09-00-00Z.wav";
    ASSERT_TRUE(QFile::link(elsewhere, Paths::recordingsFolder() + "/" + linked));
    const QString tagged = "2026-03-01T09-01-00Z.wav";
    {
        std::vector<float> tone(16000, 0.25f);
        ASSERT_TRUE(testing::writeWav(Paths::recordingsFolder() + "/" + tagged, tone));
        QFile file(Paths::recordingsFolder() + "/" + tagged);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(file.size());
        const char list[] = "LIST\x12\0\0\0INFOINAM\x06\0\0\0Memo\0\0";
        file.write(list, sizeof list - 1);
        const quint32 riff = quint32(file.size() - 8);
        file.seek(4);
        const char size[4] = {char(riff), char(riff >> 8), char(riff >> 16), char(riff >> 24)};
        file.write(size, 4);
    }
    const QString longOne = "2026-03-01T09-02-00Z.wav";
    const QString longPath = Paths::recordingsFolder() + "/" + longOne;
    ASSERT_NO_FATAL_FAILURE(writeUnclosed(longPath));
    const auto samples = std::int64_t(AudioConverter::maximumFileSeconds * 16000) + 16000;
    ASSERT_EQ(::truncate(QFile::encodeName(longPath).constData(), 44 + 2 * samples), 0); // sparse: no disk
    const QByteArray elsewhereBefore = contents(elsewhere);
    const QByteArray taggedBefore = contents(Paths::recordingsFolder() + "/" + tagged);

    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(waitForLog("Couldn't recover recording " + linked + ": it is a link to another file, which recovery leaves alone", 5s))
        << logText().toStdString();
    std::optional<QJsonObject> entry;
    pumpUntil([&] {
        entry = entryFor(longOne);
        return entry && (*entry)["text"].toString() != "(recovered, recognising…)";
    }, 60s);
    ASSERT_TRUE(entry) << logText().toStdString();
    EXPECT_EQ((*entry)["text"].toString(), "(recovered; longer than 4 hours, too long to recognise or play)");
    EXPECT_TRUE(contents(elsewhere) == elsewhereBefore) << "the linked file was changed";
    EXPECT_TRUE(contents(Paths::recordingsFolder() + "/" + tagged) == taggedBefore) << "the tagged file was changed";
    EXPECT_TRUE(QFileInfo(Paths::recordingsFolder() + "/" + linked).isSymLink());
    EXPECT_FALSE(entryFor(linked));
    EXPECT_FALSE(entryFor(tagged));
    EXPECT_EQ(historyEntries().size(), 1);
    EXPECT_TRUE(korvel.running());
}

// A logout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the dictation as quitting
// does: the words go where they can, the recording is closed whole and the history has it.
TEST_F(DataSafety, aSignalEndsTheDictationAsQuittingDoes)
{
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        QFile::remove(Paths::supportFolder() + "/history.json");
        QDir(Paths::recordingsFolder()).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(launch());
        const QString recording = dictate();
        ::kill(pid_t(korvel.process()->processId()), number);
        ASSERT_TRUE(waitForExit()) << logText().toStdString();
        EXPECT_EQ(korvel.process()->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(korvel.process()->exitCode(), 0);
        EXPECT_TRUE(waitForLog(QString("Quitting during a dictation (") + name + ")", 1s)) << logText().toStdString();
        ASSERT_NO_FATAL_FAILURE(expectKept(recording));
    }
}

// The X server goes away mid-dictation: the application cannot go on, but what it heard is kept.
TEST_F(DataSafety, theXServerGoingAwayEndsTheDictationAsQuittingDoes)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString recording = dictate();
    user.reset(); // the test's own connection must not see the server go
    server.reset();
    ASSERT_TRUE(waitForExit(60s)) << logText().toStdString();
    EXPECT_TRUE(waitForLog("The X server went away during a dictation", 1s)) << logText().toStdString();
    ASSERT_NO_FATAL_FAILURE(expectKept(recording));
}

// The disk fills during a dictation: the recording keeps what fitted and says so, the dictation
// ends as usual, and its history entry's duration is the audio that was kept.
TEST_F(DataSafety, aFullDiskCutsTheRecordingShortAndTheHistorySaysHowMuch)
{
    QDir().mkpath(Paths::recordingsFolder());
    testing::SmallTmpfs disk(Paths::recordingsFolder(), 48 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error().toStdString();
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString recording = dictate();
    ASSERT_TRUE(waitForLog("Recording " + recording + " cut short after ", 5s)) << logText().toStdString();
    tapRightAlt();
    std::optional<QString> ending;
    pumpUntil([&] {
        for (const QString& line : log.messages())
            if (line.startsWith("[") || line == "(no speech detected)")
                ending = line;
        return ending.has_value();
    }, 120s);
    ASSERT_TRUE(ending) << logText().toStdString();
    const std::optional<double> seconds = testing::standardReaderSeconds(Paths::recordingsFolder() + "/" + recording);
    ASSERT_TRUE(seconds) << "no valid WAV file";
    EXPECT_GT(*seconds, 0.5);
    EXPECT_LT(*seconds, spokenSeconds);
    if (ending->startsWith("[")) {
        const std::optional<QJsonObject> entry = entryFor(recording);
        ASSERT_TRUE(entry) << logText().toStdString();
        EXPECT_NEAR((*entry)["duration"].toDouble(), *seconds, 0.05);
    }
    EXPECT_TRUE(korvel.running());
    korvel.stop();
}

// Every recording of the folder with the number of history entries that name it.
QMap<QString, int> entriesNaming(const QStringList& names)
{
    QMap<QString, int> counts;
    for (const QString& name : names)
        counts[name] = 0;
    for (const QJsonValue& value : historyEntries()) {
        const QString wav = value.toObject()["wav"].toString();
        if (counts.contains(wav))
            ++counts[wav];
    }
    return counts;
}

// A sparse file of that size, written `age` seconds ago (negative: ahead of now).
void makeSparseFile(const QString& path, qint64 size, qint64 age)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.resize(size));
    file.close();
    const timespec written{time_t(QDateTime::currentSecsSinceEpoch() - age), 0};
    const timespec times[2] = {written, written};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class RecordingsLifecycle : public DataSafety {
protected:
    // The scripted recognizer hears the sentence, so that every dictation ends in an entry.
    void SetUp() override
    {
        DataSafety::SetUp();
        const QString heard = testing::makeTempDir("heard") + "/words.txt";
        QFile script(heard);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("The cat sat on the mat.\n");
        qputenv("KORVEL_TEST_HEARD_WORDS", QFile::encodeName(heard));
    }

    void TearDown() override
    {
        DataSafety::TearDown();
        qunsetenv("KORVEL_TEST_HEARD_WORDS");
    }

    // A whole tap dictation of the sentence: begun, spoken, ended, delivered. The recording's name.
    QString dictateAndStop()
    {
        beginAndSpeak();
        tapRightAlt();
        EXPECT_TRUE(waitForLog("[", 120s)) << logText().toStdString();
        const std::optional<QString> saved = waitForLog("Saved recording ", 1s);
        EXPECT_TRUE(saved) << logText().toStdString();
        return saved ? saved->mid(int(qstrlen("Saved recording "))) : QString();
    }
};

// With a history of 100,000 entries, writing the history file after a dictation takes seconds. A
// kill (a power cut, the out-of-memory killer) at any moment after the stop leaves the recording
// named by exactly one entry once Korvel has started again: adopted when its entry never reached
// the disk, never doubled when it had. The launch that adopts one is killed in turn right after
// a dictation of its own, before it has written anything: the adopted recording is not lost
// either.
TEST_F(RecordingsLifecycle, aKillAtAnyMomentAfterAStopLeavesEachRecordingExactlyOneEntry)
{
    constexpr int oldEntries = 100'000;
    QList<HistoryEntry> history;
    history.reserve(oldEntries);
    const QDateTime first(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = oldEntries - 1; i >= 0; --i) {
        HistoryEntry entry = HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2.5,
                                                QString("Dictation number %1 of the old history.").arg(i));
        entry.date = first.addSecs(qint64(i) * 60);
        history.append(entry);
    }
    {
        QDir().mkpath(Paths::supportFolder());
        QFile file(Paths::supportFolder() + "/history.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(HistoryFile::encode(history));
    }

    QStringList made;
    ASSERT_NO_FATAL_FAILURE(launch());
    // Moments after the stop; none: once the entry is on the disk (its recording's marker gone).
    const std::optional<std::chrono::milliseconds> moments[] = {0ms, 400ms, 1500ms, 6000ms, std::nullopt};
    for (const std::optional<std::chrono::milliseconds>& delay : moments) {
        SCOPED_TRACE(delay ? "killed " + std::to_string(delay->count()) + " ms after the stop"
                           : std::string("killed once the entry was on the disk"));
        const QString recording = dictateAndStop();
        ASSERT_FALSE(recording.isEmpty());
        made << recording;
        if (delay) {
            pumpUntil([] { return false; }, *delay);
        } else {
            const QString marker = Paths::recordingsFolder() + "/." + recording + ".open";
            EXPECT_TRUE(pumpUntil([&] { return !QFile::exists(marker); }, 120s));
            EXPECT_TRUE(entryFor(recording));
        }
        ::kill(pid_t(korvel.process()->processId()), SIGKILL);
        ASSERT_TRUE(waitForExit(10s));
        ASSERT_NO_FATAL_FAILURE(launch());
    }

    // The last launch adopts what it finds and writes it in the background.
    QMap<QString, int> counts;
    pumpUntil([&] {
        counts = entriesNaming(made);
        return std::all_of(counts.begin(), counts.end(), [](int n) { return n > 0; });
    }, 120s);
    for (const QString& recording : made)
        EXPECT_EQ(counts.value(recording), 1) << recording.toStdString() << "\n" << logText().toStdString();
    EXPECT_EQ(historyEntries().size(), oldEntries + made.size());
    EXPECT_TRUE(korvel.running());
}

// Pruning on the real application, in a folder where a clock that once ran a year ahead named
// and wrote 300 MB of recordings, the user keeps a file of their own, and a link at a recording's
// name leads to the user's music: the new dictation's recording stays with its entry, the oldest
// of Korvel's own goes, and nothing else is touched.
TEST_F(RecordingsLifecycle, pruningKeepsTheNewRecordingAndEverythingThatIsNotKorvels)
{
    const QString folder = Paths::recordingsFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const qint64 year = 365LL * 24 * 3600;
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(folder + "/2027-12-16T08-00-00Z.wav", 100'000'000, -year));
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(folder + "/2027-12-16T07-00-00Z.wav", 100'000'000, -year + 3600));
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(folder + "/2027-12-16T06-00-00Z.wav", 100'000'000, -year + 7200));
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(folder + "/holiday.wav", 400'000'000, 3600));
    const QString music = testing::makeTempDir("music");
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(music + "/song.wav", 400'000'000, 3600));
    ASSERT_TRUE(QFile::link(music + "/song.wav", folder + "/2026-01-01T00-00-00Z.wav"));

    ASSERT_NO_FATAL_FAILURE(launch());
    const QString recording = dictateAndStop();
    ASSERT_FALSE(recording.isEmpty());
    EXPECT_TRUE(testing::standardReaderSeconds(folder + "/" + recording)) << "the new recording was pruned";
    pumpUntil([&] { return entryFor(recording).has_value(); }, 30s);
    EXPECT_TRUE(entryFor(recording));
    EXPECT_EQ(QFileInfo(folder + "/holiday.wav").size(), 400'000'000);
    EXPECT_TRUE(QFileInfo(folder + "/2026-01-01T00-00-00Z.wav").isSymLink());
    EXPECT_EQ(QFileInfo(music + "/song.wav").size(), 400'000'000);
    EXPECT_TRUE(QFile::exists(folder + "/2027-12-16T08-00-00Z.wav"));
    EXPECT_TRUE(QFile::exists(folder + "/2027-12-16T07-00-00Z.wav"));
    EXPECT_FALSE(QFile::exists(folder + "/2027-12-16T06-00-00Z.wav")) << "the oldest written was not pruned";
}

// The recordings folder removed in the middle of a dictation (a clean-up run, rm -r): the
// recording is made again from what was heard, so "Saved recording" is true, and the history
// entry names a whole recording.
TEST_F(RecordingsLifecycle, theRecordingsFolderRemovedDuringADictationIsMadeAgainWhole)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    log.restart();
    tapRightAlt();
    ASSERT_TRUE(waitForLog("Recording into ", 30s)) << logText().toStdString();
    std::unique_ptr<QProcess> player = sound->play(*speech);
    ASSERT_TRUE(player);
    ASSERT_TRUE(pumpUntil([] {
        const QStringList files = recordings();
        return files.size() == 1 && QFileInfo(Paths::recordingsFolder() + "/" + files[0]).size() > 44 + 32000;
    }, 30s));
    ASSERT_TRUE(QDir(Paths::recordingsFolder()).removeRecursively());
    EXPECT_TRUE(player->waitForFinished(30000));
    pumpUntil([] { return false; }, 800ms);
    tapRightAlt();
    ASSERT_TRUE(waitForLog("[", 120s)) << logText().toStdString();
    const std::optional<QString> saved = waitForLog("Saved recording ", 1s);
    ASSERT_TRUE(saved);
    const QString recording = saved->mid(int(qstrlen("Saved recording ")));
    pumpUntil([&] { return entryFor(recording).has_value(); }, 30s);
    ASSERT_NO_FATAL_FAILURE(expectKept(recording));
    EXPECT_TRUE(waitForLog("The recordings folder or " + recording + " was removed during the recording", 1s))
        << logText().toStdString();
}

} // namespace
} // namespace korvel
