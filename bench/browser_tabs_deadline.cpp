// How long a request for the browser's tabs holds its caller when the endpoint drips its answer
// one byte every 1.5 s (never silent for as long as the timeout): the whole request has one
// deadline of 2 s, so the caller (the main thread, for a voice command) is back within it.
//
// Prints the slowest of the runs against the target: back within 2 s and a little.

#include "platform/linux/devtools_browser_tabs.h"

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

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\na tab request to an endpoint dripping a byte every 1.5 s: the caller was back after at most %.3f s; "
                "target at most 2.1 s: %s\n",
                slowest, slowest > 0 && slowest <= 2.1 ? "met" : "missed");
    return 0;
}
