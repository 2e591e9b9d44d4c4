// One session of the bridge run inside the test, on an event loop of the test's own thread: a
// fault in the session then shows in the test's stack trace rather than in a child process's log.
// Both of the session's connections are real loopback TCP connections: the client's end is a
// WebSocket client of the test, the game server's end a plain socket the test holds. The loop runs
// only while a helper waits for something, and every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/admission/session_limits.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/process/registry.hpp"
#include "proxy/process/server_read_deadline.hpp"
#include "proxy/process/ticker.hpp"
#include "proxy/session/session_types.hpp"

namespace sessiontest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using transform::Bytes;
using transform::ByteView;

// Bounds every wait for what must happen; generous, as a sanitizer build runs slowly.
inline constexpr std::chrono::seconds WAIT{10};

// Runs `loop` until `done()` holds or `bound` has passed; whether it holds.
bool runUntil(net::io_context& loop, const std::function<bool()>& done,
              std::chrono::steady_clock::duration bound = WAIT);

// The client's end of a WebSocket, as a client library holds it.
using ClientWs = websocket::stream<tcp::socket>;

// Both ends of one WebSocket over loopback TCP, its handshake done: the bridge's, set up as the
// bridge sets up a client's connection before its session starts, and the client's.
struct WebSocketPair {
    proxy::Ws bridge;
    ClientWs client;
};
std::optional<WebSocketPair> openWebSocket(net::io_context& loop);

// The tickers of a loop, made as the bridge's loops make theirs, and bound to the calling thread
// for as long as they live. Pings and the stall watch are off: the tests here are about traffic.
class TestTickers {
public:
    explicit TestTickers(net::io_context& loop);
    ~TestTickers();
    TestTickers(const TestTickers&) = delete;
    TestTickers& operator=(const TestTickers&) = delete;

private:
    proxy::ServerReadDeadlines readDeadlines_;
    proxy::Ticker heldBack_;
};

class InProcessSession {
public:
    InProcessSession();
    // A session still running is shut down, as the process's stop would, and given the bound
    // to end.
    ~InProcessSession();
    InProcessSession(const InProcessSession&) = delete;
    InProcessSession& operator=(const InProcessSession&) = delete;

    // Makes both connections and starts the session over them.
    ::testing::AssertionResult start();

    // The client's end.
    // Sends each as one binary message, back to back without running the loop, so that the
    // bridge finds them all waiting at its first read. Keep them within a socket buffer: the
    // bridge reads nothing until the loop runs.
    ::testing::AssertionResult clientSends(const std::vector<Bytes>& messages);
    // The next message the client receives; nullopt once the WebSocket is closed (closeCode())
    // or failed, or when none came within the bound.
    std::optional<Bytes> clientReceives();
    // The code of the close frame the client received; 0 for none.
    std::uint16_t closeCode() const { return closeCode_; }
    // Sends a close frame with `code` and waits for the bridge's answer.
    ::testing::AssertionResult clientCloses(std::uint16_t code);

    // The game server's end.
    // Writes `bytes` in one write; within a socket buffer, as above.
    ::testing::AssertionResult gameSends(ByteView bytes);
    // Exactly `n` bytes the game server's end receives; fails on an end or error before them.
    std::optional<Bytes> gameReceives(std::size_t n);
    // Whether the bridge's FIN reaches the game server's end, with no byte before it.
    ::testing::AssertionResult gameSeesFin();
    // The game server closes its end.
    void gameCloses();

    // Whether the session has freed itself: it left the registry, gave back its client
    // address's slot, and its thread counted its end.
    ::testing::AssertionResult sessionFreed();
    // Runs the loop until the session has freed itself, or the bound has passed.
    ::testing::AssertionResult waitUntilFreed();

    net::io_context& loop() { return loop_; }

private:
    // Outlive the loop: a session that a failed test leaves freed only when the loop goes
    // still gives its registration and its slot back.
    proxy::ConnectionRegistry registry_;
    proxy::AddressLimits limits_{1};
    const net::ip::address clientAddress_ = net::ip::address_v4::loopback();
    proxy::ThreadCounters& counters_ = proxy::ThreadCounters::current();
    std::uint64_t endedBefore_ = counters_.sessionsEnded.value();

    net::io_context loop_{1};
    TestTickers tickers_{loop_};
    std::optional<ClientWs> client_;
    tcp::socket game_{loop_};
    std::uint16_t closeCode_ = 0;
    bool started_ = false;
};

}  // namespace sessiontest
