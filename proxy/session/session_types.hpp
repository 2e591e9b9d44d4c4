// What every part of a session shares: its fixed sizes and limits, the types of its connections,
// the causes of its end (end_cause.hpp), and Keep, which holds a session alive while an operation
// is pending.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "proxy/end_cause.hpp"
#include "proxy/net_names.hpp"
#include "proxy/stream/client_stream.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

inline constexpr std::size_t CHANNEL_SIZE = 4096;  // items in each of a session's queues
// Bytes each direction of a session may hold: what its queue holds plus what its writer has taken
// from it and not yet handed to the socket. The largest envelope toward a client (a chat
// of 32,766 units, all of three UTF-8 bytes) is about 98 KB, so ten of those fit; a client
// message becomes a packet of at most 51 bytes, so toward the game server the item count binds
// first. A peer that takes nothing costs the bridge at most this per direction, plus the one
// frame or message in hand; a thousand of them, 2 GiB at the very worst.
inline constexpr std::size_t DIRECTION_BUDGET = 1 << 20;
// Bytes of one read from the game server. The buffer read into is the thread's, shared by its
// sessions: a session waits for its socket to be readable without holding one.
inline constexpr std::size_t BUFFER_SIZE = 4096;
inline constexpr std::chrono::seconds TIME_OUT{5};  // longest wait of one server read

// From a session's stop to its end: what is queued toward a side that still stands is delivered
// within it, and each side is closed cleanly if it can be; then both sockets close regardless.
inline constexpr std::chrono::milliseconds TEARDOWN_GRACE{1000};

using Ws = websocket::stream<ClientStream<ClientTransport>, false>;


// The most a client's close frame may carry: codes above it mean nothing (the WebSocket layer
// itself refuses those below it that are reserved or not for the wire, with 1002, but echoes
// these), so the bridge answers them as a protocol error.
inline constexpr std::uint16_t MAX_CLOSE_CODE = 4999;

class Session;

// What a session has moved, counted where the thread's counters count it.
struct SessionTraffic {
    std::uint64_t messagesToServer = 0;
    std::uint64_t bytesToServer = 0;
    std::uint64_t messagesToClient = 0;
    std::uint64_t bytesToClient = 0;
};

// Holds its session alive: a session frees itself when the last Keep goes. Every completion
// handler of a session's operations carries one, so nothing a pending operation touches is gone
// before it completes. Move-only; the session runs on one thread, so the count is a plain one.
class Keep {
public:
    explicit Keep(Session& s);
    Keep(Keep&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Keep& operator=(Keep&&) = delete;
    Keep(const Keep&) = delete;
    ~Keep();

    Session* operator->() const { return s_; }
    Session& operator*() const { return *s_; }

private:
    Session* s_;
};

}  // namespace proxy
