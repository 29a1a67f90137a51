#pragma once

#include "engine/dictation_mode.h"

#include <QJsonObject>

namespace korvel::Settings {

inline constexpr const char* tapModeKey = "tapMode";
inline constexpr const char* holdModeKey = "holdMode";
inline constexpr const char* pressEnterDelayKey = "pressEnterDelay";
inline constexpr const char* showPillKey = "showPill";
inline constexpr const char* saveRecordingsKey = "saveRecordings";
inline constexpr const char* silenceStopKey = "silenceStop";
inline constexpr const char* aiCleanupKey = "aiCleanup";
inline constexpr const char* rightOptionKey = "rightOption";
inline constexpr const char* rightCommandKey = "rightCommand";
inline constexpr const char* numbersAsDigitsKey = "numbersAsDigits";
inline constexpr const char* lowercaseStartsKey = "lowercaseStarts";
inline constexpr const char* hotKeyCodeKey = "hotKeyCode";
inline constexpr const char* hotKeyModifiersKey = "hotKeyModifiers";
// Read but never registered.
inline constexpr const char* llmModelKey = "llmModel";
inline constexpr const char* vocabularyKey = "vocabulary";
inline constexpr const char* migratedFromHollinKey = "migratedFromHollin";

inline constexpr const char* defaultLlmModel = "mlx-community/Qwen3-4B-Instruct-2507-4bit";

// The thirteen registered defaults, in registration order.
QJsonObject defaults();

// Registers the defaults in the standard user defaults (memory only). `register` itself is a
// reserved word in C++.
void registerDefaults();

// Exactly "onRelease" gives onRelease; anything else live.
DictationMode tapMode();
// Exactly "live" gives live; anything else onRelease.
DictationMode holdMode();

} // namespace korvel::Settings
