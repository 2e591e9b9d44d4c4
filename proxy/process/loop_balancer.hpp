// Where sessions live: quiet players gather on as few loops as carry them, busy ones keep the
// cores they were spread over.
//
// New sessions are spread over the loops in turn, since nothing at the accept tells a player who
// will trickle from one who will flood. A loop that sleeps between lone messages pays a wake-up
// for each (on a virtual machine a dear one), where a loop that carries many gathers several in
// one; so every LOAD_TICK each loop measures its share of a core (its thread's CPU time) and
// publishes it, and a loop whose sessions would fit on a lower loop below FILL_SHARE moves the
// quiet ones there. A loop past RELIEF_SHARE moves quiet sessions the other way, to the lowest
// loop with room. A session moves only at a moment when it holds nothing in flight (see
// Session::moveTo) and only once it has shown its pace: it is older than SETTLE_TIME and sends or
// gets at most QUIET_RATE messages a second, and not far fewer: messages at two looks within
// PACE_TIME. A silent session, or one with a word now and then, wakes its loop next to never and
// stays. A flood that begins right after the connection opens is never gathered onto one loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/net_names.hpp"

namespace proxy {

inline constexpr std::chrono::milliseconds LOAD_TICK{250};
inline constexpr double FILL_SHARE = 0.5;     // a loop takes sessions while below this
inline constexpr double RELIEF_SHARE = 0.85;  // a loop gives sessions away above this
inline constexpr std::chrono::seconds SETTLE_TIME{1};
inline constexpr double QUIET_RATE = 50.0;      // messages a second, both ways
inline constexpr std::chrono::seconds PACE_TIME{2};
inline constexpr std::size_t MOVES_PER_TICK = 512;  // at most, from one loop

// Each loop's measured share of a core, and what other loops have sent it since it measured;
// read and written by every loop.
class LoopLoads {
public:
    explicit LoopLoads(std::size_t loops) : slots_(loops) {}

    std::size_t size() const { return slots_.size(); }
    // The loop's own measure; what was reserved on it is in the measure from now on.
    void publish(std::size_t loop, double share) {
        slots_[loop].share.store(share, std::memory_order_relaxed);
        slots_[loop].reserved.store(0, std::memory_order_relaxed);
    }
    double share(std::size_t loop) const {
        return slots_[loop].share.load(std::memory_order_relaxed);
    }
    // Its measure and what is on its way to it.
    double claimed(std::size_t loop) const {
        return share(loop) + slots_[loop].reserved.load(std::memory_order_relaxed);
    }
    void reserve(std::size_t loop, double share) {
        auto& r = slots_[loop].reserved;
        double was = r.load(std::memory_order_relaxed);
        while (!r.compare_exchange_weak(was, was + share, std::memory_order_relaxed)) {
        }
    }

private:
    struct alignas(64) Slot {
        std::atomic<double> share{0};
        std::atomic<double> reserved{0};
    };
    std::vector<Slot> slots_;
};

class LoopBalancer {
public:
    // A session that can move. It joins its loop's balancer when it starts and leaves it when it
    // ends or moves.
    class Member {
    public:
        Member() = default;
        virtual ~Member() { leave(); }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

        // Joins the balancer of the calling thread's loop, if it has one.
        void joinThisLoop();
        void leave();

        // Messages both ways so far.
        virtual std::uint64_t messages() const = 0;
        // Moves the session to `loop` now, if it holds nothing in flight; false if it stays.
        virtual bool moveTo(net::io_context& loop) = 0;

    private:
        friend class LoopBalancer;
        LoopBalancer* owner_ = nullptr;
        Member* prev_ = nullptr;
        Member* next_ = nullptr;
        std::chrono::steady_clock::time_point joined_{};
        std::uint64_t seen_ = 0;  // messages() at the last look
        // The last two looks that found new ones.
        std::chrono::steady_clock::time_point spoke_{};
        std::chrono::steady_clock::time_point spokeBefore_{};
        bool looked_ = false;
    };

    // The balancer of loop `index` of `loops`; it ticks from now on.
    LoopBalancer(std::size_t index, std::vector<net::io_context*> loops, LoopLoads& loads);
    ~LoopBalancer();
    LoopBalancer(const LoopBalancer&) = delete;
    LoopBalancer& operator=(const LoopBalancer&) = delete;

    // The calling thread's loop's balancer; null where there is none (one loop).
    static LoopBalancer*& current();

    std::size_t members() const { return members_; }
    // Sessions moved away from this loop so far (read from any thread).
    std::uint64_t moved() const { return moved_.load(std::memory_order_relaxed); }

private:
    void tick();
    void measure(std::chrono::steady_clock::time_point now);
    void moveQuiet(std::chrono::steady_clock::time_point now);
    void add(Member& m);
    void remove(Member& m);

    std::size_t index_;
    std::vector<net::io_context*> loops_;
    LoopLoads& loads_;
    net::steady_timer timer_;
    std::chrono::steady_clock::time_point lastTick_;
    std::int64_t lastCpuNs_ = -1;
    double share_ = 0;
    std::uint64_t lastMessages_ = 0;  // of every member at the last look
    double messageRate_ = 0;        // of the loop's members, a second
    std::chrono::steady_clock::time_point lastLook_{};
    Member* first_ = nullptr;
    Member* nextToVisit_ = nullptr;
    std::size_t members_ = 0;
    bool trimDue_ = false;  // sessions moved away at the last tick
    std::atomic<std::uint64_t> moved_{0};
};

}  // namespace proxy
