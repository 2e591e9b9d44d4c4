// One client's session: its two connections, the WebSocket to the client and the TCP connection to
// the game server, and the two ways between them, each with its pump, its queue and its writer:
// TowardServer (the client pump wsProxy, wsCh, the writes to the game server) and TowardClient
// (the server pump tcpProxy, tcpCh, the writes to the client). Everything runs on the session's
// event loop, so nothing here takes a lock.
//
// A session's end has one owner, stop(cause), the stop step. Whatever meets the end calls it: a
// pump that reads an end or an error or a refused message, a writer whose write fails, the
// keep-alive, a stall, the process shutdown. The first cause stands. stop() tells both directions
// to queue nothing more, lets each writer deliver what is queued toward its side if that side
// still stands (both at once) and close it cleanly (a close frame to the client; FIN to the game
// server, whose last bytes are then read and dropped until it closes), and arms the one teardown
// grace: when that passes, both sockets close, which ends every operation still pending on them.
// No wait of a session outlasts it: a pump waiting for room in its queue holds nothing pending,
// and every other wait is an operation on one of the two sockets.
//
// Its memory lives as long as an operation it started is pending: every completion handler of
// the session, the client output's own included, holds a Keep. It then logs its end line (its
// client, cause, duration and traffic each way) and "varoEndpoint finished". Every line of the
// session carries its connection's id (log).
//
// What wakes a session, each for one reason:
// - the completions of its operations, each a turn (Turn): the client read (wsProxy), the wait
//   for the game server to be readable (tcpProxy), the rest of a write to the game server that
//   its socket did not take at once, the client output's write and its progress (waited on by
//   the writer toward the client past the high-water mark, and by the WebSocket layer's own
//   writes and closing), the closing handshake, the teardown grace;
// - the steps (Step), which a turn asks for and which run at its end, in it: a part that fills or
//   empties a queue asks for the part on its other end, which then takes or fills a whole burst
//   at once. Outside a turn (a tick) one posted handler runs them;
// - what the WebSocket layer posts while a turn is under way (a message it already held): the
//   turn executor runs it right after the turn, before the loop polls again
//   (stream/turn_executor.hpp);
// - the loop's tickers, which call a session only while it has something to watch: the
//   keep-alive (always, a few times per ping interval), a pump held back (held_back.hpp), a peer
//   with bytes waiting (stall_watch.hpp); and the server read deadline, which ends a wait on a
//   silent game server once per TIME_OUT;
// - the WebSocket layer's control callback: a ping, pong or close frame is something heard.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "proxy/admission/session_limits.hpp"
#include "proxy/log.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/process/loop_balancer.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/process/registry.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/session/toward_client.hpp"
#include "proxy/session/toward_server.hpp"
#include "proxy/stream/turn_executor.hpp"

namespace proxy {

struct ResumeSettings;
struct Seat;
struct MovingSession;

// Where a session comes from: its connection's log context, its client's address (as the
// "client address" line gives it) and when its connection was accepted.
struct SessionOrigin {
    LogContext log;
    net::ip::address client;
    std::chrono::steady_clock::time_point accepted;
    unsigned long clientRate = 0;  // what its client may send (--client-rate); 0: no limit
    // Non-null: the client asked to be able to resume the session, and may.
    const ResumeSettings* resume = nullptr;
};

// The two sides of a session.
enum class Side { Client, Server };

class Session {
public:
    // What a direction asks to run once the current handler has returned (schedule()).
    enum Step : unsigned {
        ToServer = 1,     // the way toward the game server advances (TowardServer::advance)
        ToClient = 2,     // the way toward the client advances (TowardClient::advance)
        FlushClient = 4,  // the client's corked output: what was framed goes to the socket
    };

    // A turn of the session: a completion handler of one of its operations, from entry to
    // return. Steps asked for during a turn run at its end, in it, rather than in a handler posted
    // for them: a message that comes alone is read, translated and written in the one wake-up
    // that brought it.
    class Turn {
    public:
        explicit Turn(Session& s) : s_(s) {
            ++s_.depth_;
            s_.turnQueue_.setOpen(true);
        }
        ~Turn() {
            if (--s_.depth_ == 0) s_.endOfTurn();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Session& s_;
    };

    // Runs a session over two open connections on their event loop; it frees itself at its end.
    // `registration` lets the process shutdown stop it.
    // `slot` is its hold on its client address's count.
    // With `firstMessage`, a session that can be resumed: its client's first message, already
    // read, comes first.
    static void start(Ws&& client, Socket&& server, Registration&& registration,
                      AddressLimits::Slot&& slot, const SessionOrigin& origin,
                      std::optional<transform::Bytes> firstMessage = std::nullopt);
    // Builds a held session again around `client`, the connection that resumed it, on this
    // loop. `received`: how many of the session's messages its client has.
    static void resume(Ws&& client, Registration&& registration, AddressLimits::Slot&& slot,
                       const SessionOrigin& origin, std::unique_ptr<HandedSession> handed,
                       std::uint64_t received);

    // The stop step; see above. Idempotent: only the first cause is kept.
    void stop(EndCause cause);
    // The session went on on another loop (see moveTo): this is the shell it left, which ends
    // without a word once its last handler has run.
    bool moved() const { return moved_; }
    bool stopping() const { return cause_ != EndCause::None; }
    EndCause cause() const { return cause_; }

    // What the directions ask of their session.

    // Runs the steps once the current handler has returned, all of them once however often they
    // are asked for meanwhile: at the end of the current turn, or outside one in one posted
    // handler.
    void schedule(unsigned steps);
    // The executor of the session's client reads: what they post during a turn runs right after
    // it (see TurnExecutor).
    TurnExecutor turnExecutor() { return TurnExecutor(tcp_.get_executor(), turnQueue_); }

    Ws& client() { return ws_; }
    const Ws& client() const { return ws_; }
    Socket& server() { return tcp_; }
    const Socket& server() const { return tcp_; }
    const LogContext& log() const { return log_; }
    TowardServer& towardServer() { return towardServer_; }
    TowardClient& towardClient() { return towardClient_; }

    // The closing of each side, once the session has stopped.
    void serverDelivered();  // everything for the game server is written: FIN
    void serverClosed();     // the game server has closed its side, or its connection failed
    bool serverEnded() const { return serverEnded_; }
    // A write toward `side` failed: the session ends and that side's socket closes, as nothing
    // more can reach it.
    void writeFailed(Side side, const beast::error_code& ec);
    // Each side's socket closes: after its clean end, or when it failed or is gone.
    void closeServer();
    void closeClient();
    bool clientDone() const { return clientDone_; }
    bool serverDone() const { return serverDone_; }
    bool clientStands() const;  // the client still takes what is queued for it

    // Resume (the client asked for it with the subprotocol).
    bool resumable() const { return resume_ != nullptr; }
    // Held: the client's connection is lost and the session waits for it to resume.
    bool held() const;
    // The client's connection is lost (it ended or failed without a close frame, fell silent,
    // or took nothing): a session that can be resumed is held, any other stops with `cause`.
    void clientLost(EndCause cause);
    // A connection presents this session's token, its client having `received` messages; on the
    // session's loop. `reply` gets the session or a refusal.
    void claim(std::uint64_t received, ClaimReply reply);
    // The writer toward the game server has nothing in flight: a claim may take the session now.
    void serverWriterIdle();
    // No resume can reach the session any more (the process accepts no connections): a held
    // session ends as it would have without resume, and a lost client's from now on. On the
    // session's loop.
    void noMoreResumes();

    // A message translated for the game server (`bytes` its packet's size), and one for the
    // client (its envelope's): counted for the thread and for the session's end line.
    void countToServer(std::size_t bytes) {
        counters_.messagesToServer.add(1);
        counters_.bytesToServer.add(bytes);
        ++traffic_.messagesToServer;
        traffic_.bytesToServer += bytes;
    }
    void countToClient(std::size_t bytes) {
        counters_.messagesToClient.add(1);
        counters_.bytesToClient.add(bytes);
        ++traffic_.messagesToClient;
        traffic_.bytesToClient += bytes;
    }

private:
    friend class Keep;

    Session(Ws&& client, Socket&& server, Registration&& registration, AddressLimits::Slot&& slot,
            const SessionOrigin& origin);
    ~Session();
    struct ResumeState;

    void logEnd() const;
    void begin(std::optional<transform::Bytes> firstMessage = std::nullopt,
               const std::string& firstText = {});
    void beginResumable(std::optional<transform::Bytes> firstMessage, bool resumed);
    bool writeText(const std::string& text);
    void holdForResume(EndCause cause);
    void endHold();
    void handOverIfIdle();
    void runScheduled();
    void runDue();
    void endOfTurn();
    void endOfGrace();
    static void hold(void* self);
    static void release(void* self);

    // Moving to another loop (session_move.cpp): the loop's balancer asks, at a moment the
    // session may have nothing in flight; it moves only if it has not.
    struct Mover final : LoopBalancer::Member {
        explicit Mover(Session& owner) : session(owner) {}
        std::uint64_t messages() const override {
            return session.traffic_.messagesToServer + session.traffic_.messagesToClient;
        }
        bool moveTo(net::io_context& loop) override { return session.moveTo(loop); }
        Session& session;
    };
    bool canMove() const;
    bool quietForMove() const;
    bool moveTo(net::io_context& loop);
    bool moveNow(net::io_context& loop, std::shared_ptr<Seat> seat);
    static void arrive(net::io_context& loop, std::unique_ptr<MovingSession> moving);

    const LogContext log_;
    Ws ws_;
    Socket tcp_;
    TowardServer towardServer_{*this};
    TowardClient towardClient_{*this};
    ThreadCounters& counters_ = ThreadCounters::current();  // the session's loop's
    Registration registration_;
    AddressLimits::Slot slot_;
    net::ip::address client_;
    std::chrono::steady_clock::time_point accepted_;
    SessionTraffic traffic_;
    std::optional<net::steady_timer> grace_;  // made at the stop
    unsigned holds_ = 0;  // Keeps alive
    unsigned scheduled_ = 0;
    unsigned depth_ = 0;   // turns under way (see Turn)
    bool draining_ = false;  // the handlers posted during turns are being run
    TurnQueue turnQueue_;
    bool posted_ = false;  // a handler is posted to run the steps
    EndCause cause_ = EndCause::None;
    bool finSent_ = false;
    bool serverEnded_ = false;  // the game server closed its side, or its connection failed
    bool clientDone_ = false;
    bool serverDone_ = false;
    std::unique_ptr<ResumeState> resume_;  // none: a session that cannot be resumed
    bool moved_ = false;    // a shell: the session goes on on another loop
    bool arrived_ = false;  // moved here from another loop: counted as started there
    Mover mover_{*this};    // last: it leaves its balancer before anything else goes
};

inline Keep::Keep(Session& s) : s_(&s) { ++s.holds_; }

inline Keep::~Keep() {
    if (s_ != nullptr && --s_->holds_ == 0) delete s_;
}

}  // namespace proxy
