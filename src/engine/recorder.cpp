#include "engine/recorder.h"

#include "engine/async/serial_executor.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/debug_log.h"
#include "engine/recording_names.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"
#include "platform/private_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

struct Recorder::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<Microphone> microphone, MainExecutor& main, std::function<QDateTime()> now)
        : microphone(std::move(microphone)), main(main), now(std::move(now))
    {
    }

    // Main thread only.
    std::shared_ptr<Microphone> microphone;
    MainExecutor& main;
    std::function<QDateTime()> now;
    bool recording = false;
    bool hasFile = false;
    bool fileWithheld = false; // the file waits for commitFile()
    int restarts = 0;
    std::optional<MainExecutor::TimerId> watchdog;
    // While the input is down: the next attempt, and the reason last logged, so that a retry
    // that fails for the same reason says nothing new.
    std::optional<MainExecutor::TimerId> retry;
    std::optional<QString> downBecause;

    // The input's thread while it runs, the main thread while it is stopped; never both.
    AudioConverter::Stream converter;

    // Guards buffer and bufferStart only, and is held only for short copies.
    mutable std::mutex lock;
    std::vector<float> buffer;
    std::int64_t bufferStart = 0;

    std::mutex levelLock;
    std::function<void(float)> onLevel;
    bool levelsEnded = false; // from the stop on: the meter's last word is the stop's 0

    std::function<void(const QString&, std::int64_t)> onCutShort; // main thread

    // Writer thread only.
    SNDFILE* file = nullptr;
    int fileDescriptor = -1; // the file's, owned by `file`; flushed to the disk with the header
    std::optional<QString> fileUrl;
    std::int64_t written = 0;     // samples in the file
    std::int64_t sinceHeader = 0; // samples written since the header was last brought up to date
    bool cutShort = false;        // a write failed: nothing more goes into this file
    // Until the file is let through (a password check still to come), samples are held here and
    // nothing reaches the disk; the file is made, named by `startTime`, when it is let through.
    bool withheld = false;
    std::vector<float> heldBack;
    QDateTime startTime;
    QString folder;
    bool unlinkedTold = false; // the folder's removal was logged (once a recording)
    // Last, so that it is joined (finishing the queued writes) before the file state goes.
    SerialExecutor writer{"Korvel.recorder.writer"};

    std::int64_t total() const
    {
        std::lock_guard guard(lock);
        return bufferStart + std::int64_t(buffer.size());
    }

    template <class F>
    auto onWriter(F work)
    {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(work));
        auto result = task->get_future();
        writer.post([task] { (*task)(); });
        return result.get();
    }

    // The tap: converts one captured buffer and appends it.
    void captured(const float* interleaved, std::size_t frames, int channels, double rate)
    {
        std::vector<float> samples;
        try {
            samples = converter.process(interleaved, frames, channels, rate);
        } catch (const std::exception&) {
            return; // this buffer is lost; the next one follows the last good one
        }
        append(std::move(samples), true);
    }

    void append(std::vector<float> samples, bool reportLevel)
    {
        if (samples.empty())
            return;
        {
            std::lock_guard guard(lock);
            buffer.insert(buffer.end(), samples.begin(), samples.end());
        }
        if (reportLevel) {
            std::lock_guard guard(levelLock);
            if (onLevel && !levelsEnded)
                onLevel(Recorder::level(samples.data(), samples.size()));
        }
        writer.post([this, samples = std::move(samples)] { write(samples); });
    }

    // Writer thread.
    void write(const std::vector<float>& samples)
    {
        if (withheld) {
            heldBack.insert(heldBack.end(), samples.begin(), samples.end());
            return;
        }
        if (!file || cutShort)
            return;
        errno = 0;
        const sf_count_t n = sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
        const int error = errno;
        written += std::max<sf_count_t>(n, 0);
        if (n < sf_count_t(samples.size())) {
            fileFailed(error ? QString::fromLocal8Bit(std::strerror(error)) : QString::fromUtf8(sf_strerror(file)));
            return;
        }
        sinceHeader += n;
        if (sinceHeader >= Recorder::headerInterval)
            updateHeader();
    }

    // Writer thread: the header says what the file holds, and both are on the disk, so the file
    // is whole up to here whatever happens to the process.
    void updateHeader()
    {
        sinceHeader = 0;
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        ::fdatasync(fileDescriptor); // an error (the disk is full) shows at the next write
        keepFileNamed();
    }

    // Writer thread. The file (or its whole folder) was removed while it was written: what is
    // open is a file no name leads to, gone when it closes. Its content is copied to a new file at
    // its name, in the folder made again, and the writing goes on there under the same
    // descriptor. Answers false while the file has no name.
    bool keepFileNamed()
    {
        struct stat st{};
        if (fileDescriptor < 0 || !fileUrl || ::fstat(fileDescriptor, &st) != 0 || st.st_nlink > 0)
            return true;
        const QString name = QFileInfo(*fileUrl).fileName();
        const std::optional<QString> failure = copyToName(*fileUrl);
        if (!failure) {
            RecordingRecovery::markOpen(*fileUrl);
            DebugLog::write("The recordings folder or " + name + " was removed during the recording; made " + name +
                            " again from what was recorded");
            return true;
        }
        if (!unlinkedTold)
            DebugLog::write("Couldn't make " + name + " again after it was removed during the recording: " + *failure);
        unlinkedTold = true;
        return false;
    }

    // Writer thread: the open file's content into a new file at `path`, which then takes the
    // open file's descriptor number (and its position). The error when that cannot be done.
    std::optional<QString> copyToName(const QString& path)
    {
        // Made owner-only when it is new; whatever stands at its name is not changed.
        PrivatePaths::makeFolder(QFileInfo(path).absolutePath());
        const int fresh =
            ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fresh < 0)
            return QString::fromLocal8Bit(std::strerror(errno));
        const off_t position = ::lseek(fileDescriptor, 0, SEEK_CUR);
        std::vector<char> block(1 << 16);
        off_t at = 0;
        std::optional<QString> failure;
        for (;;) {
            const ssize_t got = ::pread(fileDescriptor, block.data(), block.size(), at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            if (got == 0)
                break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(fresh, block.data() + done, std::size_t(got - done), at + done);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    failure = QString::fromLocal8Bit(std::strerror(errno ? errno : ENOSPC));
                    break;
                }
                done += put;
            }
            if (failure)
                break;
            at += got;
        }
        if (!failure && (::fdatasync(fresh) != 0 || ::lseek(fresh, position, SEEK_SET) != position ||
                         ::dup3(fresh, fileDescriptor, O_CLOEXEC) < 0))
            failure = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fresh);
        if (failure)
            ::unlink(QFile::encodeName(path).constData());
        return failure;
    }

    // Writer thread: the file keeps what it has, with a header that says so; the recording
    // itself goes on in memory.
    void fileFailed(const QString& reason)
    {
        cutShort = true;
        updateHeader(); // the header is rewritten in place: it needs no new room on the disk
        const std::int64_t kept = written;
        const QString name = fileUrl ? QFileInfo(*fileUrl).fileName() : QString();
        main.post([weak = weak_from_this(), reason, kept, name] {
            DebugLog::write(QString::asprintf("Recording %s cut short after %.1f s: ", qPrintable(name),
                                              double(kept) / Recorder::sampleRate) + reason);
            if (auto self = weak.lock(); self && self->onCutShort)
                self->onCutShort(reason, kept);
        });
    }

    void openFile(bool withhold)
    {
        const QString into = Paths::recordingsFolder();
        const QDateTime time = now ? now() : QDateTime::currentDateTimeUtc();
        fileWithheld = withhold;
        if (withhold) {
            onWriter([this, time, into] {
                resetFile(time, into);
                withheld = true;
                return true;
            });
            hasFile = false;
            return;
        }
        hasFile = onWriter([this, time, into] {
            resetFile(time, into);
            return createFile();
        });
    }

    // The file held back until now is made, with what was held back, and takes the samples from
    // here on.
    void commitFile()
    {
        if (!fileWithheld)
            return;
        fileWithheld = false;
        hasFile = onWriter([this] {
            withheld = false;
            std::vector<float> held = std::exchange(heldBack, {});
            if (!createFile())
                return false;
            write(held);
            return true;
        });
    }

    // Writer thread.
    void resetFile(const QDateTime& time, const QString& into)
    {
        file = nullptr;
        fileDescriptor = -1;
        fileUrl.reset();
        written = 0;
        sinceHeader = 0;
        cutShort = false;
        withheld = false;
        heldBack.clear();
        unlinkedTold = false;
        startTime = time;
        folder = into;
    }

    // Writer thread: the file named by the start time, with its marker.
    bool createFile()
    {
        QDir().mkpath(folder); // an error shows when the file cannot be made
        ::chmod(QFile::encodeName(folder).constData(), 0700); // what was said is the user's alone
        QString name = RecordingNames::make(startTime);
        for (int attempt = 1; attempt <= RecordingNames::perSecond; ++attempt) {
            name = RecordingNames::make(startTime, attempt);
            const QString path = folder + '/' + name;
            // Claimed atomically, so a recording of the same second is never replaced.
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd < 0)
                break;
            RecordingRecovery::markOpen(path);
            SF_INFO info{};
            info.samplerate = int(Recorder::sampleRate);
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
            if (!file) {
                ::close(fd);
                QFile::remove(path);
                RecordingRecovery::markClosed(path);
                break;
            }
            sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE); // loud input clips, never wraps
            fileDescriptor = fd;
            fileUrl = path;
            return true;
        }
        DebugLog::write("Couldn't open " + name + " for recording");
        return false;
    }

    struct Closed {
        std::optional<QString> file;
        bool cutShort = false;
        std::int64_t kept = 0;
    };

    // Closes the file; `remove` also deletes it (and its marker). Tells the file, when one was
    // open, and what it kept. A file kept keeps its marker: the recording waits for its history
    // entry (see RecordingRecovery). A recording still held back ends without a file.
    Closed closeFile(bool remove)
    {
        return onWriter([this, remove] {
            const bool wasOpen = file != nullptr;
            bool named = true;
            if (file) {
                sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
                named = keepFileNamed();
                sf_close(file);
            }
            file = nullptr;
            fileDescriptor = -1;
            withheld = false;
            heldBack.clear();
            heldBack.shrink_to_fit();
            if (wasOpen && !named && fileUrl) {
                DebugLog::write("Lost recording " + QFileInfo(*fileUrl).fileName() +
                                ": it was removed during the recording and could not be made again");
                fileUrl.reset();
            }
            if (remove && fileUrl) {
                QFile::remove(*fileUrl);
                RecordingRecovery::markClosed(*fileUrl);
                fileUrl.reset();
            }
            return Closed{fileUrl, cutShort, fileUrl ? written : 0};
        });
    }

    static void logInput(const InputDevice& device)
    {
        DebugLog::write("Input: " + (device.name.isEmpty() ? QStringLiteral("?") : device.name) + ", " +
                        QString::number(std::int64_t(device.sampleRate)) + " Hz, " +
                        QString::number(device.channels) + " ch");
    }

    void startInput()
    {
        // The input stops before this state goes (stop() and the destructor), so the tap may
        // hold it plainly.
        microphone->start([this](const float* interleaved, std::size_t frames, int channels, double rate) {
            captured(interleaved, frames, channels, rate);
        });
        downBecause.reset();
        scheduleWatchdog();
    }

    void startEngine()
    {
        logInput(microphone->device());
        startInput();
    }

    void scheduleWatchdog()
    {
        const std::int64_t count = total();
        if (watchdog)
            main.cancel(*watchdog);
        watchdog = main.postAfter(watchdogDelay, [weak = weak_from_this(), count] {
            auto self = weak.lock();
            if (!self)
                return;
            self->watchdog.reset();
            if (self->recording && self->total() == count && self->restarts < watchdogRestarts) {
                DebugLog::write("No audio from the microphone after 1.5 s, restarting input");
                self->restartInput();
            }
        });
    }

    void restartInput()
    {
        ++restarts;
        cancelRetry();
        microphone->stop();
        try {
            startEngine();
        } catch (const std::exception& error) {
            inputDown(QString::fromUtf8(error.what()));
        }
    }

    // The input could not start while recording: keep trying, so that a sound server that
    // comes back (or a microphone plugged in again) is heard in this same recording.
    void inputDown(const QString& reason)
    {
        if (downBecause != reason)
            DebugLog::write("Couldn't restart input: " + reason);
        downBecause = reason;
        cancelWatchdog(); // an input that is down delivers nothing: that is not the silent microphone
        retry = main.postAfter(inputRetryDelay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->retry.reset();
            if (self->recording)
                self->retryInput();
        });
    }

    // A quiet attempt: only its success says something, naming the input that now records.
    void retryInput()
    {
        microphone->stop();
        try {
            startInput();
        } catch (const std::exception& error) {
            inputDown(QString::fromUtf8(error.what()));
            return;
        }
        logInput(microphone->device());
    }

    void cancelRetry()
    {
        if (retry)
            main.cancel(*retry);
        retry.reset();
    }

    void configurationChanged()
    {
        if (!recording)
            return;
        DebugLog::write("Microphone changed, restarting input");
        restartInput();
    }

    void cancelWatchdog()
    {
        if (watchdog)
            main.cancel(*watchdog);
        watchdog.reset();
    }
};

Recorder::Recorder(std::shared_ptr<Microphone> microphone, MainExecutor& main, std::function<QDateTime()> now)
    : state_(std::make_shared<State>(std::move(microphone), main, std::move(now)))
{
    // The notification may come on any thread; the restart belongs on the main thread.
    state_->microphone->setConfigurationChangeHandler([weak = std::weak_ptr<State>(state_), main = &main] {
        main->post([weak] {
            if (auto self = weak.lock())
                self->configurationChanged();
        });
    });
}

Recorder::~Recorder()
{
    state_->microphone->setConfigurationChangeHandler(nullptr);
    state_->cancelWatchdog();
    state_->cancelRetry();
    if (state_->recording) {
        state_->recording = false;
        state_->microphone->stop();
        state_->closeFile(false);
    }
}

void Recorder::start(bool withheld)
{
    State& s = *state_;
    if (s.recording)
        return;
    {
        std::lock_guard guard(s.lock);
        s.buffer.clear(); // the capacity stays for the next recording
        s.bufferStart = 0;
    }
    (void)s.converter.flush(); // nothing of an earlier input carries over
    {
        std::lock_guard guard(s.levelLock);
        s.levelsEnded = false;
    }
    s.openFile(withheld);
    s.restarts = 0;
    s.downBecause.reset();
    try {
        s.startEngine();
    } catch (...) {
        // No recording came of it: its empty file must not stay behind, and the input stops
        // listening for changes.
        s.microphone->stop();
        s.closeFile(true);
        s.hasFile = false;
        s.fileWithheld = false;
        throw;
    }
    s.recording = true;
}

Recorder::Stopped Recorder::stop()
{
    State& s = *state_;
    if (!s.recording)
        return {};
    s.recording = false;
    s.cancelWatchdog();
    s.cancelRetry();
    // The input hands over its last buffer from inside its stop: that level would land after
    // the meter went to 0. No level is reported from here on but a final 0.
    {
        std::lock_guard guard(s.levelLock);
        s.levelsEnded = true;
    }
    s.microphone->stop();
    {
        std::lock_guard guard(s.levelLock);
        if (s.onLevel)
            s.onLevel(0);
    }
    // What the resampler still holds is the end of the recording.
    std::vector<float> tail;
    try {
        tail = s.converter.flush();
    } catch (const std::exception&) {
    }
    s.append(std::move(tail), false);
    // Queued after every write, so the file is complete when it closes.
    const State::Closed closed = s.closeFile(false);
    s.fileWithheld = false;
    s.hasFile = closed.file.has_value();
    Stopped result;
    result.file = closed.file;
    result.count = s.total();
    result.cutShort = closed.cutShort;
    result.kept = closed.cutShort ? closed.kept : result.count;
    return result;
}

bool Recorder::isRecording() const { return state_->recording; }

bool Recorder::hasFile() const { return state_->hasFile; }

void Recorder::commitFile()
{
    if (state_->recording)
        state_->commitFile();
}

void Recorder::deleteFile(const QString& path)
{
    QFile::remove(path);
    RecordingRecovery::markClosed(path);
}

void Recorder::settleFile(const QString& path) { RecordingRecovery::markClosed(path); }

std::vector<float> Recorder::samples(std::int64_t from) const
{
    const State& s = *state_;
    std::lock_guard guard(s.lock);
    const std::int64_t d = from - s.bufferStart;
    if (d <= 0)
        return s.buffer;
    if (d >= std::int64_t(s.buffer.size()))
        return {};
    return std::vector<float>(s.buffer.begin() + d, s.buffer.end());
}

void Recorder::discard(std::int64_t before)
{
    State& s = *state_;
    std::lock_guard guard(s.lock);
    const std::int64_t n = std::min(before - s.bufferStart, std::int64_t(s.buffer.size()));
    if (n <= discardStep)
        return;
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + n);
    s.bufferStart += n;
}

std::int64_t Recorder::sampleCount() const { return state_->total(); }

void Recorder::setOnCutShort(std::function<void(const QString& reason, std::int64_t kept)> onCutShort)
{
    state_->onCutShort = std::move(onCutShort);
}

void Recorder::setOnLevel(std::function<void(float)> onLevel)
{
    std::lock_guard guard(state_->levelLock);
    state_->onLevel = std::move(onLevel);
}

float Recorder::level(const float* samples, std::size_t count)
{
    if (count == 0)
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const double rms = std::sqrt(sum / double(count));
    const double level = (20 * std::log10(std::max(rms, 0.000001)) + 60) / 60;
    return float(std::clamp(level, 0.0, 1.0));
}

Task<bool> Recorder::requestMicrophoneAccess(std::shared_ptr<Microphone> microphone)
{
    // Reaching the sound server blocks; the caller awaits the answer.
    // The parameter lives in the coroutine's frame until the answer is back.
    Microphone* input = microphone.get();
    co_return co_await runOn(ThreadPoolExecutor::shared(), [input] { return input->isReachable(); });
}

} // namespace korvel
