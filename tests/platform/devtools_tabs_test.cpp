// The remote-debugging client against a loopback server of our own standing in for a browser.
#include "platform/linux/devtools_browser_tabs.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <chrono>

namespace korvel {
namespace {

using testing::HttpRoute;
using testing::LoopbackHttpServer;

// Each test gets a fresh profile folder, a loopback server and a client; the client finds the
// server only through the port file that announce writes into the folder.
class DevToolsTabsTest : public ::testing::Test {
protected:
    void SetUp() override { folder = korvel::testing::makeTempDir("profile"); }

    // Truncates on each call, so a later announce fully replaces what an earlier one wrote.
    void announce(const QByteArray& content)
    {
        QFile file(folder + "/DevToolsActivePort");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // The port on the first line and a browser path on the second, the layout of the port file the
    // client parses.
    void announce(int port) { announce(QByteArray::number(port) + "\n/devtools/browser/7f1c\n"); }

    QString folder;
    LoopbackHttpServer server;
    DevToolsBrowserTabs tabs;
};

TEST_F(DevToolsTabsTest, ListsThePageTabsAndActivatesOne)
{
    // Only entries of type page that carry an id are listed: the service worker, the iframe and
    // the page without an id are dropped, and titles keep their tabs as they came.
    server.route("/json/list", {200, R"json([
        {"id": "P1", "type": "page", "title": "Q3 Budget - Google Sheets", "url": "https://docs.example/b"},
        {"id": "W1", "type": "service_worker", "title": "Service Worker", "url": "https://docs.example/sw.js"},
        {"id": "P2", "type": "page", "title": "Inbox \t(3)", "url": "https://mail.example/"},
        {"type": "page", "title": "no id"},
        {"id": "F1", "type": "iframe", "title": "ad"}])json"});
    server.route("/json/activate/P2", {200, "Target activated"});
    announce(server.port());

    const BrowserTabs::Listing listing = tabs.tabs(folder);
    ASSERT_TRUE(listing.tabs) << listing.error.toStdString();
    EXPECT_EQ(*listing.tabs, (QList<BrowserTabs::Tab>{{"P1", "Q3 Budget - Google Sheets", "https://docs.example/b"},
                                                      {"P2", "Inbox \t(3)", "https://mail.example/"}}));
    // An empty string means the activation succeeded.
    EXPECT_EQ(tabs.activate(folder, "P2"), QString());
    const auto requests = server.requests();
    // Exactly two requests: listing and activating each cost one, with nothing else sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/json/list");
    EXPECT_EQ(requests[1].target, "/json/activate/P2");
}

TEST_F(DevToolsTabsTest, SaysWhyTabsCannotBeRead)
{
    // The same message covers a missing port file and one whose first line is empty, not a number,
    // zero, or above the highest port, 65535.
    const QString noPort =
        "the browser has no remote-debugging port open (start it with --remote-debugging-port=0)";
    EXPECT_EQ(tabs.tabs(folder).error, noPort); // no DevToolsActivePort file
    for (const QByteArray& content : {QByteArray(""), QByteArray("http\n"), QByteArray("0\n"), QByteArray("70000\n")}) {
        announce(content);
        const BrowserTabs::Listing listing = tabs.tabs(folder);
        EXPECT_FALSE(listing.tabs) << content.toStdString();
        EXPECT_EQ(listing.error, noPort) << content.toStdString();
    }

    struct Case {
        HttpRoute route;
        QString error;
    };
    // A status other than 200 is reported with its code; a body that is not JSON, or JSON that is
    // not an array, counts as no tab list.
    const Case cases[] = {
        {{500, "oops"}, "the remote-debugging port answered 500"},
        {{200, "<html>not json</html>"}, "the remote-debugging port gave no tab list"},
        {{200, R"({"id": "P1"})"}, "the remote-debugging port gave no tab list"},
    };
    announce(server.port());
    for (const Case& c : cases) {
        server.route("/json/list", c.route);
        const BrowserTabs::Listing listing = tabs.tabs(folder);
        EXPECT_FALSE(listing.tabs);
        EXPECT_EQ(listing.error, c.error);
    }
    // A tab that is gone by the time it is asked for.
    EXPECT_EQ(tabs.activate(folder, "gone"), "the browser answered 404: not found");
    // The request still reached the server, so the 404 message comes from the answer itself.
    EXPECT_EQ(server.requests().back().target, "/json/activate/gone");
    // An id is one path segment, whatever it holds.
    tabs.activate(folder, "../../json/new?evil");
    // Slashes and the question mark are percent-encoded, so the id can neither climb out of
    // /json/activate/ nor add a query.
    EXPECT_EQ(server.requests().back().target, "/json/activate/..%2F..%2Fjson%2Fnew%3Fevil");
}

TEST_F(DevToolsTabsTest, APortThatNobodyListensOnIsReported)
{
    // Opening and then destroying a server yields a port number that nothing serves when the
    // request is made.
    int port = 0;
    {
        LoopbackHttpServer gone;
        port = gone.port();
    }
    announce(port);
    const BrowserTabs::Listing listing = tabs.tabs(folder);
    EXPECT_FALSE(listing.tabs);
    EXPECT_EQ(listing.error, "the remote-debugging port does not answer");
}

// Chromium answers at once with a Content-Length and then keeps the connection open, whatever
// the request asked: the answer ends at its length, not at a close that never comes.
TEST_F(DevToolsTabsTest, AnEndpointThatKeepsTheConnectionOpenIsReadByTheAnswersLength)
{
    HttpRoute list{200, R"json([{"id": "P1", "type": "page", "title": "Q3 Budget", "url": "file:///b.html"}])json"};
    // The server keeps the socket open after answering, so a client reading up to the close would
    // wait until its deadline.
    list.keepOpen = true;
    server.route("/json/list", list);
    HttpRoute activated{200, "Target activated"};
    activated.keepOpen = true;
    server.route("/json/activate/P1", activated);
    // The same answers in chunks, as HTTP/1.1 may send them too.
    HttpRoute chunked = list;
    // The same body sent with chunked transfer encoding in pieces of 7 bytes, which get must
    // reassemble.
    chunked.chunkSize = 7;
    server.route("/chunked/list", chunked);
    announce(server.port());

    const BrowserTabs::Listing listing = tabs.tabs(folder);
    ASSERT_TRUE(listing.tabs) << listing.error.toStdString();
    EXPECT_EQ(*listing.tabs, (QList<BrowserTabs::Tab>{{"P1", "Q3 Budget", "file:///b.html"}}));
    EXPECT_EQ(tabs.activate(folder, "P1"), QString());
    // get is called directly with a port and a path, without going through the port file.
    const DevToolsBrowserTabs::Answer answer = tabs.get(server.port(), "/chunked/list");
    EXPECT_EQ(answer.error, QString());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.toStdString(), list.body);
}

// What an endpoint sends that does not frame itself is an error that says so, whether the
// connection then closes or stays open; bytes after a whole answer are not part of it.
TEST_F(DevToolsTabsTest, AnAnswerWhoseFramingIsBrokenGetsAClearError)
{
    // Cut-short answers and broken framing fail at once; only answers still waiting for more bytes
    // on an open connection fail by timing out.
    const QString cutShort = "the browser's answer ended before the length it announced";
    const QString brokenChunk = "the browser's answer has a broken chunk";
    const QString badLength = "the browser's answer has an unreadable Content-Length";
    const QString late = "the browser did not answer in time";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* what;
        std::string raw;
        bool keepOpen;
        QString error;   // empty: read whole
        QByteArray body; // when read whole
    };
    // Chunk sizes are hexadecimal: B is 11, the length of {"a": 1234}, and the extension after the
    // semicolon and the trailer after the 0 chunk are skipped. A chunk of size 1 takes only the
    // opening bracket, so the closing bracket stands where CRLF must be. A size of 10 means 16
    // bytes, of which the close leaves only 2.
    const Case cases[] = {
        {"a length longer than what comes before the close", ok + "Content-Length: 40\r\n\r\n[]", false, cutShort, {}},
        {"a length longer than what comes, kept open", ok + "Content-Length: 40\r\n\r\n[]", true, late, {}},
        {"a length shorter than what comes", ok + "Content-Length:2\r\n\r\n[]HTTP/1.1 200 OK", true, {}, "[]"},
        {"a length of zero", ok + "Content-Length: 0\r\n\r\n", true, {}, ""},
        {"a length that is no number", ok + "Content-Length: 2x\r\n\r\n[]", true, badLength, {}},
        {"a negative length", ok + "Content-Length: -1\r\n\r\n[]", true, badLength, {}},
        {"two lengths that disagree", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[] ", true, badLength, {}},
        {"two lengths that agree", ok + "Content-Length: 2, 2\r\n\r\n[]", true, {}, "[]"},
        {"chunks with an extension and a trailer",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;x=y\r\n[\r\nB\r\n{\"a\": 1234}\r\n1\r\n]\r\n0\r\nX-Trailer: 1\r\n\r\n",
         true, {}, "[{\"a\": 1234}]"},
        {"chunks win over a length", ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         true, {}, "[]"},
        {"a chunk size that is not hexadecimal", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n", true,
         brokenChunk, {}},
        {"a chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\n[]\r\n0\r\n\r\n", true,
         brokenChunk, {}},
        {"a size line that never ends", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(2000, '1'), true,
         brokenChunk, {}},
        {"a chunk cut off by the close", ok + "Transfer-Encoding: chunked\r\n\r\n10\r\n[]", false, cutShort, {}},
        {"no last chunk, kept open", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n", true, late, {}},
        {"no length: up to the close", ok + "\r\n[]", false, {}, "[]"},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n[]", true, {}, "[]"},
        {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", true, "the remote-debugging port gave no HTTP answer", {}},
    };
    // A 300 ms deadline keeps the cases that wait on an open connection short.
    const DevToolsBrowserTabs quick(std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        HttpRoute route;
        route.raw = c.raw;
        route.keepOpen = c.keepOpen;
        server.route("/json/list", route);
        const DevToolsBrowserTabs::Answer answer = quick.get(server.port(), "/json/list");
        EXPECT_EQ(answer.error, c.error) << c.what;
        // status stays 0 whenever get reports an error.
        EXPECT_EQ(answer.status, c.error.isEmpty() ? 200 : 0) << c.what;
        if (c.error.isEmpty()) {
            EXPECT_EQ(answer.body, c.body) << c.what;
        }
    }
}

// The deadline is one for the whole request: an endpoint that answers a byte every 1.5 s, never
// silent for as long as the timeout, still gets the request ended at the timeout.
TEST_F(DevToolsTabsTest, AnEndpointThatDripsItsAnswerIsCutOffAtTheDeadline)
{
    HttpRoute dripping{200, "[]"};
    // One byte every 1.5 s: a timeout restarted by each byte would never fire.
    dripping.dripMilliseconds = 1500;
    server.route("/json/list", dripping);
    announce(server.port());
    const auto start = std::chrono::steady_clock::now();
    const BrowserTabs::Listing listing = tabs.tabs(folder);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(listing.tabs);
    EXPECT_EQ(listing.error, "the browser did not answer in time");
    // A full dripped answer with its headers needs many 1.5 s steps, so an end inside this window
    // can come only from the client's deadline.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
}

} // namespace
} // namespace korvel
