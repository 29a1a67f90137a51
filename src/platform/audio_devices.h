#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace korvel {

// What the sound server says about its capture devices.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // The description of the default capture source. Nothing when there is no server, no default
    // source, or the default source is the monitor of an output (that is no microphone).
    virtual std::optional<QString> defaultInputDescription() = 0;

    // The sound server of this session (libpulse; PipeWire's PulseAudio service answers as well).
    static std::shared_ptr<AudioDevices> makeDefault();
};

} // namespace korvel
