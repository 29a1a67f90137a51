#pragma once

namespace korvel {

// The desktop's sound settings, where the microphone and any processing the sound server applies
// to it are chosen.
class SoundSettings {
public:
    virtual ~SoundSettings() = default;
    // Whether a sound settings application is installed.
    virtual bool available() = 0;
    // Opens it on its input page when it has one; false when none could be started.
    virtual bool open() = 0;

    // The desktop's own.
    static SoundSettings& system();
};

} // namespace korvel
