/*
 * Guards the default-input description and a query count with one mutex, so a test can change the
 * device while another thread asks.
 */
#include "platform/sim/sim_audio_devices.h"

namespace korvel {

std::optional<QString> SimAudioDevices::defaultInputDescription()
{
    std::lock_guard lock(mutex_);
    ++queries_;
    return description_;
}

void SimAudioDevices::setDefaultInput(std::optional<QString> description)
{
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

int SimAudioDevices::queries() const
{
    std::lock_guard lock(mutex_);
    return queries_;
}

} // namespace korvel
