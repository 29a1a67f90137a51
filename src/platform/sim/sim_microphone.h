#pragma once

#include "platform/microphone.h"

#include <mutex>
#include <vector>

namespace korvel {

// A microphone driven by a test: it pushes buffers in any format, makes starts fail, goes
// silent and announces configuration changes. Buffers are delivered on the pushing thread.
class SimMicrophone final : public Microphone {
public:
    InputDevice device() override;
    void start(BufferHandler onBuffer) override;
    void stop() override;
    void setConfigurationChangeHandler(std::function<void()> onChange) override;
    bool isReachable() override;

    // What device() reports (by default "Sim Microphone", 16000 Hz, 1 ch).
    void setDevice(InputDevice device);
    void setReachable(bool reachable);
    // The next `count` starts throw MicrophoneError with this text.
    void failNextStarts(int count, const QString& message = "The microphone is busy.");
    // A silent input is started as usual but delivers nothing that is pushed.
    void setSilent(bool silent);

    // Hands interleaved frames to the running input; false when nothing took them.
    bool push(const std::vector<float>& interleaved, int channels, double sampleRate);
    // The system's notification that the default device or its format changed.
    void changeConfiguration();

    bool isRunning() const;
    int startCount() const; // successful starts so far
    int stopCount() const;  // stops of a running input

private:
    mutable std::mutex mutex_;
    std::mutex deliveryMutex_; // held while a buffer is handed over, so stop() waits for it
    InputDevice device_{"Sim Microphone", 16000, 1};
    bool reachable_ = true;
    int failures_ = 0;
    QString failure_;
    bool silent_ = false;
    bool running_ = false;
    int starts_ = 0;
    int stops_ = 0;
    BufferHandler onBuffer_;
    std::function<void()> onChange_;
};

} // namespace korvel
