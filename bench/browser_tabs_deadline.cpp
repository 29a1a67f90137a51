// How long a request for the browser's tabs holds its caller when the endpoint drips its answer
// one byte every 1.5 s (never silent for as long as the timeout): the whole request has one
// deadline of 2 s, so the caller (the main thread, for a voice command) is back within it.
//
// Prints the slowest of the runs against the target: back within 2 s and a little. Then the
// same request as a voice command makes it, through the browser control's task on a main
// queue: how long the main thread was held at most by any one piece of work while the request
// ran (target: at most 5 ms), beside how long the whole action took.

#include "commands/browser_control.h"
#include "engine/async/main_executor.h"
#include "engine/async/task.h"
#include "platform/linux/devtools_browser_tabs.h"
#include "platform/sim/sim_scroll_wheel.h"
#include "platform/sim/sim_windows.h"
#include "platform/sim/sim_workspace.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

// A loopback endpoint that answers every request a byte at a time, one every 1.5 s.
class DrippingEndpoint {
public:
    DrippingEndpoint()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingEndpoint()
    {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve()
    {
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            char request[4096];
            (void)!::recv(connection, request, sizeof request, 0);
            for (const char* byte = answer; *byte && !stopping_; ++byte) {
                for (int waited = 0; waited < 1500 && !stopping_; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (::send(connection, byte, 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

double slowest = 0;

void BM_TabsFromADrippingEndpoint(benchmark::State& state)
{
    DrippingEndpoint endpoint;
    const QString folder = QDir::tempPath() + "/korvel-bench-tabs-" + QString::number(getpid());
    QDir().mkpath(folder);
    QFile port(folder + "/DevToolsActivePort");
    port.open(QIODevice::WriteOnly);
    port.write(QByteArray::number(endpoint.port()) + "\n/devtools/browser/x\n");
    port.close();
    DevToolsBrowserTabs tabs;
    for (auto _ : state) {
        const auto start = Clock::now();
        const BrowserTabs::Listing listing = tabs.tabs(folder);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(listing.error.size());
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
    }
    QDir(folder).removeRecursively();
}
BENCHMARK(BM_TabsFromADrippingEndpoint)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The main thread's queue, run by the bench thread, timing every piece of work it runs. Delays
// run as soon as they are posted: the action has none on its way.
class TimedQueue final : public MainExecutor {
public:
    void post(std::function<void()> work) override
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        posted_.notify_one();
    }
    TimerId postAfter(std::chrono::milliseconds, std::function<void()> work) override
    {
        post(std::move(work));
        return 0;
    }
    void cancel(TimerId) override {}

    // Runs work until `done`, giving the longest any one piece took.
    double runUntil(const std::function<bool()>& done)
    {
        double longest = 0;
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!posted_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !queue_.empty(); }))
                    continue;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            const auto start = Clock::now();
            work();
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return longest;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
};

double longestHold = 0, slowestAction = 0;

void BM_TabSwitchByVoiceHoldsTheMainThread(benchmark::State& state)
{
    DrippingEndpoint endpoint;
    const QString config = QDir::tempPath() + "/korvel-bench-config-" + QString::number(getpid());
    QDir().mkpath(config + "/google-chrome");
    QFile port(config + "/google-chrome/DevToolsActivePort");
    port.open(QIODevice::WriteOnly);
    port.write(QByteArray::number(endpoint.port()) + "\n/devtools/browser/x\n");
    port.close();
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    SimWindows windows;
    windows.setRunningPrograms({"chrome"});
    SimScrollWheel wheel;
    SimWorkspace workspace;
    DevToolsBrowserTabs tabs;
    const BrowserControl browser(TextInserter(), {&windows, &wheel, &tabs, &workspace});
    for (auto _ : state) {
        TimedQueue main;
        const auto start = Clock::now();
        JoinHandle<QString> action = spawn(
            browser.performAsync(VoiceCommands::TabAction::tab("budget"), BrowserControl::requestThread()), main);
        const double held = main.runUntil([&] { return action.isDone(); });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(action.result().size());
        longestHold = std::max(longestHold, held);
        slowestAction = std::max(slowestAction, seconds);
        state.SetIterationTime(held);
    }
    state.counters["action_s"] = slowestAction;
    qunsetenv("XDG_CONFIG_HOME");
    QDir(config).removeRecursively();
}
BENCHMARK(BM_TabSwitchByVoiceHoldsTheMainThread)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\na tab request to an endpoint dripping a byte every 1.5 s: the caller was back after at most %.3f s; "
                "target at most 2.1 s: %s\n",
                slowest, slowest > 0 && slowest <= 2.1 ? "met" : "missed");
    std::printf("the same request as a voice command: the main thread was held at most %.2f ms at a time "
                "(target at most 5 ms: %s) while the action took %.3f s (its deadline 2 s)\n",
                longestHold * 1e3, longestHold <= 0.005 ? "met" : "missed", slowestAction);
    return 0;
}
