/*
 * A test-driven microphone guarded by two mutexes: mutex_ for its state, and deliveryMutex_, which
 * push() holds while a buffer is handed over. start() and stop() take both, so neither runs while
 * a handler is running.
 */
#include "platform/sim/sim_microphone.h"

namespace korvel {

InputDevice SimMicrophone::device()
{
    std::lock_guard lock(mutex_);
    return reachable_ ? device_ : InputDevice{};
}

void SimMicrophone::start(BufferHandler onBuffer)
{
    std::scoped_lock lock(deliveryMutex_, mutex_);
    // Running is cleared first, so a failed start leaves the input stopped even if it had been
    // running.
    running_ = false;
    if (!reachable_)
        throw MicrophoneError("There is no microphone to record from.");
    // Each failed start uses up one queued failure: after failNextStarts(2), two starts throw and
    // the third succeeds. Failed starts are not counted as starts.
    if (failures_ > 0) {
        --failures_;
        throw MicrophoneError(failure_.toStdString());
    }
    onBuffer_ = std::move(onBuffer);
    running_ = true;
    ++starts_;
}

void SimMicrophone::stop()
{
    std::scoped_lock lock(deliveryMutex_, mutex_);
    if (!running_)
        return;
    running_ = false;
    onBuffer_ = nullptr;
    ++stops_;
}

void SimMicrophone::setConfigurationChangeHandler(std::function<void()> onChange)
{
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
}

bool SimMicrophone::isReachable()
{
    std::lock_guard lock(mutex_);
    return reachable_;
}

void SimMicrophone::setDevice(InputDevice device)
{
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
}

void SimMicrophone::setReachable(bool reachable)
{
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
}

void SimMicrophone::failNextStarts(int count, const QString& message)
{
    std::lock_guard lock(mutex_);
    failures_ = count;
    failure_ = message;
}

void SimMicrophone::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

bool SimMicrophone::push(const std::vector<float>& interleaved, int channels, double sampleRate)
{
    std::lock_guard delivery(deliveryMutex_);
    BufferHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || silent_)
            return false;
        handler = onBuffer_;
    }
    // Frames are samples per channel: 960 floats in 2 channels give 480 frames. A channel count of
    // zero or less treats each float as one frame.
    const std::size_t frames = channels > 0 ? interleaved.size() / std::size_t(channels) : interleaved.size();
    handler(interleaved.data(), frames, channels, sampleRate);
    return true;
}

void SimMicrophone::changeConfiguration()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // The change handler is copied under the lock and called outside it, so it may call back
        // into the microphone.
        handler = onChange_;
    }
    if (handler)
        handler();
}

bool SimMicrophone::isRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

int SimMicrophone::startCount() const
{
    std::lock_guard lock(mutex_);
    return starts_;
}

int SimMicrophone::stopCount() const
{
    std::lock_guard lock(mutex_);
    return stops_;
}

} // namespace korvel
