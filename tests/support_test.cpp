#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/ws_client.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using transform::Bytes;

constexpr auto WAIT = 5s;
constexpr auto QUIET = 200ms;

// A loopback port bound but never listening: connects to it are refused, and no test running in
// parallel can take it, as it could a port found free and let go.
class RefusingPort {
public:
    RefusingPort() {
        socket_.open(tcp::v4());
        socket_.bind({asio::ip::address_v4::loopback(), 0});
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context ioc_;
    tcp::acceptor socket_{ioc_};
};

// A WebSocket server on a free loopback port, on a thread of its own. It echoes every message
// with its kind, except the texts "close" (a close frame 4000 "bye") and "drop" (the TCP
// connection closed without one). The path "/refuse" is answered 403; a request that is not a
// WebSocket handshake gets Beast's own refusal. It records what tests check from the far side.
class EchoServer {
public:
    EchoServer() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EchoServer() {
        ioc_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::optional<std::string> origin() {
        std::lock_guard lock(mutex_);
        return origin_;
    }

    // The code of the client's close frame, once one has come.
    std::optional<std::uint16_t> waitForCloseCode(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return closeCode_.has_value(); });
        return closeCode_;
    }

private:
    asio::awaitable<void> acceptLoop() {
        while (true) {
            auto [ec, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(socket, buffer, req, token);
        if (rec) co_return;
        {
            std::lock_guard lock(mutex_);
            if (req.count(http::field::origin)) origin_ = std::string(req[http::field::origin]);
        }
        if (req.target() == "/refuse") {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.body() = "refused";
            res.prepare_payload();
            co_await http::async_write(socket, res, token);
            co_return;
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [aec] = co_await ws.async_accept(req, token);
        if (aec) co_return;
        while (true) {
            beast::flat_buffer message;
            auto [ec, n] = co_await ws.async_read(message, token);
            if (ec) {
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(mutex_);
                    closeCode_ = ws.reason().code;
                    changed_.notify_all();
                }
                co_return;
            }
            const std::string text = beast::buffers_to_string(message.cdata());
            if (!ws.got_binary() && text == "close") {
                co_await ws.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"),
                    token);
                co_return;
            }
            if (!ws.got_binary() && text == "drop") {
                beast::get_lowest_layer(ws).close();
                co_return;
            }
            ws.binary(ws.got_binary());
            co_await ws.async_write(message.cdata(), token);
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> origin_;
    std::optional<std::uint16_t> closeCode_;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ProxyProcess, CapturesStderrAndStdoutAndTheExitCode) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh",
                         {"-c", "echo first >&2; echo \"$SUPPORT_VALUE\" >&2; echo out; exit 3"},
                         {{"SUPPORT_VALUE", "from the test"}}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(3));
    EXPECT_EQ(p.logLines(), (std::vector<std::string>{"first", "from the test"}));
    EXPECT_EQ(p.stdoutText(), "out\n");
    EXPECT_FALSE(p.isRunning());
}

TEST(ProxyProcess, AddedEnvironmentReplacesAndKeepsTheRest) {
    ::setenv("SUPPORT_INHERITED", "kept", 1);
    ::setenv("SUPPORT_REPLACED", "old", 1);
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "echo \"$SUPPORT_INHERITED $SUPPORT_REPLACED\" >&2"},
                         {{"SUPPORT_REPLACED", "new"}}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_EQ(p.logLines(), std::vector<std::string>{"kept new"});
}

TEST(ProxyProcess, WaitsForALogLineAndDeliversSignals) {
    // The trap proves SIGTERM reaches a handler: the child does not inherit an ignored or
    // blocked signal from the test runner.
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                     "trap 'echo got term >&2; exit 7' TERM; echo ready >&2; "
                                     "while :; do sleep 0.02; done"}));
    EXPECT_EQ(p.waitForLogLine("ready", WAIT), "ready");
    EXPECT_TRUE(p.isRunning());
    EXPECT_EQ(p.waitExit(QUIET), std::nullopt);
    EXPECT_EQ(p.waitForLogLine("got term", QUIET), std::nullopt);
    ASSERT_TRUE(p.sendSignal(SIGTERM));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(7));
    EXPECT_EQ(p.waitForLogLine("got term", QUIET), "got term");
    EXPECT_FALSE(p.sendSignal(SIGTERM));
}

TEST(ProxyProcess, ReportsDeathBySignal) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "kill -KILL $$"}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::killedBy(SIGKILL));
}

TEST(ProxyProcess, ALogLineWaitEndsWhenTheChildEnds) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("/bin/sh", {"-c", "echo something else >&2"}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(p.waitForLogLine("never written", WAIT), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT / 2);
}

TEST(ProxyProcess, TheDestructorKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        ProxyProcess p;
        ASSERT_FALSE(p.start("/bin/sh", {"-c", "exec sleep 30"}));
        pid = p.pid();
        EXPECT_TRUE(p.isRunning());
    }
    // Reaped: not even a zombie is left under that id.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProxyProcess, ARaceTheChildReportedFailsTheTest) {
    EXPECT_EQ(threadSanitizerReport("a log line\n"), std::nullopt);
    EXPECT_EQ(threadSanitizerReport("line\n==1==WARNING: ThreadSanitizer: data race\n  #0 f\n"),
              "WARNING: ThreadSanitizer: data race\n  #0 f\n");
    // Found whether the child has ended by itself or is still running when it is killed.
    EXPECT_NONFATAL_FAILURE(
        {
            ProxyProcess p;
            ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                             "echo 'WARNING: ThreadSanitizer: data race' >&2; "
                                             "exit 66"}));
            EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(66));
        },
        "WARNING: ThreadSanitizer: data race");
    EXPECT_NONFATAL_FAILURE(
        {
            ProxyProcess p;
            ASSERT_FALSE(p.start("/bin/sh", {"-c",
                                             "echo 'WARNING: ThreadSanitizer: data race' >&2; "
                                             "echo ready >&2; exec sleep 30"}));
            EXPECT_TRUE(p.waitForLogLine("ready", WAIT));
        },
        "WARNING: ThreadSanitizer: data race");
}

TEST(ProxyProcess, ARelativePathIsTakenBesideTheTestBinary) {
    ProxyProcess p;
    ASSERT_FALSE(p.start("support_test", {"--gtest_list_tests", "--gtest_filter=ProxyProcess.*"}));
    EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_NE(p.stdoutText().find("ARelativePathIsTakenBesideTheTestBinary"), std::string::npos);
}

TEST(ProxyProcess, StartFailsAsAValue) {
    ProxyProcess missing;
    EXPECT_TRUE(missing.start("no-such-executable-here"));
    EXPECT_FALSE(missing.isRunning());
    EXPECT_EQ(missing.waitExit(QUIET), std::nullopt);

    ProxyProcess twice;
    ASSERT_FALSE(twice.start("/bin/sh", {"-c", "exit 0"}));
    EXPECT_TRUE(twice.start("/bin/sh", {"-c", "exit 0"}));
}

TEST(ProxyProcess, WaitUntilListeningSeesAListenerAndGivesUpWhenTheChildEnds) {
    ProxyProcess sleeper;
    ASSERT_FALSE(sleeper.start("/bin/sh", {"-c", "exec sleep 30"}));
    {
        // Bound but not yet listening: the port is ours, so no parallel test can take it, and a
        // connect to it is refused until listen().
        asio::io_context ioc;
        tcp::acceptor listener(ioc);
        listener.open(tcp::v4());
        listener.bind({asio::ip::address_v4::loopback(), 0});
        const std::uint16_t port = listener.local_endpoint().port();
        EXPECT_FALSE(sleeper.waitUntilListening(port, QUIET));
        listener.listen();
        EXPECT_TRUE(sleeper.waitUntilListening(port, WAIT));
        EXPECT_TRUE(waitUntilListening(port, WAIT));
    }

    const RefusingPort nobody;
    ProxyProcess quitter;
    ASSERT_FALSE(quitter.start("/bin/sh", {"-c", "exit 1"}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(quitter.waitUntilListening(nobody.port(), WAIT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT / 2);
}

TEST(ParseHttpResponse, ReadsTheStatusLineAndHeaders) {
    const auto [res, err] = parseHttpResponse(
        "HTTP/1.1 403 Forbidden\r\nSec-Websocket-Version: 13\r\nX-Empty:\r\n"
        "Content-Length:  9 \r\n\r\nForbidden");
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(res.version, "HTTP/1.1");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.reason, "Forbidden");
    EXPECT_EQ(res.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Sec-Websocket-Version", "13"}, {"X-Empty", ""}, {"Content-Length", "9"}}));
    EXPECT_EQ(res.header("sec-websocket-VERSION"), "13");
    EXPECT_EQ(res.header("Upgrade"), std::nullopt);
    EXPECT_EQ(res.headerCount("content-length"), 1u);
    EXPECT_EQ(res.body, "Forbidden");
}

TEST(ParseHttpResponse, RefusesWhatIsNotAResponseHead) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"head not ended", "HTTP/1.1 200 OK\r\nA: b\r\n"},
        {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n"},
        {"no code", "HTTP/1.1\r\n\r\n"},
        {"code not numeric", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"code too long", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(parseHttpResponse(c.raw).second);
    }
}

TEST(RawHttp, ReturnsTheWholeAnswerOfAServerThatCloses) {
    EchoServer server;
    const RawHttpResult r =
        rawHttp(server.port(), "GET /refuse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.end, RawHttpResult::End::PeerClosed) << r.error;
    const auto [res, err] = parseHttpResponse(r.received);
    ASSERT_FALSE(err) << err.text << "\n" << r.received;
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "refused");
}

TEST(RawHttp, StopsAtTheTimeoutWhenThePeerStaysSilent) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc, {asio::ip::address_v4::loopback(), 0});  // never accepts
    const auto started = std::chrono::steady_clock::now();
    const RawHttpResult r =
        rawHttp(listener.local_endpoint().port(), "GET / HTTP/1.1\r\n\r\n", QUIET);
    EXPECT_EQ(r.end, RawHttpResult::End::Timeout);
    EXPECT_TRUE(r.received.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
}

TEST(RawHttp, ReportsAFailedConnect) {
    const RefusingPort nobody;
    const RawHttpResult r = rawHttp(nobody.port(), "GET / HTTP/1.1\r\n\r\n", WAIT);
    EXPECT_EQ(r.end, RawHttpResult::End::ConnectFailed);
    EXPECT_FALSE(r.error.empty());
}

TEST(WsClient, HandshakesWithExtraHeadersAndKeepsThe101Answer) {
    EchoServer server;
    WsClient ws;
    ASSERT_FALSE(ws.connect(server.port(), "/", {{"Origin", "http://example.test"}}));
    EXPECT_EQ(server.origin(), "http://example.test");
    const HttpResponse& res = ws.handshakeResponse();
    EXPECT_EQ(res.status, 101);
    EXPECT_EQ(res.header("upgrade"), "websocket");
    EXPECT_TRUE(res.header("Sec-WebSocket-Accept"));
    EXPECT_TRUE(ws.isOpen());
}

TEST(WsClient, EchoesKeepTheirKind) {
    EchoServer server;
    WsClient ws;
    ASSERT_FALSE(ws.connect(server.port()));
    struct Case {
        const char* name;
        Bytes data;
        bool binary;
    };
    const Case cases[] = {
        {"binary with a zero byte", {0x0A, 0x00, 0xFF}, true},
        {"text", bytesOf("hello"), false},
        {"empty binary", {}, true},
        {"larger than one frame", Bytes(100000, 0x5A), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(ws.send(c.data, c.binary));
        const WsRead r = ws.read();
        ASSERT_EQ(r.kind, WsRead::Kind::Message) << r;
        EXPECT_EQ(r.binary, c.binary);
        EXPECT_EQ(r.data, c.data);
    }
}

TEST(WsClient, AReadThatTimesOutLeavesTheStreamUsable) {
    EchoServer server;
    WsClient ws;
    ASSERT_FALSE(ws.connect(server.port()));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
    ASSERT_FALSE(ws.sendText("after the timeout"));
    const WsRead r = ws.read();
    ASSERT_EQ(r.kind, WsRead::Kind::Message) << r;
    EXPECT_EQ(r.text(), "after the timeout");
}

TEST(WsClient, PingIsAnsweredWithAPong) {
    EchoServer server;
    WsClient ws;
    ASSERT_FALSE(ws.connect(server.port()));
    ASSERT_FALSE(ws.ping("p"));
    EXPECT_TRUE(ws.waitForPong(WAIT));
    EXPECT_FALSE(ws.waitForPong(QUIET));  // one pong per ping
}

TEST(WsClient, SeesTheServersCloseCodeOrABrokenConnection) {
    struct Case {
        const char* command;
        WsRead::Kind kind;
        std::uint16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {"close", WsRead::Kind::Closed, 4000, "bye"},
        {"drop", WsRead::Kind::Error, 0, ""},
    };
    EchoServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        WsClient ws;
        ASSERT_FALSE(ws.connect(server.port()));
        ASSERT_FALSE(ws.sendText(c.command));
        const WsRead r = ws.read();
        EXPECT_EQ(r.kind, c.kind) << r;
        EXPECT_EQ(r.closeCode, c.code);
        EXPECT_EQ(r.closeReason, c.reason);
    }
}

TEST(WsClient, CloseSendsItsCodeEvenWithAReadPending) {
    EchoServer server;
    WsClient ws;
    ASSERT_FALSE(ws.connect(server.port()));
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Timeout);  // leaves a read pending
    EXPECT_FALSE(ws.close(4321));
    EXPECT_EQ(server.waitForCloseCode(WAIT), 4321);
}

TEST(WsClient, ARefusedHandshakeIsAnErrorWithTheAnswerKept) {
    EchoServer server;
    WsClient ws;
    EXPECT_TRUE(ws.connect(server.port(), "/refuse"));
    EXPECT_EQ(ws.handshakeResponse().status, 403);
    EXPECT_EQ(ws.handshakeResponse().body, "refused");
    EXPECT_FALSE(ws.isOpen());
    EXPECT_EQ(ws.read(QUIET).kind, WsRead::Kind::Error);

    // The same client connects again afterwards.
    ASSERT_FALSE(ws.connect(server.port()));
    EXPECT_EQ(ws.handshakeResponse().status, 101);
}

TEST(WsClient, ConnectFailsInTimeWhenNothingAnswers) {
    WsClient refused;
    const RefusingPort nobody;
    EXPECT_TRUE(refused.connect(nobody.port()));

    asio::io_context ioc;
    tcp::acceptor silent(ioc, {asio::ip::address_v4::loopback(), 0});  // never accepts
    WsClient ws;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws.connect(silent.local_endpoint().port(), "/", {}, QUIET));
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
}

}  // namespace
}  // namespace testsupport
