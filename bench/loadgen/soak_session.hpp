// One session of the soak, from the client's side: it opens a WebSocket through the bridge, runs
// a random number of exchanges of a random kind each, with a short random pause between them,
// and ends with the closing handshake. Its fake game server plays the Soak role.
//
//   burst       1 .. SOAK_MAX_BURST join-game messages in one write, none answered
//   chats       one join-game message answered by 2 .. SOAK_MAX_CHATS chats
//   round trip  one join-game message answered by one chat, timed
//
// Every chat is checked against the number the client expects next, so a loss, a duplicate or a
// reordering ends the session with an error.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/loadgen/client_conn.hpp"

namespace loadgen {

inline constexpr std::uint32_t SOAK_MAX_EXCHANGES = 60;
inline constexpr std::uint32_t SOAK_MAX_BURST = 16;
inline constexpr std::uint32_t SOAK_MAX_CHATS = 32;
// A pause of up to this between two exchanges. Sessions then last a few hundred milliseconds,
// so a steady population of a few hundred opens and closes some hundreds of sessions a second:
// the loopback's TIME_WAIT entries stay well within the kernel's table.
inline constexpr std::chrono::milliseconds SOAK_MAX_PAUSE{20};
// Round-trip samples kept by one slot of the population, a uniform sample of all it timed.
inline constexpr std::size_t SOAK_RTT_SAMPLES = 8192;

// What one slot of the population counted over all of its sessions.
struct SoakTally {
    std::uint64_t opened = 0;  // upgraded to a WebSocket
    std::uint64_t closed = 0;  // closed by the closing handshake
    std::uint64_t joinsSent = 0;
    std::uint64_t chatsReceived = 0;  // received and checked
    std::uint64_t roundTrips = 0;
    std::vector<std::int64_t> roundTripNs;  // at most SOAK_RTT_SAMPLES of them
};

// When a session is to stop starting exchanges.
struct SoakLimits {
    Clock::time_point endAt;
    const std::atomic<bool>* stopping;  // set at the run's first error

    bool over() const { return stopping->load(std::memory_order_relaxed) || Clock::now() >= endAt; }
};

// Runs one session on `c`, a fresh client on the bridge route, to its close. Returns the first
// failure; the client is closed either way.
net::awaitable<Error> runSoakSession(ClientConn& c, tcp::endpoint bridge, const SoakLimits& limits,
                                     std::minstd_rand& rng, SoakTally& tally);

}  // namespace loadgen
