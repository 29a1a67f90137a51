#pragma once

#include "platform/audio_devices.h"

#include <mutex>

namespace korvel {

// Capture devices a test chooses: by default one microphone named "Sim Microphone".
class SimAudioDevices final : public AudioDevices {
public:
    std::optional<QString> defaultInputDescription() override;
    void setDefaultInput(std::optional<QString> description);
    int queries() const; // how often the default input was asked for

private:
    mutable std::mutex mutex_;
    std::optional<QString> description_ = QStringLiteral("Sim Microphone");
    int queries_ = 0;
};

} // namespace korvel
