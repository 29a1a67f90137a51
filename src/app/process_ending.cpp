#include "app/process_ending.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace korvel {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t requests = 0; // signals caught since install, counted in the handler

std::function<void()>* exitHook = nullptr; // main thread
std::atomic<bool> exitHookRegistered{false};
XIOErrorHandler earlierIoHandler = nullptr;

void onSignal(int number)
{
    const int saved = errno;
    if (requests > 0) {
        // Asked twice: no more waiting for the first request to finish.
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
    requests = requests + 1;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

void atExit()
{
    // Only the main thread may touch what the hook reaches; exit on another thread is kept
    // from happening by the handler below.
    if (exitHook && *exitHook && QCoreApplication::instance() &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        std::function<void()> hook = std::move(*exitHook);
        hook();
    }
}

int onBrokenDisplay(Display* display)
{
    const bool mainThread =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (!mainThread) {
        // Exiting here would end the process under the main thread's feet; it finds its own
        // connection broken and ends the process itself. Should it not, the process ends anyway.
        for (int second = 0; second < 30; ++second)
            ::sleep(1);
        ::_exit(1);
    }
    if (earlierIoHandler)
        return earlierIoHandler(display); // Qt's: says what broke and exits
    std::fputs("The X server connection was lost\n", stderr);
    std::exit(1);
}

ProcessEnding::Request requestOf(int number)
{
    switch (number) {
    case SIGINT:
        return ProcessEnding::Request::interrupt;
    case SIGHUP:
        return ProcessEnding::Request::hangUp;
    default:
        return ProcessEnding::Request::terminate;
    }
}

} // namespace

struct ProcessEnding::Watch {
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void(Request)> onRequest;
    std::function<void()> onExit;
};

std::unique_ptr<ProcessEnding> ProcessEnding::install(std::function<void(Request)> onRequest, std::function<void()> onExit)
{
    std::unique_ptr<ProcessEnding> ending(new ProcessEnding());
    ending->watch_ = std::make_unique<Watch>();
    Watch& watch = *ending->watch_;
    watch.onRequest = std::move(onRequest);
    watch.onExit = std::move(onExit);

    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        pipeEnds[0] = pipeEnds[1] = -1;
    if (pipeEnds[0] >= 0) {
        watch.notifier = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
        QObject::connect(watch.notifier.get(), &QSocketNotifier::activated, [&watch] {
            unsigned char byte = 0;
            while (::read(pipeEnds[0], &byte, 1) == 1)
                if (watch.onRequest)
                    watch.onRequest(requestOf(byte));
        });
        struct sigaction action{};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int number : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(number, &action, nullptr);
    }

    exitHook = &watch.onExit;
    if (!exitHookRegistered.exchange(true))
        std::atexit(atExit);
    XIOErrorHandler previous = XSetIOErrorHandler(onBrokenDisplay);
    if (previous != onBrokenDisplay)
        earlierIoHandler = previous;
    return ending;
}

ProcessEnding::~ProcessEnding()
{
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        std::signal(number, SIG_DFL);
    if (exitHook == &watch_->onExit)
        exitHook = nullptr;
    requests = 0;
}

QString ProcessEnding::name(Request request)
{
    switch (request) {
    case Request::interrupt:
        return "SIGINT";
    case Request::hangUp:
        return "SIGHUP";
    case Request::terminate:
        break;
    }
    return "SIGTERM";
}

} // namespace korvel
