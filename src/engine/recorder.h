#pragma once

#include "engine/async/main_executor.h"
#include "engine/async/task.h"
#include "platform/microphone.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

// Captures the default microphone as 16 kHz mono float samples, held in memory by absolute
// index from the recording's first sample and written at the same time to a 16-bit WAV file in
// the recordings folder. Restarts the input when the audio configuration changes and, at most
// twice in a row, when no audio arrives; an input that cannot restart (the sound server is down,
// the microphone is gone) is tried again every inputRetryDelay while the recording lasts, so the
// same recording goes on once it is back. start(), stop() and the configuration, watchdog and
// retry handlers run on the main thread; the input's buffers arrive on its own thread.
//
// The file is created owner-only in an owner-only folder. Its header's sizes are brought up to
// date every headerInterval of audio, and the data reaches the disk then too, so a process that
// is killed (or a machine that loses power) leaves a valid WAV file short of at most that much;
// a marker beside it says the recording is not yet accounted for (see deleteFile). A file or
// folder removed while it is written is made again from what the file held. A write that
// fails (the disk is full) ends the file there: the recording goes on in memory, and the stop
// says it was cut short and how much the file kept.
class Recorder {
public:
    struct Stopped {
        std::optional<QString> file; // present only when the recording's file was opened
        std::int64_t count = 0;      // samples recorded in all
        bool cutShort = false;       // the file stopped taking samples before the end
        std::int64_t kept = 0;       // samples the file holds (count unless cut short)
    };

    static constexpr double sampleRate = 16000;
    static constexpr std::chrono::milliseconds watchdogDelay{1500};
    static constexpr int watchdogRestarts = 2;        // in a row, for an input that stays silent
    static constexpr std::chrono::milliseconds inputRetryDelay{500};
    static constexpr std::int64_t discardStep = 16000; // dropping only pays off above one second
    static constexpr std::int64_t headerInterval = 8000; // samples between header updates

    // `now` names the recording files (the wall clock unless given).
    explicit Recorder(std::shared_ptr<Microphone> microphone, MainExecutor& main, std::function<QDateTime()> now = {});
    ~Recorder(); // a recording still running is ended and its file closed
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Begins a recording: a new file and a new buffer at index 0. Does nothing while recording.
    // Throws MicrophoneError when the input cannot start; the recorder then stays stopped and
    // the empty file it opened is gone. `withheld`: nothing reaches the disk until commitFile()
    // (what is heard may still turn out to be meant for a password field); the file is made then,
    // named by the start, with everything heard so far. A recording stopped while withheld has
    // no file.
    void start(bool withheld = false);
    // Lets a withheld recording's file be made; nothing otherwise.
    void commitFile();
    // Ends the recording. The held samples stay readable until the next start().
    Stopped stop();

    bool isRecording() const;
    // A kept recording's marker (RecordingRecovery) stays after stop(), so that a crash before its
    // history entry is written leaves it for the next launch to adopt: HistoryStore removes it
    // once the entry is on the disk. A recording that gets no entry is settled here instead.
    // deleteFile() removes the file and its marker; settleFile() only the marker.
    static void deleteFile(const QString& path);
    static void settleFile(const QString& path);

    // True when the current (or last) recording has its file. Without one the samples in memory
    // are its only copy, so a caller whose final pass needs the whole recording must not
    // discard any of them.
    bool hasFile() const;

    // The held samples from an absolute index to the end (all of them from an index before the
    // first held one).
    std::vector<float> samples(std::int64_t from) const;
    // Drops held samples before an absolute index, only in steps of more than discardStep.
    void discard(std::int64_t before);
    // Samples recorded so far: the first held index plus the number held.
    std::int64_t sampleCount() const;

    // Called on the main thread, once per recording, when its file stops taking samples: why
    // (the system's words) and the samples the file kept. The recorder has logged it.
    void setOnCutShort(std::function<void(const QString& reason, std::int64_t kept)> onCutShort);

    // The input level in 0...1 for every captured buffer, called on the input's thread; stop()
    // ends with a level of 0 from its own thread, and no level comes after it.
    void setOnLevel(std::function<void(float)> onLevel);
    // The level of 16 kHz samples: their RMS on a 60 dB scale, 0 at -60 dBFS and below.
    static float level(const float* samples, std::size_t count);

    // Whether a capture device can be reached; Linux asks no permission of the user.
    static Task<bool> requestMicrophoneAccess(std::shared_ptr<Microphone> microphone = Microphone::makeDefault());

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace korvel
