// A loop's ticker: one timer per event loop that calls every entry on that loop at a fixed period.
// Sessions keep their periodic duties here rather than in a timer each: an idle session then
// costs its entry (three pointers) and nothing in the loop's timer queue.
//
// Three tickers run on each loop (LoopTickers): the client keep-alive, a few times per ping
// interval; the watch over pumps held back by a full queue, a few times per teardown grace; and
// the stall watch over directions whose peers have bytes waiting for them, every
// stallTickFor(--stall-timeout). Beside them, the loop's server read deadlines check their own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "proxy/net_names.hpp"

namespace proxy {

inline constexpr std::chrono::milliseconds HELD_BACK_TICK{250};

// The stall watch's period: 1 s, coarse, as a stall is judged over tens of seconds (the default
// --stall-timeout is a minute) and a tick costs two system calls for each session it watches; a
// stall is then found at most a tick or two late. A timeout shorter than four seconds ticks at a
// quarter of itself, so that it still ends a stall close to its time.
inline constexpr std::chrono::milliseconds STALL_TICK{1000};
inline constexpr int STALL_TICKS_AT_LEAST = 4;  // per timeout

constexpr std::chrono::milliseconds stallTickFor(std::chrono::milliseconds timeout) {
    return std::max(std::chrono::milliseconds(1),
                    std::min(STALL_TICK, timeout / STALL_TICKS_AT_LEAST));
}

class Ticker {
public:
    // Something called at every tick, for as long as it lives. An entry made with no ticker
    // (a loop without one, or a duty turned off) is never called.
    class Entry {
    public:
        explicit Entry(Ticker* ticker);
        virtual ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Runs on the loop. It may end its session, and so remove entries, its own among them.
        virtual void tick() = 0;

        // For an entry ticked only at times: joins `ticker` (null: none), or leaves its own.
        void join(Ticker* ticker);
        void leave();
        bool joined() const { return owner_ != nullptr; }

    private:
        friend class Ticker;
        Ticker* owner_ = nullptr;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
    };

    Ticker(net::io_context& loop, std::chrono::steady_clock::duration every);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;


private:
    void tick();
    void add(Entry& e);
    void remove(Entry& e);

    net::steady_timer timer_;
    std::chrono::steady_clock::duration every_;
    Entry* first_ = nullptr;
    Entry* nextToTick_ = nullptr;  // the walk of a tick in progress
};

class ServerReadDeadlines;

// The tickers of the loop running this thread. Sessions made on a thread join its tickers.
struct LoopTickers {
    ServerReadDeadlines* readDeadlines = nullptr;  // null: a server read waits without end
    Ticker* keepAlive = nullptr;      // every ping interval / KEEPALIVE_TICKS; null: pings off
    Ticker* heldBack = nullptr;       // every HELD_BACK_TICK
    Ticker* stall = nullptr;          // every stallTickFor(stallTimeout); null: stalls not watched
    std::chrono::milliseconds stallTimeout{0};

    static LoopTickers& current();
};


}  // namespace proxy
