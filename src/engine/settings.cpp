/*
 * Supplies the values registered as defaults for the user settings and reads the two
 * dictation-mode settings back. Each reader maps its stored string onto a DictationMode, with a
 * fallback for any other value.
 */
#include "engine/settings.h"

#include "platform/user_defaults.h"

namespace korvel::Settings {

QJsonObject defaults()
{
    return QJsonObject{
        {tapModeKey, "live"},
        {holdModeKey, "onRelease"},
        {pressEnterDelayKey, 0.6},
        {showPillKey, true},
        {saveRecordingsKey, true},
        {silenceStopKey, 30.0},
        {aiCleanupKey, true},
        {rightOptionKey, true},
        {rightCommandKey, true},
        {numbersAsDigitsKey, true},
        {lowercaseStartsKey, false},
        {hotKeyCodeKey, 2},
        {hotKeyModifiersKey, 6144},
    };
}

void registerDefaults() { UserDefaults::standard().registerDefaults(defaults()); }

DictationMode tapMode()
{
    // The two readers fall back in opposite directions, so an unset or unknown value gives live
    // for a tap and onRelease for a hold, matching the registered defaults.
    return UserDefaults::standard().stringValue(tapModeKey) == QStringLiteral("onRelease") ? DictationMode::onRelease
                                                                                          : DictationMode::live;
}

DictationMode holdMode()
{
    return UserDefaults::standard().stringValue(holdModeKey) == QStringLiteral("live") ? DictationMode::live
                                                                                      : DictationMode::onRelease;
}

} // namespace korvel::Settings
