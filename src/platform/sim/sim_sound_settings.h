#pragma once

#include "platform/sound_settings.h"

namespace korvel {

// Sound settings a test controls: whether they exist, and how often they were opened.
class SimSoundSettings final : public SoundSettings {
public:
    bool available() override { return available_; }
    bool open() override
    {
        ++opened_;
        return available_;
    }
    void setAvailable(bool available) { available_ = available; }
    int opened() const { return opened_; }

private:
    bool available_ = true;
    int opened_ = 0;
};

} // namespace korvel
