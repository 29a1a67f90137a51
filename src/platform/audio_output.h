#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace korvel {

// One recording opened for playback through the sound server. Every call but the finish callback
// comes from the main thread.
class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;

    // Seconds of audio in the file.
    virtual double duration() const = 0;
    // Seconds played so far (what the listener has heard, not what was handed over).
    virtual double currentTime() const = 0;
    // Moves the play position; playback, when running, continues from there.
    virtual void setCurrentTime(double seconds) = 0;
    // Starts or resumes playback at the current position; false when it did not start.
    virtual bool play() = 0;
    // Stops at the current position, which stays for the next play().
    virtual void pause() = 0;
    // Called once each time playback reaches the end of the file, from any thread.
    virtual void setOnFinished(std::function<void()> callback) = 0;
};

// The sound server's output for playing recordings back.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // The file decoded and ready to play; null when it cannot be read or the output is unavailable.
    virtual std::unique_ptr<AudioPlayback> open(const QString& path) = 0;

    // PulseAudio (or PipeWire's PulseAudio service).
    static AudioOutput& system();
};

} // namespace korvel
