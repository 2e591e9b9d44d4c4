/*
 * Judges a waiting peer across ticks: the first tick after begin() records a baseline, and later
 * ones measure how long it has stood unchanged.
 */
#include "proxy/session/stall_watch.hpp"

#include <charconv>

#include "proxy/session/peer_progress.hpp"

namespace proxy {

std::string secondsText(StallWatch::Clock::duration d) {
    char digits[32];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, std::chrono::duration<double>(d).count(),
                      std::chars_format::fixed, 1);
    // to_chars writes no terminating null, so written.ptr marks the end; 1500 ms gives "1.5".
    return std::string(digits, written.ptr);
}

void StallWatch::begin() {
    if (joined()) return;
    // Without this, an old since_ from an earlier wait could report a stall at the first tick.
    known_ = false;
    join(LoopTickers::current().stall);
}

void StallWatch::tick() {
    const int fd = peer_.writeSocket();
    const std::size_t waited = peer_.bytesWaiting() + bytesHeldFor(fd);
    if (waited == 0) {
        leave();
        return;
    }
    // A peer whose progress the kernel does not tell is never judged stalled.
    const std::optional<std::uint64_t> taken = bytesTakenBy(fd, peer_.bytesWritten());
    if (!taken) return;
    const Clock::time_point now = Clock::now();
    if (!known_ || *taken != taken_) {
        known_ = true;
        taken_ = *taken;
        since_ = now;
        return;
    }
    if (now - since_ < std::chrono::milliseconds(LoopTickers::current().stallTimeout)) return;
    // Leaving first means one report per wait, and a later begin() can join again.
    leave();
    peer_.stalled(now - since_, waited);
}

}  // namespace proxy
