#include "bench/loadgen/fake_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "bench/loadgen/soak_protocol.hpp"

namespace loadgen {
namespace {

using tcp = net::ip::tcp;
// Errors come back as values beside the result, so a closed socket ends a loop instead of throwing
// out of a coroutine.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr std::size_t READ_SIZE = 64 * 1024;
// A batch stops growing once it reaches this size, so it can end up longer by part of its last
// frame.
constexpr std::size_t STREAM_BATCH = 64 * 1024;
constexpr std::size_t PROBLEMS_KEPT = 20;
constexpr std::chrono::milliseconds ACCEPT_PAUSE{20};
constexpr std::chrono::seconds STOP_LIMIT{5};

// Owned jointly by its coroutines and, while it is read, by State::conns; the last of them to let
// go frees the socket.
struct ServerConn {
    explicit ServerConn(net::io_context& ioc) : socket(ioc) {}

    tcp::socket socket;
    // Empty until checkSender has read a first frame; Stream and Echo do not call it, so there it
    // stays empty.
    std::optional<std::uint32_t> clientId;
    std::array<std::uint8_t, 2 * transform::UTF16_BUFFER_MAX_LEN> passwd{};
    // Frames accepted so far, which is also the number the next one must carry.
    std::uint64_t taken = 0;
    std::uint64_t chatsSent = 0;  // Soak: the number of the next answer
    bool broken = false;          // a problem was recorded: later frames are not judged
    bool streaming = false;
    // True from the moment a writer is spawned until it ends, since two composed writes on one
    // socket could mix their bytes.
    bool writing = false;
    Bytes pending;  // Echo answers made while a write is in flight
    // Must not change until its write completes, because the write reads it in place.
    Bytes inFlight;
    Bytes joinFrame;  // Lobby: the frame the translator makes of this client's envelope
    Bytes answer;     // Lobby: the one chat frame being written
};

using ConnPtr = std::shared_ptr<ServerConn>;

}  // namespace

struct FakeServer::State {
    State(IoPool& p, ServerPlan pl, net::io_context& acceptIoc)
        : pool(p), plan(pl), acceptor(acceptIoc), pause(acceptIoc) {}

    void problem(std::string text) {
        // Every problem is counted but only the first PROBLEMS_KEPT texts are stored, which bounds
        // the memory a bad run takes. The notification lets waitComplete give up early.
        const std::lock_guard<std::mutex> lock(mutex);
        ++problemCount;
        if (problemTexts.size() < PROBLEMS_KEPT) problemTexts.push_back(std::move(text));
        changed.notify_all();
    }

    void complete(std::uint32_t clientId) {
        const std::lock_guard<std::mutex> lock(mutex);
        // An id may be added twice; the repeat is kept because problems() reports it.
        completedIds.push_back(clientId);
        lastComplete = Clock::now();
        changed.notify_all();
    }

    IoPool& pool;
    const ServerPlan plan;
    tcp::acceptor acceptor;
    net::steady_timer pause;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failedBeforeStop{false};
    std::atomic<std::size_t> acceptedCount{0};
    std::atomic<std::size_t> endedCount{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> chats{0};
    TaskCount tasks;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::unordered_set<ConnPtr> conns;  // those still being read, for stop() to close
    std::vector<std::uint32_t> completedIds;
    Clock::time_point lastComplete{};
    std::vector<std::string> problemTexts;
    std::size_t problemCount = 0;
};

namespace {

using State = FakeServer::State;
using StatePtr = std::shared_ptr<State>;

std::string connName(const ServerConn& c) {
    return c.clientId ? "client c" + std::to_string(*c.clientId) : "an unnamed connection";
}

net::awaitable<void> flushEchoes(StatePtr st, ConnPtr c) {
    TaskCount::Ticket ticket(st->tasks);
    while (!c->pending.empty()) {  // bounded: ends when the reader stops making answers
        // The swap frees `pending` for the reader, which goes on appending answers while this
        // write is suspended. They leave together in the next round.
        std::swap(c->pending, c->inFlight);
        c->pending.clear();
        auto [ec, n] = co_await net::async_write(c->socket, net::buffer(c->inFlight), use_tuple);
        if (ec) {
            if (!st->stopping) st->problem(connName(*c) + ": writing answers: " + ec.message());
            break;
        }
    }
    // Nothing suspends between finding `pending` empty and this line, so the reader cannot slip in
    // an answer that no writer would pick up.
    c->writing = false;
}

net::awaitable<void> streamChats(StatePtr st, ConnPtr c) {
    TaskCount::Ticket ticket(st->tasks);
    Bytes batch;
    batch.reserve(STREAM_BATCH + 64);
    std::uint64_t seq = 0;
    while (seq < st->plan.messages && !st->stopping) {
        batch.clear();
        const std::uint64_t perWrite = st->plan.perWrite;
        // With messages 10 and perWrite 4, the writes carry chats 0-3, 4-7 and 8-9. The byte limit
        // of the inner loop holds in either case.
        const std::uint64_t last =
            perWrite > 0 ? std::min(st->plan.messages, seq + perWrite) : st->plan.messages;
        while (seq < last && batch.size() < STREAM_BATCH) {
            appendChatFrame(batch, static_cast<std::uint32_t>(seq++));
        }
        auto [ec, n] = co_await net::async_write(c->socket, net::buffer(batch), use_tuple);
        if (ec) {
            if (!st->stopping) {
                st->problem("streaming chats: write failed after " + std::to_string(seq) +
                            " frames: " + ec.message());
            }
            break;
        }
    }
}

// The same client, named in passwd, sends every frame of a connection.
Error checkSender(ServerConn& c, const JoinFields& f) {
    // The first frame fixes the identity; later ones are compared with its whole passwd field, so
    // a change that leaves the client number intact is still noticed.
    if (!c.clientId) {
        c.clientId = passwdClientId(f.passwd);
        if (!c.clientId) return {"a join-game frame names no client in its passwd"};
        std::copy(f.passwd.begin(), f.passwd.end(), c.passwd.begin());
    } else if (!std::equal(f.passwd.begin(), f.passwd.end(), c.passwd.begin())) {
        return {connName(c) + ": the passwd field changed at frame " + std::to_string(c.taken)};
    }
    if (f.version != JOIN_VERSION) {
        return {connName(c) + ": version " + std::to_string(f.version) + " at frame " +
                std::to_string(c.taken)};
    }
    return {};
}

Error takeSinkFrame(State& st, ServerConn& c, const JoinFields& f) {
    // One lost frame would make every later number wrong, so only the first mismatch of a
    // connection is reported.
    if (c.broken) return {};
    if (Error e = checkSender(c, f)) return e;
    if (c.taken >= st.plan.messages) {
        return {connName(c) + ": more than " + std::to_string(st.plan.messages) +
                " frames (duplicated)"};
    }
    if (f.gameid != c.taken) {
        // With 3 frames taken, gameid 2 is a repeat or came late, while gameid 5 means that 3 and
        // 4 are missing or still behind.
        const char* what = f.gameid < c.taken ? "duplicated or reordered" : "lost or reordered";
        return {connName(c) + ": expected gameid " + std::to_string(c.taken) + ", got " +
                std::to_string(f.gameid) + " (" + what + ")"};
    }
    // Equality holds for one frame per connection, so a connection is completed once at most.
    if (++c.taken == st.plan.messages) st.complete(*c.clientId);
    return {};
}

Error takeSoakFrame(State& st, ServerConn& c, const JoinFields& f) {
    if (c.broken) return {};
    if (Error e = checkSender(c, f)) return e;
    // A gameid has room for only part of the count, so the count is masked before comparing and a
    // long run keeps matching after the number wraps.
    if (soakSeq(f.gameid) != (c.taken & SOAK_MAX_SEQ)) {
        return {connName(c) + ": expected message " + std::to_string(c.taken) + ", got " +
                std::to_string(soakSeq(f.gameid)) + " (lost, duplicated or reordered)"};
    }
    ++c.taken;
    const std::uint32_t answers = soakAnswers(f.gameid);
    for (std::uint32_t i = 0; i < answers; ++i) {
        // Only queued here: serve() starts the writer once the whole read is decoded, so the
        // answers to several frames can share a write.
        appendChatFrame(c.pending, static_cast<std::uint32_t>(c.chatsSent++));
    }
    st.chats.fetch_add(answers, std::memory_order_relaxed);
    return {};
}

// Every byte but the gameid, which checkLobbyFrame has checked already.
bool sameJoinFrame(ByteView frame, ByteView expected) {
    constexpr std::size_t GAMEID_AT = 7;
    constexpr std::size_t GAMEID_END = 11;
    // The sizes are compared first because the ranges after that assume two frames of equal
    // length.
    return frame.size() == expected.size() &&
           std::equal(frame.begin(), frame.begin() + GAMEID_AT, expected.begin()) &&
           std::equal(frame.begin() + GAMEID_END, frame.end(), expected.begin() + GAMEID_END);
}

Error checkLobbyFrame(ServerConn& c, ByteView frame, const JoinFields& f) {
    if (Error e = checkSender(c, f)) return e;
    if (f.gameid != c.taken) {
        const char* what = f.gameid < c.taken ? "duplicated or reordered" : "lost or reordered";
        return {connName(c) + ": expected gameid " + std::to_string(c.taken) + ", got " +
                std::to_string(f.gameid) + " (" + what + ")"};
    }
    // Built at the first frame, since the client's id is unknown until checkSender has set it, and
    // reused for all later ones.
    if (c.joinFrame.empty()) {
        auto [made, err] = joinFrameTemplate(*c.clientId);
        if (err) return err;
        c.joinFrame = std::move(made);
    }
    if (!sameJoinFrame(frame, c.joinFrame)) {
        return {connName(c) + ": frame " + std::to_string(c.taken) +
                " is not the one the translator makes of its envelope"};
    }
    ++c.taken;
    return {};
}

// One write for the one answer, unless earlier answers still wait: then it goes behind them, to
// the writer that serve() starts.
Error answerAtOnce(State& st, ServerConn& c, std::uint32_t seq) {
    st.chats.fetch_add(1, std::memory_order_relaxed);
    // Both are tested because `pending` can be empty while `inFlight` is still going out; a direct
    // write would then land amid older bytes.
    if (c.writing || !c.pending.empty()) {
        appendChatFrame(c.pending, seq);
        return {};
    }
    c.answer.clear();
    appendChatFrame(c.answer, seq);
    boost::system::error_code ec;
    std::size_t n = c.socket.write_some(net::buffer(c.answer), ec);
    // The socket's buffer is full: nothing was written, so the whole answer is queued below and
    // this is no failure.
    if (ec == net::error::would_block) {
        ec = {};
        n = 0;
    }
    if (ec) return {connName(c) + ": answering: " + ec.message()};
    // Keeps what the socket did not take: of a 40-byte answer with 15 bytes written, the last 25.
    // After a full write nothing is added, and serve() starts no writer.
    c.pending.insert(c.pending.end(), c.answer.begin() + static_cast<std::ptrdiff_t>(n),
                     c.answer.end());
    return {};
}

Error takeLobbyFrame(State& st, ServerConn& c, ByteView frame, const JoinFields& f) {
    if (c.broken) return {};
    // A frame that fails the check gets no answer.
    if (Error e = checkLobbyFrame(c, frame, f)) return e;
    return answerAtOnce(st, c, f.gameid);
}

// One frame from a client, taken as the plan's role has the server take it.
Error takeFrame(const StatePtr& st, const ConnPtr& c, ByteView frame) {
    auto [fields, readErr] = readJoinFrame(frame);
    if (readErr) return readErr;
    switch (st->plan.role) {
        case ServerRole::Sink:
            return takeSinkFrame(*st, *c, fields);
        case ServerRole::Stream:
            if (!c->streaming) {
                c->streaming = true;
                net::co_spawn(c->socket.get_executor(), streamChats(st, c), net::detached);
            }
            return Error{};
        case ServerRole::Echo:
            appendChatFrame(c->pending, fields.gameid);
            st->chats.fetch_add(1, std::memory_order_relaxed);
            return Error{};
        case ServerRole::Soak:
            return takeSoakFrame(*st, *c, fields);
        case ServerRole::Lobby:
            return takeLobbyFrame(*st, *c, frame, fields);
    }
    return Error{};
}

net::awaitable<void> serve(StatePtr st, ConnPtr c) {
    TaskCount::Ticket ticket(st->tasks);
    std::vector<std::uint8_t> buffer(READ_SIZE);
    transform::FrameReassembler reassembler;
    // The first error, of framing or of a frame: nothing after it is taken.
    Error err;
    while (!st->stopping) {  // bounded: ends at the peer's close or when stop() closes the socket
        auto [ec, n] = co_await c->socket.async_read_some(net::buffer(buffer), use_tuple);
        if (ec) break;
        std::uint64_t framesInRead = 0;
        for (ByteView input(buffer.data(), n); !err;) {
            auto [frame, framingErr] = reassembler.next(input);
            if (framingErr || frame.empty()) {
                err = framingErr;
                break;
            }
            ++framesInRead;
            err = takeFrame(st, c, frame);
        }
        st->frames.fetch_add(framesInRead, std::memory_order_relaxed);
        if (err && !c->broken) {
            c->broken = true;
            st->problem(err.text);
        }
        if (!c->pending.empty() && !c->writing) {
            // Set here, not in the writer: a second writer must not start before the first runs.
            c->writing = true;
            net::co_spawn(c->socket.get_executor(), flushEchoes(st, c), net::detached);
        }
    }
    // Once a run has failed, connections that stop() cut short are not losses of their own.
    if (st->plan.role == ServerRole::Sink && !c->broken && c->taken < st->plan.messages &&
        !(st->stopping && st->failedBeforeStop)) {
        st->problem(connName(*c) + ": ended after " + std::to_string(c->taken) + " of " +
                    std::to_string(st->plan.messages) + " frames (lost)");
    }
    boost::system::error_code ignored;
    c->socket.close(ignored);
    {
        const std::lock_guard<std::mutex> lock(st->mutex);
        st->conns.erase(c);
    }
    st->endedCount.fetch_add(1, std::memory_order_relaxed);
}

// Shortages that can pass as other connections close, so acceptLoop retries after them; any other
// accept error ends it.
bool isResourceError(const boost::system::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}

net::awaitable<void> acceptLoop(StatePtr st) {
    TaskCount::Ticket ticket(st->tasks);
    while (!st->stopping) {  // bounded: stop() closes the acceptor
        // Chosen before the accept because a socket is bound to its context when made, and serve()
        // must run on that same one.
        net::io_context& ioc = st->pool.next();
        auto c = std::make_shared<ServerConn>(ioc);
        auto [ec] = co_await st->acceptor.async_accept(c->socket, use_tuple);
        if (ec == net::error::operation_aborted || st->stopping) break;
        if (ec) {
            st->problem("accept: " + ec.message());
            if (!isResourceError(ec)) break;
            // Without the pause a lasting shortage would make this loop spin. stop() cancels the
            // timer, and the loop condition then ends the loop.
            st->pause.expires_after(ACCEPT_PAUSE);
            co_await st->pause.async_wait(use_tuple);
            continue;
        }
        boost::system::error_code ignored;
        // Small answers leave at once instead of waiting for earlier ones to be acknowledged,
        // which would distort round-trip times.
        c->socket.set_option(tcp::no_delay(true), ignored);
        // Lobby answers are written from the reader, which must not wait on a full socket.
        if (st->plan.role == ServerRole::Lobby) c->socket.non_blocking(true, ignored);
        {
            const std::lock_guard<std::mutex> lock(st->mutex);
            // Inserted before serve() is spawned, so that its erase cannot run first and leave a
            // dead entry behind.
            st->conns.insert(c);
        }
        st->acceptedCount.fetch_add(1, std::memory_order_relaxed);
        net::co_spawn(ioc, serve(st, c), net::detached);
    }
}

}  // namespace

std::pair<std::unique_ptr<FakeServer>, Error> FakeServer::start(IoPool& pool, ServerPlan plan) {
    auto st = std::make_shared<State>(pool, plan, pool.next());
    boost::system::error_code ec;
    const tcp::endpoint where(net::ip::address_v4::loopback(), 0);
    // Each call returns its error code, which is false on success, so the chain stops at the first
    // failure and leaves that code in `ec`. Port 0 makes the system pick a free port, read back
    // below.
    if (!st->acceptor.open(where.protocol(), ec) && !st->acceptor.bind(where, ec) &&
        !st->acceptor.listen(net::socket_base::max_listen_connections, ec)) {
        st->port = st->acceptor.local_endpoint(ec).port();
    }
    if (ec) return {nullptr, Error{"fake game server: cannot listen: " + ec.message()}};
    net::co_spawn(st->acceptor.get_executor(), acceptLoop(st), net::detached);
    return {std::unique_ptr<FakeServer>(new FakeServer(st)), Error{}};
}

FakeServer::~FakeServer() { stop(); }

std::uint16_t FakeServer::port() const { return state_->port; }

std::size_t FakeServer::accepted() const { return state_->acceptedCount.load(); }

std::size_t FakeServer::ended() const { return state_->endedCount.load(); }

std::uint64_t FakeServer::framesTaken() const { return state_->frames.load(); }

std::uint64_t FakeServer::chatsSent() const { return state_->chats.load(); }

bool FakeServer::waitComplete(std::size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A run with a problem has failed already: waiting out the deadline would tell nothing more.
    state_->changed.wait_until(lock, deadline, [&] {
        return state_->completedIds.size() >= n || state_->problemCount > 0;
    });
    // Asked again because the wait also ends at the deadline or on a problem; a problem gives
    // false even when `n` connections are complete.
    return state_->completedIds.size() >= n && state_->problemCount == 0;
}

Clock::time_point FakeServer::lastCompleteAt() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastComplete;
}

std::vector<std::string> FakeServer::problems(std::size_t clients) const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out = state_->problemTexts;
    // With 25 problems recorded, 20 texts are followed by "... 5 more".
    if (state_->problemCount > out.size()) {
        out.push_back("... " + std::to_string(state_->problemCount - out.size()) + " more");
    }
    // Only Sink records completions, so for other roles the count below would call every client
    // missing.
    if (state_->plan.role != ServerRole::Sink) return out;
    std::vector<unsigned> seen(clients, 0);
    std::size_t strangers = 0;
    // For 4 clients and completed ids 0, 1, 1, 7: clients 2 and 3 are missing, one client arrived
    // twice and one is unknown.
    for (const std::uint32_t id : state_->completedIds) {
        if (id < clients) {
            ++seen[id];
        } else {
            ++strangers;
        }
    }
    const auto missing = std::count(seen.begin(), seen.end(), 0u);
    const auto twice = std::count_if(seen.begin(), seen.end(), [](unsigned s) { return s > 1; });
    if (missing > 0) {
        out.push_back(std::to_string(missing) + " of " + std::to_string(clients) +
                      " clients did not deliver all their frames");
    }
    if (twice > 0) out.push_back(std::to_string(twice) + " clients arrived on two connections");
    if (strangers > 0) out.push_back(std::to_string(strangers) + " connections of unknown clients");
    return out;
}

void FakeServer::stop() {
    State& st = *state_;
    if (st.stopping) return;
    {
        const std::lock_guard<std::mutex> lock(st.mutex);
        // Settled before `stopping` is set, because serve() reads it once it sees `stopping` and
        // must know whether the run had failed by itself.
        st.failedBeforeStop = st.problemCount > 0;
    }
    st.stopping = true;
    // Asio sockets and timers must not be used from two threads at once, so closing is posted to
    // the context that runs them. The captured pointer keeps the State alive until then.
    net::post(st.acceptor.get_executor(), [s = state_] {
        boost::system::error_code ignored;
        s->acceptor.close(ignored);
        s->pause.cancel();
    });
    std::vector<ConnPtr> conns;
    {
        const std::lock_guard<std::mutex> lock(st.mutex);
        // Copied so that the lock is not held while posting; the copies keep the connections alive
        // even if serve() erases them meanwhile.
        conns.assign(st.conns.begin(), st.conns.end());
    }
    for (const ConnPtr& c : conns) {
        net::post(c->socket.get_executor(), [c] {
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        });
    }
    // The pool's threads must still be running here, as they carry out the closes and end the
    // coroutines. On a timeout the leftover tasks still own the State, so it outlives this object.
    if (!st.tasks.waitNone(Clock::now() + STOP_LIMIT)) {
        st.problem("fake game server: tasks still running " + std::to_string(STOP_LIMIT.count()) +
                   " s after stop");
    }
}

}  // namespace loadgen
