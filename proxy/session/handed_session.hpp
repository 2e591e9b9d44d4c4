// A held session on its way to the loop of the connection that resumes it. A session is bound to
// its loop (its sockets, timers and tickers are that loop's), while a resume may arrive on any
// loop; so the session's loop gives up what the session is made of (the game server's socket, as
// a bare descriptor, and what each direction holds) and the resuming connection's loop builds the
// session again around it. Nothing in it belongs to a loop.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/reassembler.hpp"
#include "proxy/log.hpp"
#include "proxy/resume/replay_buffer.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/session/token_bucket.hpp"

namespace proxy {

struct HandedSession {
    LogContext log;  // the session's first connection's: its lines go on under one id
    std::chrono::steady_clock::time_point accepted;
    SessionTraffic traffic;
    unsigned resumes = 0;  // this one included
    // The game server's connection.
    int serverSocket = -1;
    tcp serverProtocol = tcp::v4();
    // Toward the game server: what is not yet written, and a packet waiting for room.
    std::vector<transform::Bytes> toServer;
    std::optional<transform::Bytes> waitingPacket;
    std::optional<TokenBucket> allowance;
    // Toward the client: a frame begun, what is not yet sent, and what was sent unacknowledged.
    transform::FrameReassembler frames;
    std::vector<transform::Bytes> toClient;
    ReplayBuffer replay{DIRECTION_BUDGET};

    HandedSession() = default;
    HandedSession(const HandedSession&) = delete;
    HandedSession& operator=(const HandedSession&) = delete;
    ~HandedSession();  // a session never built again closes its game server's socket
};

// What a claim on a seat comes to: a refusal's close code, or the session.
struct ClaimResult {
    std::uint16_t refusal = 0;
    std::unique_ptr<HandedSession> session;
};

// The claimant's completion, run on the claimant's loop whichever loop answers.
struct ClaimReply {
    net::any_io_executor loop;  // the claimant's
    net::any_completion_handler<void(ClaimResult)> handler;
};

// Answers `reply` on its own loop.
void answerClaim(ClaimReply reply, ClaimResult result);

}  // namespace proxy
