#include "platform/linux/devtools_browser_tabs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

namespace korvel {

namespace {

constexpr const char* noEndpoint = "the browser has no remote-debugging port open (start it with --remote-debugging-port=0)";

// The port of the endpoint from the first line of DevToolsActivePort; 0 when there is none.
int activePort(const QString& folder)
{
    QFile file(folder + "/DevToolsActivePort");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const int port = QString::fromUtf8(file.readLine()).trimmed().toInt(&ok);
    return ok && port > 0 && port < 65536 ? port : 0;
}

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits for the socket until the deadline of the whole request, not for a fresh timeout each
// time: an endpoint that drips a byte now and then must not hold the request open.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    pollfd p{fd, events, 0};
    int r;
    do {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        r = ::poll(&p, 1, int(left.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

using Answer = DevToolsBrowserTabs::Answer;

Answer request(int port, const QByteArray& target, Clock::time_point deadline)
{
    Answer answer;
    Socket socket;
    if (socket.fd() < 0) {
        answer.error = QString::fromLocal8Bit(std::strerror(errno));
        return answer;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        answer.error = "the remote-debugging port does not answer";
        return answer;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (!waitFor(socket.fd(), POLLOUT, deadline)
        || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
        answer.error = "the remote-debugging port does not answer";
        return answer;
    }
    // The endpoint refuses requests whose Host is not an address or localhost.
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                             + "\r\nConnection: close\r\n\r\n";
    for (qsizetype sent = 0; sent < request.size();) {
        if (!waitFor(socket.fd(), POLLOUT, deadline)) {
            answer.error = "the browser did not take the request";
            return answer;
        }
        const ssize_t n = ::send(socket.fd(), request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            answer.error = "the browser did not take the request";
            return answer;
        }
        if (n > 0)
            sent += n;
    }
    QByteArray response;
    constexpr qsizetype limit = 16 << 20; // a tab list is far smaller; more is not a tab list
    for (;;) {
        if (!waitFor(socket.fd(), POLLIN, deadline)) {
            answer.error = "the browser did not answer in time";
            return answer;
        }
        char buffer[8192];
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        response.append(buffer, n);
        if (response.size() > limit) {
            answer.error = "the browser's answer is too long";
            return answer;
        }
    }
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    if (headEnd < 0 || statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/")) {
        answer.error = "the remote-debugging port gave no HTTP answer";
        return answer;
    }
    answer.status = statusLine[1].toInt();
    answer.body = response.mid(headEnd + 4);
    // Content-Length, when given, bounds the body (the connection closes after it anyway).
    for (const QByteArray& line : response.left(headEnd).split('\n')) {
        const QByteArray header = line.trimmed();
        if (header.toLower().startsWith("content-length:")) {
            bool ok = false;
            const qsizetype announced = header.mid(15).trimmed().toLongLong(&ok);
            if (ok && announced < answer.body.size())
                answer.body.truncate(announced);
        }
    }
    return answer;
}

} // namespace

DevToolsBrowserTabs::Answer DevToolsBrowserTabs::get(int port, const QByteArray& target) const
{
    // On a thread of its own, so that the caller (the main thread, for a voice command) waits no
    // longer than the deadline whatever the endpoint does; the thread ends by the same deadline.
    const Clock::time_point deadline = Clock::now() + timeout_;
    std::packaged_task<Answer()> work([port, target, deadline] { return request(port, target, deadline); });
    std::future<Answer> answer = work.get_future();
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        return {0, {}, "no thread could be started for the request"};
    }
    if (answer.wait_until(deadline + std::chrono::milliseconds(50)) != std::future_status::ready)
        return {0, {}, "the browser did not answer in time"};
    return answer.get();
}

BrowserTabs::Listing DevToolsBrowserTabs::tabs(const QString& userDataFolder)
{
    const int port = activePort(userDataFolder);
    if (!port)
        return {std::nullopt, noEndpoint};
    const Answer answer = get(port, "/json/list");
    if (!answer.error.isEmpty())
        return {std::nullopt, answer.error};
    if (answer.status != 200)
        return {std::nullopt, "the remote-debugging port answered " + QString::number(answer.status)};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {std::nullopt, "the remote-debugging port gave no tab list"};
    QList<Tab> tabs;
    for (const QJsonValue& value : document.array()) {
        const QJsonObject target = value.toObject();
        if (target.value("type").toString() != u"page" || !target.value("id").isString())
            continue;
        tabs.push_back({target.value("id").toString(), target.value("title").toString(), target.value("url").toString()});
    }
    return {tabs, {}};
}

QString DevToolsBrowserTabs::activate(const QString& userDataFolder, const QString& tabId)
{
    const int port = activePort(userDataFolder);
    if (!port)
        return noEndpoint;
    const Answer answer = get(port, "/json/activate/" + QUrl::toPercentEncoding(tabId));
    if (!answer.error.isEmpty())
        return answer.error;
    if (answer.status != 200)
        return "the browser answered " + QString::number(answer.status) + ": " + QString::fromUtf8(answer.body).trimmed();
    return {};
}

BrowserTabs& BrowserTabs::system()
{
    static DevToolsBrowserTabs tabs;
    return tabs;
}

} // namespace korvel
