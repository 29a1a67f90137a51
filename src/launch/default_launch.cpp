/*
 * Builds the running desktop application: the audio services, the model, the tray, the pill, the
 * shortcut, the two modifier triggers and the Command Center host, and then the AppDelegate that
 * runs dictation over them. start fills one Parts in dependency order and hands the delegate raw
 * pointers and lambdas into those parts through ControllerPlatform, so every part must outlive the
 * delegate. Parts owns them all for the life of the DefaultLaunch. Teardown removes the
 * process-ending hook first, then the delegate, and only then the ports they point into.
 */
#include "launch/default_launch.h"

#include "platform/display_session.h"

#include "app/app_model.h"
#include "app/controller/app_delegate.h"
#include "app/process_ending.h"
#include "app/controller/desktop_ports.h"
#include "app/pill/live_hud.h"
#include "app/right_modifier_trigger.h"
#include "app/tray/tray_status_item.h"
#include "app/window/command_center_host.h"
#include "command_center/command_center_window.h"
#include "commands/app_locator.h"
#include "commands/browser_control.h"
#include "commands/voice_commands.h"
#include "engine/async/main_executor.h"
#include "engine/debug_log.h"
#include "platform/audio_devices.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/display_session.h"
#include "platform/frontmost_application.h"
#include "platform/global_shortcut.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_focused_window_frame.h"
#include "platform/microphone.h"
#include "platform/raw_input_monitor.h"
#include "platform/speech_recognizer.h"
#include "platform/text_generator.h"
#include "platform/typing_trust.h"
#include "platform/voice_activity_detector.h"

#include <QCoreApplication>
#include <QWidget>

namespace korvel {

// Members are destroyed in reverse order of declaration, so the delegate, declared after every
// port it points into, goes before all of them. The microphone and audio devices are shared
// pointers because the model and the controller platform each keep a reference.
struct DefaultLaunch::Parts {
    std::shared_ptr<Microphone> microphone = Microphone::makeDefault();
    std::shared_ptr<AudioDevices> audioDevices = AudioDevices::makeDefault();
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppModelPort> modelPort;
    std::unique_ptr<TrayStatusItem> tray;
    std::unique_ptr<X11FocusedWindowFrame> focusedWindow;
    std::unique_ptr<LiveHUD> pill;
    std::unique_ptr<HotKeyRegistrar> hotKeys;
    std::unique_ptr<ModifierTriggerPort> rightOption;
    std::unique_ptr<ModifierTriggerPort> rightCommand;
    std::unique_ptr<CommandCenterHost> commandCenter;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<ProcessEnding> ending; // last: it goes first, before the delegate it calls
};

DefaultLaunch::DefaultLaunch() : parts_(std::make_unique<Parts>()) {}

// The ending's handlers call into the delegate, so the ending must go first. Both must be gone
// before the model, pill, tray and triggers they refer to are destroyed.
DefaultLaunch::~DefaultLaunch()
{
    if (parts_) {
        parts_->ending.reset();
        parts_->delegate.reset();
    }
}

// Valid only after start has built the delegate; there is no check for null.
AppDelegate& DefaultLaunch::delegate() { return *parts_->delegate; }

std::unique_ptr<DefaultLaunch> DefaultLaunch::start(MainExecutor& main)
{
    // Built with new rather than make_unique because the constructor is private.
    std::unique_ptr<DefaultLaunch> launch(new DefaultLaunch());
    Parts& parts = *launch->parts_;

    // The voice commands find applications, websites and browser profiles on this desktop; opening
    // uses the same index of the installed applications. The history's rebuild renders with them too.
    const AppLocator apps;
    VoiceCommands::Lookups lookups;
    // The lambda captures its own copy of the locator, so the copies of these lookups held by the
    // model and by the platform stay valid after start returns.
    lookups.findApp = [apps](const QString& name) { return apps.find(name); };
    lookups.findWebsite = [](const QString& name) { return AppLocator::website(name); };
    // Only the profile's name is kept; no matching profile gives nullopt.
    lookups.findProfile = [](const QString& spoken) -> std::optional<QString> {
        if (auto profile = BrowserControl::findProfile(spoken))
            return profile->name;
        return std::nullopt;
    };

    AppModel::Services services;
    services.lookups = lookups;
    services.microphone = parts.microphone;
    services.audioDevices = parts.audioDevices;
    services.main = &main;
    parts.model = std::make_unique<AppModel>(services);
    // The port wraps the model, so the model has to exist first.
    parts.modelPort = std::make_unique<AppModelPort>(*parts.model);
    // Under Wayland the X11 shortcut and triggers see no keys in Wayland windows, and nothing else
    // would say why they stay silent.
    if (const QString limitation = DisplaySession::limitation(); !limitation.isEmpty()) {
        DebugLog::write(limitation);
        parts.model->setSessionWarning(limitation);
    }
    parts.tray = std::make_unique<TrayStatusItem>();

    LiveHUD::Options pillOptions;
    pillOptions.main = &main;
    // The focused-window tracker exists only when an X11 display connection is available. Without
    // one, the pill has no tracker and platform.focusedWindow answers nullopt.
    if (std::shared_ptr<X11Display> display = X11Display::shared()) {
        parts.focusedWindow = std::make_unique<X11FocusedWindowFrame>(display);
        pillOptions.focusedWindow = parts.focusedWindow.get();
    }
    pillOptions.translucent = LiveHUD::desktopComposites();
    parts.pill = std::make_unique<LiveHUD>(pillOptions);

    // The registrar gets a factory rather than a shortcut, so it creates the GlobalShortcut
    // itself.
    parts.hotKeys = std::make_unique<HotKeyRegistrar>([] { return GlobalShortcut::create(); });
    // Each trigger gets its own raw input monitor. Right Alt fills the rightOption slot and right
    // Control fills the rightCommand slot.
    parts.rightOption = std::make_unique<ModifierTriggerPort>(
        RightModifierTrigger::rightAlt(RawInputMonitor::create(), main, Clock::system()));
    parts.rightCommand = std::make_unique<ModifierTriggerPort>(
        RightModifierTrigger::rightControl(RawInputMonitor::create(), main, Clock::system()));

    AppModel* model = parts.model.get();
    // The host builds the window from this factory only when asked. The raw model pointer stays
    // valid because the model is declared before the host and so outlives it.
    parts.commandCenter = std::make_unique<CommandCenterHost>(
        [model]() -> std::unique_ptr<QWidget> { return std::make_unique<CommandCenterWindow>(*model); });
    CommandCenterHost* host = parts.commandCenter.get();
    // Lets the model open the Command Center through the same host that the controller uses.
    model->showCommandCenter = [host] { host->show(); };

    ControllerPlatform platform;
    platform.lookups = lookups;
    platform.main = &main;
    platform.clock = &Clock::system();
    platform.microphone = parts.microphone;
    platform.recognizer = SpeechRecognizer::makeDefault();
    platform.makeDetector = &VoiceActivityDetector::makeDefault;
    platform.generator = TextGenerator::makeDefault();
    platform.clipboard = &Clipboard::system();
    platform.statusItem = parts.tray.get();
    platform.pill = parts.pill.get();
    platform.model = parts.modelPort.get();
    platform.hotKeys = parts.hotKeys.get();
    platform.rightOption = parts.rightOption.get();
    platform.rightCommand = parts.rightCommand.get();
    platform.typingTrusted = [] { return TypingTrust::isTrusted(); };
    // Both ask the same question, so asking for trust only reports whether it is already granted.
    platform.askForTyping = [] { return TypingTrust::isTrusted(); }; // Linux has no prompt to show
    // With no frontmost application this returns an empty FrontmostApp.
    platform.frontmostApplication = [] {
        FrontmostApp app;
        if (auto front = FrontmostApplication::system().frontmost()) {
            app.name = front->name;
            app.bundleId = front->identifier;
        }
        return app;
    };
    // Without an X11 tracker this returns nullopt. If the tracker reports window 42 but has no
    // frame for it, this returns 0. A window of 0, or no window at all, passes through unchanged.
    platform.focusedWindow = [frame = parts.focusedWindow.get()]() -> std::optional<quint64> {
        if (!frame)
            return std::nullopt;
        const std::optional<quint64> window = frame->window();
        // A window that has gone still stands as the active one until the window manager moves
        // on, and keys sent meanwhile reach whatever takes the focus: it counts as no window.
        if (window && *window != 0 && !frame->frame())
            return quint64(0);
        return window;
    };
    std::shared_ptr<AudioDevices> devices = parts.audioDevices;
    // A missing device service, or no default input description, both give an empty name.
    platform.inputDeviceName = [devices] { return devices ? devices->defaultInputDescription().value_or(QString()) : QString(); };
    platform.open = [apps](const VoiceCommands::OpenTarget& target) {
        // A failure to open is only logged; nothing reaches the user.
        if (AppLocator::OpenResult result = apps.open(target); !result)
            DebugLog::write("Could not open " + target.url.toString() + ": " + result.error);
    };
    // The BrowserControl is owned by the lambda, and every action runs on BrowserControl's request
    // thread.
    platform.browse = [browser = BrowserControl()](const VoiceCommands::TabAction& action) {
        return browser.performAsync(action, BrowserControl::requestThread());
    };
    platform.showCommandCenter = [host] { host->show(); };
    platform.openAccessibilitySettings = [model] { model->grantAccessibility(); };
    platform.quit = [] { QCoreApplication::quit(); };

    // The platform is moved into the delegate, so the locals above are not used after this line.
    parts.delegate = std::make_unique<AppDelegate>(std::move(platform));
    // The delegate's launch sequence runs before the process-ending handlers exist, so a signal
    // arriving during launch is not handled by them.
    parts.delegate->applicationDidFinishLaunching();
    // A logout's SIGTERM, Ctrl+C or a closed terminal quit as the menu does; the X server going
    // away ends a dictation with what was heard (see ProcessEnding for how each is caught).
    AppDelegate* delegate = parts.delegate.get();
    // Both handlers capture the raw delegate pointer. This holds only because the ending is
    // destroyed before the delegate.
    parts.ending = ProcessEnding::install(
        [delegate](ProcessEnding::Request request) { delegate->quitFor(ProcessEnding::name(request)); },
        [delegate] { delegate->endAtExit(); });
    return launch;
}

} // namespace korvel
