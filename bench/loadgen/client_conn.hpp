// One client of the load: its connection, its codec and what it measured, and the tasks it can
// run. A client is touched only on the thread of the context its connection was made on; the
// coordinator reads it only after the client's tasks have ended (Fleet::closeAll) or have arrived
// at a Countdown.
//
// Every task checks what it receives against what the other end was told to send: a chat that
// is not the next one expected is a loss, a duplicate or a reordering, and ends the task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/loadgen/client_codec.hpp"
#include "bench/loadgen/client_transport.hpp"
#include "bench/loadgen/sync.hpp"
#include "bench/loadgen/tls_client.hpp"

namespace loadgen {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bridge: WebSocket over plain TCP (ws://). BridgeTls: the same over TLS (wss://). Direct: game
// frames to the fake game server, no bridge. Relay: game frames through the byte relay of
// bench/relay, the floor of any process in the middle. NodeBridge: WebSocket, through the Node
// program of bench/node-bridge that does the bridge's work for the lobby's kinds.
enum class Route { Bridge, BridgeTls, Direct, Relay, NodeBridge };

// Whether the clients of `r` write game frames themselves rather than WebSocket messages.
inline bool speaksGameFrames(Route r) { return r == Route::Direct || r == Route::Relay; }

struct ClientConn {
    // With `tls`, the client speaks TLS under its WebSocket.
    ClientConn(net::io_context& ioc, std::uint32_t clientId, Route r, TlsClient* tls = nullptr)
        : transport(tls != nullptr ? ClientTransport(proxy::Socket(ioc), tls->context())
                                   : ClientTransport(proxy::Socket(ioc))),
          id(clientId),
          route(r),
          tlsClient(tls) {}

    ClientTransport transport;
    const std::uint32_t id;
    const Route route;
    TlsClient* const tlsClient;
    bool exactEnvelopes = false;  // set before opening: see WsCodec
    // Set before opening: the client offers the resume subprotocol. The bridge then dials the
    // game server only once the client's first message has come (see openClient).
    bool offersResume = false;
    std::unique_ptr<ClientCodec> codec;
    Bytes input;  // stream bytes read with the upgrade answer, not yet decoded
    std::vector<std::uint8_t> readBuffer;
    Bytes writeBuffer;
    std::vector<Chat> chats;  // decoded, of which the first chatsTaken are checked
    std::size_t chatsTaken = 0;
    bool closed = false;
    bool busy = false;  // a task runs: what is unread is still on its way to it
    Clock::time_point doneAt{};
    std::vector<std::int64_t> roundTripNs;
    std::string error;  // the first failure
};

// Connects, makes the TLS handshake when the client has TLS, and through the bridge upgrades to
// a WebSocket.
net::awaitable<Error> openClient(ClientConn& c, tcp::endpoint target);

// c2s: `count` join-game messages, gameid 0 .. count-1, as fast as TCP takes them: `perWrite`
// in each write, or with 0 as many as fill a large buffer.
net::awaitable<Error> sendJoins(ClientConn& c, std::uint64_t count, std::uint64_t perWrite = 0);

// s2c: one join-game message as the start signal, then chats 0 .. count-1; sets doneAt.
net::awaitable<Error> receiveChats(ClientConn& c, std::uint64_t count);

// rtt: `count` times one join-game message and its one chat answer, timed into roundTripNs.
net::awaitable<Error> roundTrips(ClientConn& c, std::uint64_t count);

// Takes the chats numbered first .. first+count-1, in order, reading as needed; any other chat
// is an error.
net::awaitable<Error> takeChats(ClientConn& c, std::uint64_t first, std::uint64_t count);

// Writes c.writeBuffer whole.
net::awaitable<Error> writeAll(ClientConn& c);

// Nothing reaches a client unasked, so bytes still unread once its task has ended are more
// than was sent: they become the client's error, unless it has one already.
void checkNothingLeft(ClientConn& c);

// Closes the connection, with no TLS closing alert; later and pending operations fail at once.
void closeClient(ClientConn& c);

}  // namespace loadgen
