#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

namespace korvel {

// The capture input could not be started; what() says why in words a user can read.
class MicrophoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The default capture device as the input sees it: its name for the log and its own format.
struct InputDevice {
    QString name;          // empty when there is no capture device
    double sampleRate = 0; // frames per second
    int channels = 0;
};

// The system's default microphone. One input at a time: start() begins delivering interleaved
// 32-bit float buffers at the device's own rate and channel count on a thread of the input's
// own; stop() ends that. An input may be started again after it was stopped.
class Microphone {
public:
    // The frames of one delivered buffer; only the last one, handed over by stop(), is shorter.
    static constexpr std::size_t bufferFrames = 4096;

    // Called with `frames` frames of `channels` interleaved samples at `sampleRate`. Calls never
    // overlap; they come from the input's thread (the last one from the thread calling stop()).
    using BufferHandler =
        std::function<void(const float* interleaved, std::size_t frames, int channels, double sampleRate)>;

    virtual ~Microphone() = default;

    // Describes the current default capture device; never throws (no device: empty name, rate 0).
    virtual InputDevice device() = 0;
    // Starts delivering buffers from the default device. Throws MicrophoneError; the input then
    // keeps listening for configuration changes (so that a microphone that comes back is
    // reported) until stop(). A monitor of an output (what the speakers play) is no microphone.
    virtual void start(BufferHandler onBuffer) = 0;
    // Stops the input; once it returns no buffer is delivered until the next start(). Does
    // nothing when not started.
    virtual void stop() = 0;
    // Called, from any thread, when the default device or its format changes while started.
    virtual void setConfigurationChangeHandler(std::function<void()> onChange) = 0;
    // True when a capture device can be reached (Linux has no permission prompt).
    virtual bool isReachable() = 0;

    // The platform's microphone.
    static std::shared_ptr<Microphone> makeDefault();
};

} // namespace korvel
