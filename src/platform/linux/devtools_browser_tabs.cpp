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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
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

constexpr qsizetype answerLimit = 16 << 20; // a tab list is far smaller; more is not a tab list
constexpr qsizetype headLimit = 64 << 10;

constexpr const char* tooLong = "the browser's answer is too long";
constexpr const char* late = "the browser did not answer in time";
constexpr const char* noHttp = "the remote-debugging port gave no HTTP answer";
constexpr const char* cutShort = "the browser's answer ended before the length it announced";
constexpr const char* brokenChunk = "the browser's answer has a broken chunk";
constexpr const char* badLength = "the browser's answer has an unreadable Content-Length";

// The bytes of one answer as they arrive. The endpoint keeps its connection open after an answer
// whatever the request asks, so an answer ends where its own framing says, not at a close.
class Incoming {
public:
    enum class Got { bytes, closed, late, tooLong };

    Incoming(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    Got more()
    {
        for (;;) {
            if (!waitFor(fd_, POLLIN, deadline_))
                return Got::late;
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return Got::closed;
            if (data_.size() + n > headLimit + answerLimit)
                return Got::tooLong;
            data_.append(buffer, n);
            return Got::bytes;
        }
    }
    // The error text of what `more` gave, with the text for a close that came too early.
    static QString why(Got got, const QString& closed)
    {
        return got == Got::late ? QString(late) : got == Got::tooLong ? QString(tooLong) : closed;
    }

    // The next line without its CRLF; none, with the reason in `error`, when none comes or the
    // line would be longer than `longest` (then `overlong` is the reason).
    std::optional<QByteArray> line(qsizetype longest, const QString& closed, const QString& overlong, QString& error)
    {
        for (;;) {
            if (const qsizetype end = data_.indexOf("\r\n", at_); end >= 0) {
                QByteArray out = data_.mid(at_, end - at_);
                at_ = end + 2;
                return out;
            }
            if (data_.size() - at_ > longest) {
                error = overlong;
                return std::nullopt;
            }
            if (const Got got = more(); got != Got::bytes) {
                error = why(got, closed);
                return std::nullopt;
            }
        }
    }
    // The next `size` bytes; none, with the reason in `error`, when they do not all come.
    std::optional<QByteArray> bytes(qsizetype size, QString& error)
    {
        while (data_.size() - at_ < size)
            if (const Got got = more(); got != Got::bytes) {
                error = why(got, cutShort);
                return std::nullopt;
            }
        QByteArray out = data_.mid(at_, size);
        at_ += size;
        return out;
    }
    // Everything until the peer closes (an answer that gives no length).
    std::optional<QByteArray> untilClosed(QString& error)
    {
        for (Got got = Got::bytes; got != Got::closed; got = more())
            if (got != Got::bytes) {
                error = why(got, {});
                return std::nullopt;
            }
        QByteArray out = data_.mid(at_);
        at_ = data_.size();
        return out;
    }

private:
    int fd_;
    Clock::time_point deadline_;
    QByteArray data_;
    qsizetype at_ = 0;
};

// A decimal of digits only, as a length must be; none for anything else or beyond the limit.
std::optional<qsizetype> decimal(const QByteArray& text, qsizetype limit)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qsizetype value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value <= limit ? std::optional(value) : std::nullopt;
}

// The body in chunks: a hexadecimal size line (extensions after ';' ignored), that many bytes and
// a CRLF, until a chunk of size 0 and the trailer's empty line.
std::optional<QByteArray> chunkedBody(Incoming& in, QString& error)
{
    QByteArray body;
    for (;;) {
        const std::optional<QByteArray> sizeLine = in.line(1024, cutShort, brokenChunk, error);
        if (!sizeLine)
            return std::nullopt;
        const qsizetype extension = sizeLine->indexOf(';');
        const QByteArray digits = (extension < 0 ? *sizeLine : sizeLine->left(extension)).trimmed();
        bool ok = digits.size() <= 8 && !digits.isEmpty();
        for (const char c : digits)
            ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        const qsizetype size = ok ? digits.toLongLong(&ok, 16) : 0;
        if (!ok) {
            error = brokenChunk;
            return std::nullopt;
        }
        if (size == 0)
            break;
        if (body.size() + size > answerLimit) {
            error = tooLong;
            return std::nullopt;
        }
        const std::optional<QByteArray> data = in.bytes(size + 2, error);
        if (!data)
            return std::nullopt;
        if (!data->endsWith("\r\n")) {
            error = brokenChunk;
            return std::nullopt;
        }
        body += data->left(size);
    }
    // The trailer: header lines up to an empty one.
    for (;;) {
        const std::optional<QByteArray> trailer = in.line(65536, cutShort, brokenChunk, error);
        if (!trailer)
            return std::nullopt;
        if (trailer->isEmpty())
            return body;
    }
}

// One answer: its head, then its body as HTTP/1.1 frames it (in chunks, by its length, or, with
// neither, up to the close). Whatever follows it on the connection is not waited for.
Answer receive(int fd, Clock::time_point deadline)
{
    Incoming in(fd, deadline);
    QString error;
    const auto failed = [&error] { return Answer{0, {}, error}; };
    QList<QByteArray> head;
    int status = 0;
    do { // an interim answer (1xx) comes before the real one
        head.clear();
        for (qsizetype size = 0;;) {
            const qsizetype room = std::max<qsizetype>(0, headLimit - size);
            const std::optional<QByteArray> line = in.line(room, noHttp, noHttp, error);
            if (!line)
                return failed();
            if (line->isEmpty())
                break;
            size += line->size() + 2;
            head.push_back(*line);
        }
        const QList<QByteArray> statusLine = head.value(0).split(' ');
        const std::optional<qsizetype> code = statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/")
                                                  && statusLine[1].size() == 3
                                                  ? decimal(statusLine[1], 999)
                                                  : std::nullopt;
        if (!code || *code < 100) {
            error = noHttp;
            return failed();
        }
        status = int(*code);
    } while (status < 200);

    QList<QByteArray> lengths;
    QList<QByteArray> codings;
    for (qsizetype i = 1; i < head.size(); ++i) {
        const qsizetype colon = head[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = head[i].left(colon).trimmed().toLower();
        const QList<QByteArray> values = head[i].mid(colon + 1).split(',');
        if (name == "content-length")
            lengths += values;
        else if (name == "transfer-encoding")
            codings += values;
    }
    std::optional<QByteArray> body;
    if (!codings.isEmpty()) {
        // Chunked only when it is the last coding; otherwise the close ends the body.
        body = codings.last().trimmed().toLower() == "chunked" ? chunkedBody(in, error) : in.untilClosed(error);
    } else if (!lengths.isEmpty()) {
        std::optional<qsizetype> length;
        for (const QByteArray& value : lengths) {
            const std::optional<qsizetype> n = decimal(value.trimmed(), std::numeric_limits<qsizetype>::max() / 16);
            if (!n || (length && *length != *n)) {
                error = badLength;
                return failed();
            }
            length = n;
        }
        if (*length > answerLimit) {
            error = tooLong;
            return failed();
        }
        body = in.bytes(*length, error);
    } else if (status == 204 || status == 304) {
        body = QByteArray();
    } else {
        body = in.untilClosed(error);
    }
    if (!body)
        return failed();
    return {status, *body, {}};
}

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
    return receive(socket.fd(), deadline);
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
