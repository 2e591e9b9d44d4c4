// The game server's stand-in. It listens on a free loopback port, hands each accepted connection
// to the pool's next thread, reads it as a stream of game frames (FrameReassembler) and treats it
// according to the plan's role:
//   Sink    checks that the connection carries one client's join-game frames with gameid 0, 1,
//           ... M-1, in order and nothing more, and counts it complete at the M-th
//   Stream  on the first join-game frame, sends M chat frames numbered 0 .. M-1 as fast as TCP
//           takes them
//   Echo    answers each join-game frame with the chat frame of its gameid
//   Soak    checks that the connection's join-game frames are numbered 0, 1, ... in order (see
//           soak_protocol.hpp) and answers each with as many chat frames as it asks for,
//           numbered 0, 1, ... across the connection
//   Lobby   checks that the connection's join-game frames are one client's, numbered 0, 1, ...
//           in order, each exactly the frame the bridge's translator makes of that client's
//           envelope, and answers each with the chat frame of its gameid in a write of its own,
//           at once, as a game server answers players one by one
// Otherwise its writes never carry one frame each: a write takes every frame made since the last
// one (Echo), or as many as fit a large buffer (Stream; with perWrite, that many).
//
// Every member function may be called from the coordinating thread while the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/loadgen/game_frames.hpp"
#include "bench/loadgen/io_pool.hpp"
#include "bench/loadgen/sync.hpp"

namespace loadgen {

enum class ServerRole { Sink, Stream, Echo, Soak, Lobby };

struct ServerPlan {
    ServerRole role = ServerRole::Echo;
    std::uint64_t messages = 0;  // M of Sink and Stream
    std::uint64_t perWrite = 0;  // Stream: frames in each write; 0: as many as fit a large buffer
};

class FakeServer {
public:
    static std::pair<std::unique_ptr<FakeServer>, Error> start(IoPool& pool, ServerPlan plan);
    ~FakeServer();  // stop()

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const;
    std::size_t accepted() const;
    // Connections whose peer has closed them (or that stop() cut short) and whose reading ended.
    std::size_t ended() const;
    std::uint64_t framesTaken() const;
    // Chat frames queued as answers (Echo, Soak and Lobby).
    std::uint64_t chatsSent() const;

    // Sink: true once `n` connections are complete; false at the deadline or at the first
    // problem.
    bool waitComplete(std::size_t n, Clock::time_point deadline);
    Clock::time_point lastCompleteAt() const;

    // What went wrong so far. For Sink, given that clients 0 .. clients-1 each sent M frames,
    // every client not seen complete exactly once is named too. Call after stop() for a final
    // verdict.
    std::vector<std::string> problems(std::size_t clients) const;

    // Closes the listener and every connection and waits, bounded, until their tasks have ended.
    // Idempotent; called from the coordinating thread only.
    void stop();

    struct State;

private:
    explicit FakeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace loadgen
