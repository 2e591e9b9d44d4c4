#include "proxy/process/loop_balancer.hpp"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <utility>

namespace proxy {
namespace {

// What a session is taken to cost however quiet it is, a share of a core: the keep-alive and
// the wake-ups of its few messages. It keeps a flock of quiet sessions from all reserving nothing.
constexpr double LEAST_SESSION_SHARE = 0.0001;

std::int64_t threadCpuNs() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The C library's allocator gives back what it can. Not under a sanitizer, whose allocator
// stands in for it: the library's own arenas are then never set up, and trimming them crashes.
void returnFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

void LoopBalancer::Member::joinThisLoop() {
    LoopBalancer* b = current();
    if (owner_ == nullptr && b != nullptr) b->add(*this);
}

void LoopBalancer::Member::leave() {
    if (owner_ != nullptr) owner_->remove(*this);
}

LoopBalancer*& LoopBalancer::current() {
    thread_local LoopBalancer* balancer = nullptr;
    return balancer;
}

LoopBalancer::LoopBalancer(std::size_t index, std::vector<net::io_context*> loops,
                           LoopLoads& loads)
    : index_(index),
      loops_(std::move(loops)),
      loads_(loads),
      timer_(*loops_[index]),
      lastTick_(std::chrono::steady_clock::now()) {
    timer_.expires_after(LOAD_TICK);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

LoopBalancer::~LoopBalancer() {
    for (Member* m = first_; m != nullptr; m = m->next_) m->owner_ = nullptr;
}

void LoopBalancer::tick() {
    const auto now = std::chrono::steady_clock::now();
    // The sessions that left at the last tick are gone by now, their memory free in this
    // thread's heap, where the new loop does not reuse it: given back to the system.
    if (std::exchange(trimDue_, false)) returnFreedMemory();
    measure(now);
    if (members_ > 0) moveQuiet(now);
    timer_.expires_after(LOAD_TICK);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

// Runs on the loop's own thread, so the thread's CPU time is the loop's.
void LoopBalancer::measure(std::chrono::steady_clock::time_point now) {
    const std::int64_t cpu = threadCpuNs();
    const double wall = secondsBetween(lastTick_, now);
    if (cpu >= 0 && lastCpuNs_ >= 0 && wall > 0) {
        share_ = std::clamp(static_cast<double>(cpu - lastCpuNs_) / 1e9 / wall, 0.0, 1.0);
    }
    lastCpuNs_ = cpu;
    lastTick_ = now;
    loads_.publish(index_, share_);
}

// Finds the loop to give to: the lowest one below this with room; past the relief mark, the
// lowest other one with room. Then looks at every member (its pace since the last look) and
// moves the quiet ones, for as long as the room lasts.
void LoopBalancer::moveQuiet(std::chrono::steady_clock::time_point now) {
    const bool relief = share_ > RELIEF_SHARE;
    std::size_t target = loads_.size();
    for (std::size_t j = 0; j < loads_.size(); ++j) {
        if (j == index_) continue;
        if (j > index_ && !relief) break;
        if (loads_.claimed(j) < FILL_SHARE) {
            target = j;
            break;
        }
    }
    const double interval = secondsBetween(lastLook_, now);
    const bool paced = lastLook_ != std::chrono::steady_clock::time_point{} && interval > 0;
    // A message's cost on this loop, from the pace of the last interval.
    const double perMessage = share_ / std::max(1.0, messageRate_);
    double room = 0;
    if (target < loads_.size()) {
        room = FILL_SHARE - loads_.claimed(target);
        if (relief) room = std::min(room, share_ - FILL_SHARE);
    }
    double given = 0;
    std::size_t moves = 0;
    std::uint64_t messages = 0;
    for (Member* m = first_; m != nullptr; m = nextToVisit_) {
        nextToVisit_ = m->next_;
        const std::uint64_t count = m->messages();
        const std::uint64_t delta = m->looked_ ? count - m->seen_ : 0;
        const bool known = m->looked_ && paced && m->joined_ + SETTLE_TIME <= now;
        if (m->looked_ && delta > 0) m->spokeBefore_ = std::exchange(m->spoke_, now);
        m->seen_ = count;
        m->looked_ = true;
        messages += delta;
        // A session with no pace (silent, or a word now and then) costs this loop next to
        // nothing where it is, and a move would cost memory: what it leaves behind stays in this
        // thread's heap.
        const bool paceShown = m->spokeBefore_ + PACE_TIME >= now;
        if (!known || !paceShown || moves >= MOVES_PER_TICK || given >= room) continue;
        const double rate = static_cast<double>(delta) / interval;
        if (rate > QUIET_RATE) continue;
        const double cost = std::max(LEAST_SESSION_SHARE, rate * perMessage);
        if (given + cost > room) continue;
        if (!m->moveTo(*loops_[target])) continue;  // it left the list if it moved
        messages -= delta;
        given += cost;
        ++moves;
    }
    nextToVisit_ = nullptr;
    if (moves > 0) {
        trimDue_ = true;
        loads_.reserve(target, given);
        moved_.fetch_add(moves, std::memory_order_relaxed);
    }
    messageRate_ = paced ? static_cast<double>(messages) / interval : 0;
    lastLook_ = now;
}

void LoopBalancer::add(Member& m) {
    m.owner_ = this;
    m.prev_ = nullptr;
    m.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &m;
    first_ = &m;
    m.joined_ = std::chrono::steady_clock::now();
    m.spoke_ = m.spokeBefore_ = {};
    m.looked_ = false;
    ++members_;
}

void LoopBalancer::remove(Member& m) {
    if (nextToVisit_ == &m) nextToVisit_ = m.next_;
    if (m.prev_ != nullptr) m.prev_->next_ = m.next_;
    if (m.next_ != nullptr) m.next_->prev_ = m.prev_;
    if (first_ == &m) first_ = m.next_;
    m.owner_ = nullptr;
    m.prev_ = m.next_ = nullptr;
    --members_;
}

}  // namespace proxy
