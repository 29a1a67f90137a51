#include "launch/entry.h"

#include "app/console.h"
#include "app/history_store.h"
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
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/private_paths.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>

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
    for (const QString& note : PrivatePaths::tightenUserFiles())
        DebugLog::write(note);
    Settings::registerDefaults();
    // Without a usable home nothing the user does is kept: said before anything else, where a
    // terminal shows it (the Status pane says it too).
    if (const std::optional<QString> problem = PrivatePaths::homeProblem())
        Console::writeError(*problem + "\n");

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
    // A write cut short by a crash leaves its new file beside the store: megabytes of the user's
    // words that nothing would ever read. Only now, as the one instance, are none of them in use.
    for (const QString& store : {UserDefaults::standard().filePath(), HistoryStore::defaultUrl()})
        if (const int removed = AtomicFile::removeLeftovers(store); removed > 0)
            DebugLog::write("Removed " + QString::number(removed) +
                            (removed == 1 ? " temporary file" : " temporary files") + " left beside " + store +
                            " by a write that never finished");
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
    // Without HOME (a service, `env -i`) every library would pick a home of its own, the root of
    // the file system among them: all of them get the account's.
    if (qEnvironmentVariableIsEmpty("HOME"))
        if (const QString home = Paths::home(); !home.isEmpty())
            qputenv("HOME", QFile::encodeName(home));
    UserDefaults::setLogger([](const QString& message) { DebugLog::write(message); });
    if (std::optional<int> status = dispatch(args(), DeveloperModes::built())) {
        std::fflush(stdout);
        return *status;
    }
    return launchApplication(argc, argv);
}

} // namespace korvel::Entry
