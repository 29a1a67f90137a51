/*
 * Keeps the app's observable state and its platform probes in one place. The constructor fills any
 * empty service with the system's own, builds the shortcut label from the stored keys, then
 * creates and loads the history store and subscribes to its save problems and to the settings
 * writer's. refresh() reads microphone reachability, typing trust and the default input device
 * into the properties. A main-executor timer repeats refresh() each second, but only while the
 * Command Center is visible. Every setter goes through update(), so a signal fires only on a real
 * change and is always followed by changed().
 */
#include "app/app_model.h"

#include "app/history_store.h"
#include "app/hot_key.h"
#include "engine/async/main_executor.h"
#include "engine/debug_log.h"
#include "engine/recorder.h"
#include "engine/settings.h"
#include "platform/audio_devices.h"
#include "platform/microphone.h"
#include "platform/private_paths.h"
#include "platform/typing_trust.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonValue>
#include <QProcess>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// A stored shortcut key as the 32-bit value it is; a value that does not fit one is no shortcut the
// user chose, so it reads as the default.
std::uint32_t storedKey(const UserDefaults& defaults, const char* key, std::uint32_t fallback)
{
    const QJsonValue value = defaults.value(QString::fromLatin1(key));
    // Only a JSON number can be a key; a missing key, string or bool gives the fallback.
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // The negated range test also rejects NaN, since any comparison with NaN is false; 65.0 gives
    // 65, while 3.5, -1 or 4294967296 give the fallback.
    if (!(number >= 0 && number <= double(UINT32_MAX)) || number != std::floor(number))
        return fallback;
    return std::uint32_t(number);
}

} // namespace

// Delegates with empty Services, so every service below takes the system default.
AppModel::AppModel(QObject* parent) : AppModel(Services{}, parent) {}

AppModel::AppModel(Services services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    if (!services_.microphone)
        services_.microphone = Microphone::makeDefault();
    if (!services_.audioDevices)
        services_.audioDevices = AudioDevices::makeDefault();
    if (!services_.typingTrusted)
        services_.typingTrusted = [] { return TypingTrust::isTrusted(); };
    if (!services_.startDetached)
        services_.startDetached = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    if (!services_.terminate)
        services_.terminate = [] { QCoreApplication::quit(); };

    // Both parts fall back independently, so a valid stored code with a bad modifier value still
    // shows that code with the default modifiers.
    shortcutLabel_ = HotKey::label(storedKey(defaults(), Settings::hotKeyCodeKey, HotKey::defaultKeyCode),
                                   storedKey(defaults(), Settings::hotKeyModifiersKey, HotKey::defaultModifiers));
    homeProblem_ = PrivatePaths::homeProblem();
    history_ = services_.historyFile.isEmpty() ? std::make_unique<HistoryStore>()
                                               : std::make_unique<HistoryStore>(services_.historyFile);
    // Both history signals share this lambda because saveProblemsChanged covers the history's save
    // problem and its notice alike.
    const auto announceProblems = [this] {
        emit saveProblemsChanged();
        emit changed();
    };
    connect(history_.get(), &HistoryStore::saveProblemChanged, this, announceProblems);
    connect(history_.get(), &HistoryStore::noticeChanged, this, announceProblems);
    // The lookups are set before load() so that any rebuild during the load renders with them.
    history_->setLookups(services_.lookups);
    history_->load();
    // The settings' writer tells from its own thread; the value changes here, on the main thread.
    settingsSaveProblem_ = defaults().saveProblem();
    settingsListener_ = defaults().addSaveProblemListener([this](const std::optional<QString>& problem) {
        // Queued onto this object's thread; the problem is captured by value because the
        // listener's argument does not outlive the call.
        QMetaObject::invokeMethod(
            this,
            [this, problem] {
                // A repeated report of the same problem, or of none, signals nothing.
                if (problem == settingsSaveProblem_)
                    return;
                settingsSaveProblem_ = problem;
                emit saveProblemsChanged();
                emit changed();
            },
            Qt::QueuedConnection);
    });
    // Harmless placeholders until the controller installs the real ones; setShortcut() reports a
    // conflict meanwhile.
    applyShortcut = [](std::uint32_t, std::uint32_t) { return false; };
    applyRightOption = [](bool) {};
    applyRightCommand = [](bool) {};
    // One refresh now so the properties are filled at once, then the timer keeps them current.
    refresh();
    scheduleRefresh();
}

AppModel::~AppModel()
{
    // Stops new reports first; Qt drops queued calls whose context object is destroyed.
    defaults().removeSaveProblemListener(settingsListener_);
    *alive_ = false;
    // timer_ is zero when no tick is pending, so there is nothing to cancel.
    if (timer_ && services_.main)
        services_.main->cancel(timer_);
}

std::optional<QString> AppModel::historySaveProblem() const { return history_->saveProblem(); }

QStringList AppModel::fileNotices() const
{
    QStringList notices;
    if (homeProblem_)
        notices << *homeProblem_;
    if (!history_->notice().isEmpty())
        notices << history_->notice();
    return notices;
}

UserDefaults& AppModel::defaults() const
{
    // The injected defaults when given, else the shared standard instance.
    return services_.defaults ? *services_.defaults : UserDefaults::standard();
}

void AppModel::scheduleRefresh()
{
    // Without an executor there is no timer at all.
    if (!services_.main)
        return;
    std::weak_ptr<bool> alive = alive_;
    // The tick holds alive_ only weakly, so after destruction it finds the flag expired or false
    // and returns.
    timer_ = services_.main->postAfter(std::chrono::milliseconds(refreshIntervalMs), [this, alive] {
        if (const auto held = alive.lock(); !held || !*held)
            return;
        // Cleared before rescheduling so timer_ always names the pending tick, never a spent one.
        timer_ = 0;
        refreshIfCommandCenterShown();
        scheduleRefresh();
    });
}

void AppModel::refreshIfCommandCenterShown()
{
    // Under a plain QCoreApplication there are no windows to inspect.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && window->title() == QLatin1String(commandCenterTitle)) {
            refresh();
            return;
        }
    }
}

void AppModel::refresh()
{
    // Linux asks no permission for the microphone: a reachable capture device is the grant.
    const bool reachable = services_.microphone->isReachable();
    // Both flags come from one reading, so exactly one of them is true after a refresh.
    setMicAuthorized(reachable);
    setMicDenied(!reachable);
    setAxTrusted(services_.typingTrusted());
    // With no default input the label reads "No microphone" rather than staying empty.
    setInputDevice(services_.audioDevices->defaultInputDescription().value_or(QString::fromLatin1(noMicrophone)));
    // The sound server has no system-wide microphone mode.
    setMicMode(QStringLiteral("Standard"));
}

void AppModel::grantMicrophone()
{
    // micDenied_ reflects the last refresh; when it is not set, refresh() below asks the sound
    // server again.
    if (micDenied_) {
        DebugLog::write("No microphone can be reached: connect one and check that the sound server "
                        "(PulseAudio or PipeWire) is running. Linux has no microphone permission to grant.");
        setPane(CommandCenterView::Pane::status);
        if (showCommandCenter)
            showCommandCenter();
        return;
    }
    refresh();
}

void AppModel::grantAccessibility()
{
    DebugLog::write("Typing into other applications needs an X11 session whose server offers the XTEST "
                    "extension; Linux has no Accessibility permission to grant.");
    setPane(CommandCenterView::Pane::status);
    if (showCommandCenter)
        showCommandCenter();
}

QStringList AppModel::restartArguments(const QString& executable)
{
    // The executable is passed as $0 instead of being spliced into the script, so spaces or quotes
    // in its path cannot change the command; exec replaces the shell once the second has passed.
    return {QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\""), executable};
}

void AppModel::restart()
{
    services_.startDetached(QStringLiteral("/bin/sh"), restartArguments(QCoreApplication::applicationFilePath()));
    services_.terminate();
}

void AppModel::setShortcut(std::uint32_t keyCode, std::uint32_t modifiers)
{
    // A missing applyShortcut counts as a failure, exactly like a refusal.
    const bool ok = applyShortcut && applyShortcut(keyCode, modifiers);
    if (!ok) {
        setShortcutConflict(true);
        return;
    }
    setShortcutConflict(false);
    // Stored only after the shortcut took, as doubles, the JSON number form that storedKey() reads
    // back.
    defaults().set(QString::fromLatin1(Settings::hotKeyCodeKey), double(keyCode));
    defaults().set(QString::fromLatin1(Settings::hotKeyModifiersKey), double(modifiers));
    setShortcutLabel(HotKey::label(keyCode, modifiers));
}

void AppModel::setModelState(const ModelState& value)
{
    update(modelState_, value, &AppModel::modelStateChanged);
}

void AppModel::setMicAuthorized(bool value) { update(micAuthorized_, value, &AppModel::micAuthorizedChanged); }

void AppModel::setMicDenied(bool value) { update(micDenied_, value, &AppModel::micDeniedChanged); }

void AppModel::setAxTrusted(bool value) { update(axTrusted_, value, &AppModel::axTrustedChanged); }

void AppModel::setInputDevice(const QString& value)
{
    update(inputDevice_, value, &AppModel::inputDeviceChanged);
}

void AppModel::setMicMode(const QString& value) { update(micMode_, value, &AppModel::micModeChanged); }

void AppModel::setIsRecording(bool value) { update(isRecording_, value, &AppModel::isRecordingChanged); }

void AppModel::setLevel(double value)
{
    // NaN becomes 0, and other values are clamped: 1.7 gives 1.0, -0.2 gives 0.0.
    update(level_, std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0), &AppModel::levelChanged);
}

void AppModel::setAveragePassMs(std::optional<double> value)
{
    update(averagePassMs_, value, &AppModel::averagePassMsChanged);
}

void AppModel::setShortcutLabel(const QString& value)
{
    update(shortcutLabel_, value, &AppModel::shortcutLabelChanged);
}

void AppModel::setShortcutConflict(bool value)
{
    update(shortcutConflict_, value, &AppModel::shortcutConflictChanged);
}

void AppModel::setPane(std::optional<CommandCenterView::Pane> value)
{
    update(pane_, value, &AppModel::paneChanged);
}

void AppModel::setLlmState(const ModelState& value) { update(llmState_, value, &AppModel::llmStateChanged); }

void AppModel::setLastCleanupMs(std::optional<double> value)
{
    update(lastCleanupMs_, value, &AppModel::lastCleanupMsChanged);
}

void AppModel::setRightOptionActive(bool value)
{
    update(rightOptionActive_, value, &AppModel::rightOptionActiveChanged);
}

void AppModel::setRightCommandActive(bool value)
{
    update(rightCommandActive_, value, &AppModel::rightCommandActiveChanged);
}

void AppModel::setSessionWarning(const QString& value)
{
    update(sessionWarning_, value, &AppModel::sessionWarningChanged);
}

} // namespace korvel
