#pragma once

#include "app/controller/ports.h"
#include "commands/voice_command_lookups.h"
#include "commands/voice_command_types.h"
#include "engine/async/task.h"
#include "engine/text_inserter.h"
#include "engine/speech_gate.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

class Clipboard;
class Clock;
class MainExecutor;
class Microphone;
class SpeechRecognizer;
class StatusItem;
class TextGenerator;
class WordPill;

// Everything the dictation controller uses of the desktop and of the rest of the application.
// The default launch fills it with the real implementations; tests with simulations. Every
// pointer must outlive the controller; an empty function means the service is absent.
struct ControllerPlatform {
    MainExecutor* main = nullptr;
    Clock* clock = nullptr; // held times, quiet times, pass durations and the idle release
    std::shared_ptr<Microphone> microphone;
    std::shared_ptr<SpeechRecognizer> recognizer;
    SpeechGate::DetectorFactory makeDetector;
    std::shared_ptr<TextGenerator> generator;
    Clipboard* clipboard = nullptr;
    StatusItem* statusItem = nullptr;
    WordPill* pill = nullptr;
    ModelPort* model = nullptr;
    HotKeyPort* hotKeys = nullptr;
    TriggerPort* rightOption = nullptr;
    TriggerPort* rightCommand = nullptr;
    // The keys, modifiers, focused field and clock that typing goes through; a member left null
    // means the desktop's own.
    TextInserter::Platform typing;

    // Whether synthetic typing may reach other applications' fields.
    std::function<bool()> typingTrusted;
    // Asks the user to allow typing (where the desktop can ask); answers whether it is allowed.
    std::function<bool()> askForTyping;
    std::function<FrontmostApp()> frontmostApplication;
    // The window with the keyboard focus, so that typing stays in the window it was meant for:
    // 0 when no window has it; nothing (or an empty function) when the desktop cannot say.
    std::function<std::optional<quint64>()> focusedWindow;
    // The default input device's display name; empty when there is none.
    std::function<QString()> inputDeviceName;
    // The applications, websites, browser profiles and word list the voice commands consult.
    VoiceCommands::Lookups lookups;
    std::function<void(const VoiceCommands::OpenTarget&)> open;
    // Runs a browser action and gives the line that says what was done; the main thread goes on
    // with its events while the action waits for the browser.
    std::function<Task<QString>(const VoiceCommands::TabAction&)> browse;
    std::function<void()> showCommandCenter;
    std::function<void()> openAccessibilitySettings;
    std::function<void()> quit;
    // Names recording files and dates history entries (the wall clock when empty).
    std::function<QDateTime()> wallClock;
};

} // namespace korvel
