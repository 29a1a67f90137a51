/*
 * Runs one background thread that polls the loopback listener, accepts a connection and answers
 * its requests one after another until the route or the client ends it. Test threads add routes
 * and read recorded requests under the same mutex that guards the stopping flag, which the thread
 * checks between short polls. The destructor sets that flag and joins the thread before closing
 * the listener.
 */
#include "tests/support/loopback_http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::testing {

namespace {

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and an error or
// a zero abandons the rest.
void sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string lower(std::string text)
{
    // The unsigned char cast keeps tolower defined for bytes above 127, so header names match
    // whatever their case.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
    }
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // the kernel picks a free port
    socklen_t length = sizeof address;
    // Binding to port 0 and then reading the address back with getsockname is how the chosen port
    // is learned.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot start the loopback HTTP server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A later route for the same path replaces the earlier one, along with its remaining dropTimes.
void LoopbackHttpServer::route(const std::string& path, HttpRoute route)
{
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHttpServer::requestCount() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void LoopbackHttpServer::serve()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms poll bounds how long the loop takes to notice stopping_; timeouts and errors
        // just go round again.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // With the five second receive timeout, a client that sends a partial head makes recv
        // fail, so the only serving thread moves on.
        timeval timeout{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Only keepOpen routes loop here: the next request is answered once awaitNext sees data,
        // and the loop ends on close or stop.
        while (answer(connection) && awaitNext(connection)) {
        }
        ::close(connection);
    }
}

bool LoopbackHttpServer::awaitNext(int connection)
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return false;
            }
        }
        pollfd waiting{connection, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        char byte = 0;
        // Peeks one byte without consuming it, so answer still reads the full head; 0 means the
        // client closed.
        return ::recv(connection, &byte, 1, MSG_PEEK) > 0;
    }
}

bool LoopbackHttpServer::answer(int connection)
{
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, giving up at 64 KiB; a closed or timed-out
    // connection returns false.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    const std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    request.method = requestLine.substr(0, space1);
    // Example: "GET /file?x=1 HTTP/1.1" gives target "/file?x=1" and path "/file".
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    // Walks the header lines after the request line until the empty one, keeping only Range and
    // Authorization with leading spaces trimmed.
    for (std::size_t at = lineEnd + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        const std::string name = lower(line.substr(0, colon));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "range") {
            request.range = value;
        } else if (name == "authorization") {
            request.authorization = value;
        }
        at = end + 2;
    }

    HttpRoute route;
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        // Each request is recorded before it is answered, even for unknown paths.
        requests_.push_back(request);
        const auto it = routes_.find(request.path);
        if (it == routes_.end()) {
            route.status = 404;
            route.body = "not found";
        } else {
            // The route is copied so the answer is built outside the lock; only the drop counter
            // changes in the map, so just the first dropTimes answers are cut short.
            route = it->second;
            if (it->second.dropTimes > 0) {
                --it->second.dropTimes;
                drop = true;
            }
        }
    }

    int status = route.status;
    std::string body = route.body;
    std::string extra;
    if (status == 200 && !route.ignoreRange && request.range.rfind("bytes=", 0) == 0) {
        const std::size_t from = std::stoull(request.range.substr(6));
        if (from >= route.body.size()) {
            status = 416;
            extra = "Content-Range: bytes */" + std::to_string(route.body.size()) + "\r\n";
            body.clear();
        } else {
            status = 206;
            extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(route.body.size() - 1) + "/" +
                    std::to_string(route.body.size()) + "\r\n";
            body = route.body.substr(from);
        }
    }
    if (!route.location.empty()) {
        extra += "Location: " + route.location + "\r\n";
    }
    // A raw answer skips status, range and chunk handling; keepOpen still decides whether the
    // connection stays.
    if (!route.raw.empty()) {
        sendAll(connection, route.raw);
    } else if (route.chunkSize > 0) {
        std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                               "Transfer-Encoding: chunked\r\n\r\n";
        // Chunk sizes go out in hex; 10 bytes with chunkSize 4 send chunks of 4, 4 and 2, then the
        // zero chunk that ends the body.
        for (std::size_t at = 0; at < body.size(); at += route.chunkSize) {
            const std::string chunk = body.substr(at, route.chunkSize);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            response += size + chunk + "\r\n";
        }
        sendAll(connection, response + "0\r\n\r\n");
    } else {
        // announceExtra inflates Content-Length only below status 300: a 10 byte body with 3 extra
        // claims 13 while 10 are sent.
        const std::size_t announced = body.size() + (status < 300 ? route.announceExtra : 0);
        std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                               "Content-Length: " + std::to_string(announced) + "\r\n" +
                               (route.keepOpen ? "" : "Connection: close\r\n") + "\r\n";
        if (route.dripMilliseconds > 0) {
            drip(connection, response + body, route.dripMilliseconds);
        } else {
            sendAll(connection, response);
            // A dropping answer sends at most dropAfter body bytes, after a complete head.
            sendAll(connection, drop ? body.substr(0, std::min(route.dropAfter, body.size())) : body);
        }
    }
    if (route.keepOpen) {
        return true;
    }
    ::shutdown(connection, SHUT_RDWR);
    return false;
}

void LoopbackHttpServer::drip(int connection, const std::string& data, int milliseconds)
{
    for (const char byte : data) {
        // Waits in short steps, so that stopping the server never waits for the whole answer.
        for (int waited = 0; waited < milliseconds; waited += 10) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
            }
            // The last step is shortened so each byte waits exactly milliseconds in all, e.g. 25
            // ms as 10, 10 and 5.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, milliseconds - waited)));
        }
        // A failed send ends the drip; answer then still shuts the connection down unless
        // keepOpen.
        if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1) {
            return;
        }
    }
}

} // namespace korvel::testing
