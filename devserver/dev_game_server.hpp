// A small stand-in for the card game's server, for running the bridge on a desk and as the fake
// game server of the integration tests.
//
// It accepts any number of TCP connections and reads each as a stream of game packet frames, cut
// and joined anyhow. Every frame is recorded per connection. A player-info frame (kind 16) sets
// the connection's player name; a join-game frame (kind 18) is answered, in one write, by a
// room-rules frame (kind 18, DEV_ROOM_RULES) and a chat frame from player 0 that greets that name
// ("Welcome, NAME!", or "stranger" before any player info). Nothing else is answered. When a
// peer ends its stream, the server ends its own toward it. With a numbered-chat interval, a
// joined connection also gets a chat line "line 1", "line 2", ... from player 1 at that interval
// until its peer closes, so that a test can see that none is lost or repeated on the way.
//
// The server runs its sockets on a thread of its own; every member function may be called from
// any thread. Connections are numbered 0, 1, ... in the order they were accepted and keep their
// number and their record after they have closed. A function given a number that has not been
// accepted (yet) does nothing and returns false or an empty result; the wait functions wait for
// that connection to arrive as well.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Nimbrel/transform/transform.hpp"

namespace devserver {

inline constexpr std::uint16_t DEFAULT_PORT = 3344;

// The rules of every room of this server.
inline constexpr transform::HostInfo DEV_ROOM_RULES{
    .Lflist = 1,
    .Rule = 0,
    .Mode = 0,
    .DuelRule = 5,
    .NoCheckDeck = false,
    .NoShuffleDeck = false,
    .StartLp = 8000,
    .StartHand = 5,
    .DrawCount = 1,
    .TimeLimit = 180,
};

// A join-game answer as the game server lays it out: kind 18, the 17 packed little-endian bytes
// of `rules`.
transform::Bytes roomRulesFrame(const transform::HostInfo& rules);

// A chat line, kind 25: `player` (u16 LE), the text's UTF-16 units and one 0 unit behind them,
// which the receiving side drops. The UTF-8 form turns each byte at which no valid sequence
// begins into U+FFFD.
transform::Bytes chatFrame(std::uint16_t player, std::u16string_view text);
transform::Bytes chatFrame(std::uint16_t player, std::string_view utf8);

// The name in a player-info payload: its fixed-width UTF-16 field up to the first 0 unit (all 20
// units when there is none), as UTF-8. A shorter payload is read as far as it has whole units.
std::string playerName(transform::ByteView payload);

// "Welcome, NAME!", or "Welcome, stranger!" for an empty name.
std::string greeting(std::string_view name);

struct ListenAddress {
    std::string host;  // an IP address literal, IPv6 without its brackets
    std::uint16_t port = 0;
};

// "HOST:PORT", IPv6 as "[HOST]:PORT"; PORT is decimal, 0 to 65535 (0: any free port).
std::pair<ListenAddress, transform::Error> parseListenAddress(std::string_view text);

struct DevGameServerOptions {
    bool answerJoinGame = true;
    // false: connections are accepted but not read until resumeReading, so a peer's writes
    // back up (for back-pressure tests). A peer's close is still noticed.
    bool readIncoming = true;
    bool log = true;  // one line per connection event and per frame on standard error
    // Also the bytes of each whole frame received, as hex, so that a test driving the bridge
    // from outside the process can see exactly what reached the game server.
    bool logFrameBytes = false;
    // Each connection begins with a PROXY protocol header (version 1 or 2), which is kept apart
    // (proxyHeader) and not read as frames.
    bool proxyHeader = false;
    // Above zero: after answering a join game, a chat line (numberedChatLine) every interval.
    std::chrono::milliseconds numberedChatInterval{0};
};

// The text of numbered chat line `n`: "line N".
std::string numberedChatLine(std::uint64_t n);

class DevGameServer {
public:
    using Options = DevGameServerOptions;

    // Listens on host:port (port 0: a free port) and starts serving. Throws
    // boost::system::system_error when it cannot listen, the one failure a constructor cannot
    // return as a value.
    explicit DevGameServer(Options options = {}, std::string host = "127.0.0.1",
                           std::uint16_t port = 0);
    ~DevGameServer();  // stop()

    DevGameServer(const DevGameServer&) = delete;
    DevGameServer& operator=(const DevGameServer&) = delete;

    std::uint16_t port() const { return port_; }

    std::size_t connectionCount() const;  // accepted so far
    bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;

    // Whole frames ([PacketLen][Proto][Exdata]) received on `connection`, in order.
    std::vector<transform::Bytes> frames(std::size_t connection) const;
    bool waitForFrames(std::size_t connection, std::size_t n,
                       std::chrono::milliseconds timeout) const;

    // With Options::proxyHeader, the bytes of the header that began `connection`, as far as they
    // have come (complete once a frame behind it has).
    transform::Bytes proxyHeader(std::size_t connection) const;

    // Queues raw bytes, as given, behind everything already queued on `connection` (the join-game
    // answers included). Bytes given after closeConnection are dropped.
    bool send(std::size_t connection, transform::ByteView bytes);

    // Ends the stream toward the peer once everything queued has gone out: the peer reads end of
    // stream. Reading goes on, so later frames and the peer's own close are still seen; the
    // socket itself is closed when the server stops.
    bool closeConnection(std::size_t connection);

    // Starts reading a connection accepted with readIncoming = false.
    bool resumeReading(std::size_t connection);

    // True once the peer has closed its side of `connection` (end of stream or a reset).
    bool waitForPeerClosed(std::size_t connection, std::chrono::milliseconds timeout) const;

    // Closes the listener and every connection and joins the server's thread. Idempotent.
    void stop();

private:
    struct Connection;

    void acceptNext();
    void startReading(const std::shared_ptr<Connection>& c);
    void watchPeerClose(const std::shared_ptr<Connection>& c);
    void onFrame(const std::shared_ptr<Connection>& c, transform::ByteView frame);
    transform::ByteView takeProxyHeader(const std::shared_ptr<Connection>& c,
                                        transform::ByteView bytes);
    void sendNumberedChatLater(const std::shared_ptr<Connection>& c);
    void queueWrite(const std::shared_ptr<Connection>& c, transform::Bytes bytes);
    void writeNext(const std::shared_ptr<Connection>& c);
    void markPeerClosed(const std::shared_ptr<Connection>& c, const std::string& why);
    void closeEverything();
    std::shared_ptr<Connection> find(std::size_t connection) const;
    template <class Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate pred) const;
    void log(const std::string& line) const;

    Options options_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    std::uint16_t port_ = 0;
    bool stopping_ = false;  // touched on the server's thread, or once it has ended

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mutex_

    std::mutex stopMutex_;  // serialises stop() callers
    std::thread thread_;
};

}  // namespace devserver
