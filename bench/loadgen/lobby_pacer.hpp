// The lobby's sending side on one thread of the pool: the sessions that live on that thread, each
// sending one join-game request every period at its own phase, one frame per socket write, as
// players' browsers do, and reading the answers as they come.
//
// All sessions share the period, so the order in which they are due never changes: sorted by
// phase once, they are walked round and round by a cursor, with one timer for the whole thread
// set to the next one due. A send costs no timer of its own and no heap operation, and a thread
// that wakes late sends everything that fell due meanwhile at once, which its lateness figures
// then show.
//
// Every answer is checked in order against the request it answers; only requests due inside the
// window count, their round trips measured from the moment each went to the socket to the read
// that brought its answer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "bench/loadgen/client_conn.hpp"
#include "bench/loadgen/sync.hpp"

namespace loadgen {

// When every pacer sends: session phases count from `start`, the requests due in
// [windowStart, windowEnd) are measured, and none is sent from windowEnd on.
struct PacePlan {
    Clock::time_point start;
    Clock::duration period{};
    Clock::time_point windowStart;
    Clock::time_point windowEnd;
};

// What one pacer measured.
struct PacerTally {
    std::uint64_t sent = 0;      // requests due in the window
    std::uint64_t answered = 0;  // of those, answered and checked
    std::vector<std::int64_t> roundTripNs;
    std::vector<std::int64_t> latenessNs;  // each counted send's moment against its schedule
    std::uint64_t unanswered = 0;          // every request still waiting when collected
};

class Pacer : public std::enable_shared_from_this<Pacer> {
public:
    // `sessions` are open and live on `ioc`; `phases` (each in [0, period)) go with them.
    // `drained` is arrived at once, when the pacer has sent its last request and every request
    // it sent has been answered or given up with its session.
    Pacer(net::io_context& ioc, std::vector<std::shared_ptr<ClientConn>> sessions,
          std::vector<Clock::duration> phases, PacePlan plan, std::shared_ptr<Countdown> drained);

    // On the pacer's thread: starts each session's reader and arms the timer.
    void start();

    net::any_io_executor executor() { return timer_.get_executor(); }

    // On the pacer's thread: sends no more and hands over what it measured; answers that come
    // later are still checked but no longer counted.
    PacerTally collect();

private:
    struct Sent {
        Clock::time_point at;
        bool counted = false;
    };
    struct Session {
        std::shared_ptr<ClientConn> conn;
        Clock::duration phase{};
        std::uint32_t nextSeq = 0;     // of the next request
        std::uint32_t nextAnswer = 0;  // the chat the next answer must be
        std::deque<Sent> waiting;      // sent, not yet answered, oldest first
        bool writing = false;
        Bytes queued;  // requests due while a write was still in flight
    };

    Clock::time_point dueAt(std::size_t cursor, std::uint64_t round) const;
    void arm();
    void onTimer();
    void send(Session& s, Clock::time_point due);
    void write(std::size_t index);
    void written(std::size_t index, const boost::system::error_code& ec);
    net::awaitable<void> readAnswers(std::size_t index);
    Error takeAnswer(Session& s, const Chat& chat, Clock::time_point at);
    void fail(Session& s, const std::string& text);
    void checkDrained();

    net::steady_timer timer_;
    std::vector<Session> sessions_;  // sorted by phase
    const PacePlan plan_;
    std::shared_ptr<Countdown> drained_;
    std::size_t cursor_ = 0;
    std::uint64_t round_ = 0;
    bool sendingDone_ = false;
    bool arrived_ = false;
    bool collected_ = false;
    std::uint64_t waitingTotal_ = 0;
    PacerTally tally_;
};

}  // namespace loadgen
