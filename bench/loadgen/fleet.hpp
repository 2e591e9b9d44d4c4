// N clients spread round-robin over the pool's threads: opened with a bounded number of connects
// in flight (so the listen backlog is never the limit), given one task each, then closed. Driven
// from the coordinating thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/loadgen/client_conn.hpp"
#include "bench/loadgen/io_pool.hpp"

namespace loadgen {

enum class TaskKind { SendJoins, ReceiveChats, RoundTrips };

// Client k of those up runs `kind` with base + (k < extra ? 1 : 0) messages; SendJoins writes
// perWrite of them at a time (0: as many as fill a large buffer).
struct Task {
    TaskKind kind = TaskKind::RoundTrips;
    std::uint64_t base = 0;
    std::uint64_t extra = 0;
    std::uint64_t perWrite = 0;
};

class Fleet {
public:
    // `tls`: the client side of the bridge's wss://, for the BridgeTls route.
    Fleet(IoPool& pool, Route route, tcp::endpoint target, TlsClient* tls = nullptr);
    ~Fleet();  // closeAll()

    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Before open(): every WebSocket client holds the envelopes it receives to the translator's
    // exact bytes (see WsCodec).
    void checkEnvelopesExactly() { exactEnvelopes_ = true; }
    // Before open(): every client offers the resume subprotocol (see ClientConn::offersResume).
    void offerResume() { offersResume_ = true; }

    // Opens n clients, at most inFlight at a time. True when every attempt has ended, opened or
    // failed, by the deadline.
    bool open(std::size_t n, std::size_t inFlight, Clock::time_point deadline);
    std::size_t up() const;

    // True once every open attempt has ended; only then may tasks run.
    bool openEnded() const { return openEnded_; }

    // Runs `task` on every client that is up; true when all have ended by the deadline. False at
    // once, running nothing, before the opening has ended.
    bool run(Task task, Clock::time_point deadline);

    // Closes every client and waits, bounded, for their tasks to end. Idempotent.
    void closeAll();

    // The clients, fixed once open() has begun; what they hold is to be read after closeAll(),
    // or on their own threads. After closeAll(), their first failures (capped, with a count of
    // the rest).
    const std::vector<std::shared_ptr<ClientConn>>& clients() const;
    std::vector<std::string> problems() const;
    bool settled() const { return settled_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    bool exactEnvelopes_ = false;
    bool offersResume_ = false;
    bool opened_ = false;
    bool openEnded_ = false;
    bool closed_ = false;
    bool settled_ = false;
};

}  // namespace loadgen
