#pragma once

#include <QString>

#include <array>
#include <optional>

namespace korvel {

// How a dictation delivers its text: typed while recording, or all at once at the end.
enum class DictationMode { live, onRelease };

inline constexpr std::array<DictationMode, 2> allDictationModes{DictationMode::live, DictationMode::onRelease};

inline QString rawValue(DictationMode mode)
{
    return mode == DictationMode::live ? QStringLiteral("live") : QStringLiteral("onRelease");
}

inline std::optional<DictationMode> dictationModeFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("live"))
        return DictationMode::live;
    if (raw == QLatin1String("onRelease"))
        return DictationMode::onRelease;
    return std::nullopt;
}

} // namespace korvel
