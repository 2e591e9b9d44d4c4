// What the bridge counts, for the admin listener's /metrics. Each thread counts into counters of
// its own, which only it writes (a relaxed load and store, no lock and no locked instruction on
// the message path); a scrape sums every thread's counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "proxy/end_cause.hpp"

namespace proxy {

// The refusal statuses counted, in this order.
inline constexpr std::array<unsigned, 7> REFUSAL_STATUSES{400, 403, 405, 429, 431, 503, 505};
inline constexpr std::array<const char*, 2> CONNECTION_REFUSAL_REASONS{"handshakes_per_address",
                                                                      "no_room"};
// How a resume ended, in this order: the session taken back; its token unknown, used or its
// window over (4404); what the client missed no longer held (4410); no well-formed resume (4400).
enum class ResumeOutcome { Resumed, Unknown, Gone, Malformed };
inline constexpr std::array<const char*, 4> RESUME_OUTCOMES{"resumed", "unknown", "gone",
                                                           "malformed"};


class Counter {
public:
    void add(std::uint64_t n) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A cache line of its own: the threads never write where another reads often.
struct alignas(64) ThreadCounters {
    Counter sessionsStarted;  // the game server was dialled
    Counter sessionsEnded;
    Counter dialFailures;
    Counter tlsHandshakeFailures;  // handshakes that failed, not those of clients that left
    std::array<Counter, REFUSAL_STATUSES.size()> refused;
    Counter messagesToServer, messagesToClient;
    Counter bytesToServer, bytesToClient;
    std::array<Counter, END_CAUSES> ends;
    // Connections closed at once at their accept, by reason: CONNECTION_REFUSAL_REASONS.
    std::array<Counter, 2> connectionsRefused;
    Counter handshakesEvicted;  // handshakes closed to make room for a new connection
    Counter holdsBegun, holdsEnded;  // sessions held for a resume; their holds over
    Counter sessionsMoved;           // sessions that moved from this thread's loop to another
    std::array<Counter, RESUME_OUTCOMES.size()> resumes;

    void resumed(ResumeOutcome outcome) { resumes[static_cast<std::size_t>(outcome)].add(1); }

    void refusedWith(unsigned status);

    // The calling thread's counters, made on first use.
    static ThreadCounters& current();
};

// Process facts outside the counters.
struct ProcessFacts {
    std::string version;
    double startTimeSeconds = 0;  // since the epoch
    std::function<unsigned long()> handshakesInProgress;  // unset: not told
};

class GameServerReachability;

// The Prometheus text exposition (format 0.0.4) of every thread's counters and of the process;
// with `reachability`, also whether the game server is reached.
std::string metricsText(const ProcessFacts& facts,
                        const GameServerReachability* reachability = nullptr);

}  // namespace proxy
