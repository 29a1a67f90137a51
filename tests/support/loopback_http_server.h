#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (a free port) for download tests: fixed answers per path,
// byte ranges, redirects, and faults (a connection dropped half way, a body shorter than its
// Content-Length, an answer dripped out a byte at a time). Every request is recorded. One
// connection at a time, closed after each answer unless the route keeps it open as a browser's
// debugging endpoint does.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

struct HttpRoute {
    int status = 200;
    std::string body{};
    std::string location{};        // for a 3xx status: where to go
    bool ignoreRange = false;      // answer a range request with the whole body (200)
    int dropTimes = 0;             // the first this many answers stop after dropAfter body bytes
    std::size_t dropAfter = 0;
    std::size_t announceExtra = 0; // Content-Length claims this many bytes more than are sent
    int dripMilliseconds = 0;      // when set, the whole answer goes out one byte per this long
    bool keepOpen = false;         // the connection stays open after the answer, whatever the
                                   // request asked, for more requests until the client closes it
    std::size_t chunkSize = 0;     // when set, the body goes out in chunks of this many bytes
    std::string raw{};             // when set, the whole answer (head and body) as given, verbatim
};

struct HttpRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // without the query
    std::string range;  // the Range header, if any
    std::string authorization;
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    int port() const { return port_; }

    // Answers requests for this path (query ignored); unknown paths get 404.
    void route(const std::string& path, HttpRoute route);
    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;

private:
    void serve();
    // Answers one request; true when the connection is to stay open for the next.
    bool answer(int connection);
    // Waits for the client's next request or its close; false once it closed or the server stops.
    bool awaitNext(int connection);
    void drip(int connection, const std::string& data, int milliseconds);

    int listener_ = -1;
    int port_ = 0;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, HttpRoute> routes_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

} // namespace korvel::testing
