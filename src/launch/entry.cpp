#include "launch/entry.h"

#include "app/console.h"
#include "app/controller/app_delegate.h"
#include "app/legacy_migration.h"
#include "app/window/single_instance.h"
#include "engine/async/qt_main_executor.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/debug_log.h"
#include "engine/settings.h"
#include "launch/default_launch.h"
#include "launch/developer_modes.h"
#include "launch/mode_application.h"
#include "launch/process_args.h"
#include "platform/private_paths.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QCoreApplication>

namespace korvel::Entry {

namespace {


// The main thread services the event loop while the mode's task runs; the task's status ends it.
int runOnEventLoop(Task<int> task)
{
    // One application object per process: a test program may already have one.
    ModeApplication<QCoreApplication> application;
    QtMainExecutor executor;
    JoinHandle<int> handle = spawn(std::move(task), executor);
    handle.onDone([] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    int status = 1;
    try {
        status = handle.result();
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
    }
    return status;
}

} // namespace

std::optional<int> dispatch(const QStringList& list, const DeveloperModes& modes)
{
    auto firstIndex = [&](const char* option) { return int(list.indexOf(QString::fromLatin1(option))); };
    // True when the option occurs and `count` elements follow its first occurrence.
    auto present = [&](int index, int count) { return index >= 0 && index + count < list.size(); };

    if (int i = firstIndex("--itn"); i >= 0 && modes.itn)
        return modes.itn(i);
    if (int i = firstIndex("--llm"); present(i, 1) && modes.llm)
        return runOnEventLoop(modes.llm(i));
    if (int i = firstIndex("--gate"); present(i, 1) && modes.gate)
        return runOnEventLoop(modes.gate(i));
    if (int i = firstIndex("--vocab"); present(i, 2) && modes.vocab)
        return modes.vocab(i);
    if (int i = firstIndex("--pill"); present(i, 1) && modes.pill)
        return modes.pill(i);
    if (int i = firstIndex("--command-mode"); present(i, 1) && modes.commandMode)
        return modes.commandMode(i);
    if (int i = firstIndex("--pill-screen"); i >= 0 && modes.pillScreen)
        return modes.pillScreen(i);
    if (int i = firstIndex("--snapshot"); present(i, 1) && modes.snapshot) {
        Settings::registerDefaults();
        return modes.snapshot(i);
    }
    if (int i = firstIndex("--compare"); present(i, 2) && modes.compare && modes.compareEngine) {
        if (int engine = modes.compareEngine(list.at(i + 2)); engine >= 0)
            return runOnEventLoop(modes.compare(i, engine));
    }
    if (int i = firstIndex("--simulate-live"); present(i, 1) && modes.simulateLive)
        return runOnEventLoop(modes.simulateLive(i));
    if (int i = firstIndex("--transcribe"); present(i, 1) && modes.transcribe) {
        // Runs on the background pool while the main thread waits: nothing here needs the main queue.
        return spawn(modes.transcribe(i), ThreadPoolExecutor::shared()).wait();
    }
    return std::nullopt;
}

int launchApplication(int argc, char** argv)
{
    LegacyMigration::run();
    // Earlier versions, and the earlier edition's moved folders, left the user's words readable by
    // every local user; each launch takes that back.
    PrivatePaths::tightenUserFiles();
    Settings::registerDefaults();

    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        Console::reportError("Korvel needs a graphical desktop: no X display is set (DISPLAY).");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("korvel");
    QApplication::setQuitOnLastWindowClosed(false); // a tray application has no main window
    const std::unique_ptr<SingleInstance> instance = SingleInstance::claim();
    if (!instance) {
        Console::printLine(QStringLiteral("Korvel is already running; its Command Center is shown."));
        return 0;
    }
    QtMainExecutor executor;
    std::unique_ptr<DefaultLaunch> launch = DefaultLaunch::start(executor);
    // A later launch is the user opening the application again: show its Command Center.
    instance->onShowRequest([&launch] { launch->delegate().applicationShouldHandleReopen(); });
    const int status = app.exec();
    launch.reset();
    return status == 0 ? 0 : status;
}

int main(int argc, char** argv)
{
    captureArgs(argc, argv);
    UserDefaults::setLogger([](const QString& message) { DebugLog::write(message); });
    if (std::optional<int> status = dispatch(args(), DeveloperModes::built())) {
        std::fflush(stdout);
        return *status;
    }
    return launchApplication(argc, argv);
}

} // namespace korvel::Entry
