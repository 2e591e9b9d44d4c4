// One client's session: its WebSocket, its game-server connection, the two queues between them,
// and the parts that move the bytes: the client pump wsProxy, the server pump tcpProxy, the
// forwarding loop, the keep-alive and the stall watch. Every part runs on the session's event
// loop, so nothing here takes a lock.
//
// A session's end has one owner, stop(cause), the stop step. Whatever meets the end calls it: a
// pump that reads an end or an error or a refused message, the forwarding loop when a write fails,
// the keep-alive, the process shutdown. The first cause stands. stop() tells both pumps to queue
// nothing more, lets the forwarding loop deliver what is queued toward each side that still stands
// (both sides at once) and close that side cleanly (a close frame to the client; FIN to the game
// server, whose last bytes are then read and dropped until it closes), and arms the one teardown
// grace: when that passes, both sockets close, which ends every operation still pending on them.
// No wait of a session outlasts it: a pump waiting for room in its queue holds nothing pending,
// and every other wait is an operation on one of the two sockets.
//
// The session frees itself once every operation it started has completed (see Keep), and logs
// its end line (its client, cause, duration and traffic each way) and "varoEndpoint finished" as
// it goes. Every line of the session and its parts carries its connection's id (log).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "proxy/bounded_queue.hpp"
#include "proxy/forwarding_loop.hpp"
#include "proxy/keep_alive.hpp"
#include "proxy/log.hpp"
#include "proxy/metrics.hpp"
#include "proxy/registry.hpp"
#include "proxy/session_limits.hpp"
#include "proxy/session_types.hpp"
#include "proxy/stall_watch.hpp"
#include "proxy/tcp_proxy.hpp"
#include "proxy/turn_executor.hpp"
#include "proxy/ws_proxy.hpp"

namespace proxy {

// Where a session comes from: its connection's log context, its client's address (as the
// "client address" line gives it) and when its connection was accepted.
struct SessionOrigin {
    LogContext log;
    net::ip::address client;
    std::chrono::steady_clock::time_point accepted;
    unsigned long clientRate = 0;  // what its client may send (--client-rate); 0: no limit
};

// What a session has moved, counted where the thread's counters count it.
struct SessionTraffic {
    std::uint64_t messagesToServer = 0;
    std::uint64_t bytesToServer = 0;
    std::uint64_t messagesToClient = 0;
    std::uint64_t bytesToClient = 0;
};

class Session {
public:
    // What a part asks to run once the current handler has returned (schedule()).
    enum Step : unsigned {
        ToServer = 1,    // the forwarding loop toward the game server
        ToClient = 2,    // the forwarding loop toward the client
        WsRoom = 4,      // the client pump, waiting for room in wsCh
        TcpRoom = 8,     // the server pump, waiting for room in tcpCh
        FlushClient = 16,  // the client's corked output: what was framed goes to the socket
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
    static void start(Ws&& client, Socket&& server, Registration&& registration,
                      AddressLimits::Slot&& slot, const SessionOrigin& origin);

    // The stop step; see above. Idempotent: only the first cause is kept.
    void stop(EndCause cause);
    bool stopping() const { return cause_ != EndCause::None; }
    EndCause cause() const { return cause_; }

    // Runs the steps once the current handler has returned, all of them once however often they
    // are asked for meanwhile: at the end of the current turn, or outside one in one posted
    // handler. A part that fills or empties a queue asks for the part on its other end, which
    // then takes or fills a whole burst at once.
    void schedule(unsigned steps);

    // The executor of the session's client reads: what they post during a turn runs right after
    // it (see TurnExecutor).
    TurnExecutor turnExecutor() { return TurnExecutor(tcp.get_executor(), turnQueue_); }

    // The closing of each side, once the session has stopped.
    void serverDelivered();  // everything for the game server is written: FIN
    void serverClosed();     // the game server has closed its side, or its connection failed
    // Each side's socket closes: after its clean end, or when it failed or is gone.
    void closeServer();
    void closeClient();
    bool clientDone() const { return clientDone_; }
    bool serverDone() const { return serverDone_; }
    bool clientStands() const;  // the client still takes what is queued for it

    // A message translated for the game server (`bytes` its packet's size), and one for the
    // client (its envelope's): counted for the thread and for the session's end line.
    void countToServer(std::size_t bytes) {
        counters.messagesToServer.add(1);
        counters.bytesToServer.add(bytes);
        ++traffic_.messagesToServer;
        traffic_.bytesToServer += bytes;
    }
    void countToClient(std::size_t bytes) {
        counters.messagesToClient.add(1);
        counters.bytesToClient.add(bytes);
        ++traffic_.messagesToClient;
        traffic_.bytesToClient += bytes;
    }
    const SessionTraffic& traffic() const { return traffic_; }

    const LogContext log;  // every line of the session and its parts goes out with its id

    Ws ws;
    Socket tcp;
    BoundedQueue wsCh{CHANNEL_SIZE, DIRECTION_BUDGET};   // packets for the game server
    BoundedQueue tcpCh{CHANNEL_SIZE, DIRECTION_BUDGET};  // envelopes for the client
    WsProxy wsProxy{*this};
    TcpProxy tcpProxy{*this};
    ForwardingLoop forward{*this};
    KeepAlive keepAlive{*this};
    StallWatch stallWatch{*this};
    ThreadCounters& counters = ThreadCounters::current();  // the session's loop's

private:
    friend class Keep;

    Session(Ws&& client, Socket&& server, Registration&& registration, AddressLimits::Slot&& slot,
            const SessionOrigin& origin);
    ~Session();
    void logEnd() const;
    void begin();
    void runScheduled();
    void runDue();
    void endOfTurn();
    void endOfGrace();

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
    bool clientDone_ = false;
    bool serverDone_ = false;
};

inline Keep::Keep(Session& s) : s_(&s) { ++s.holds_; }

inline Keep::~Keep() {
    if (s_ != nullptr && --s_->holds_ == 0) delete s_;
}

}  // namespace proxy
