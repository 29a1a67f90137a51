#pragma once

namespace korvel::VoiceCommands {

// The user's choices that change how the renderer writes a segment; the controller reads them
// from the settings at every dictation start.
struct RenderSettings {
    bool writeNumbersAsDigits = true;
    bool lowercaseSentenceStarts = false;

    bool operator==(const RenderSettings&) const = default;
};

} // namespace korvel::VoiceCommands
