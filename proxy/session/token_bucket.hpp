// A session's allowance of client messages: `rate` a second on average, in bursts of up to twice
// that. It holds at most 2 * rate tokens, starts full, and gains `rate` a second; a message takes
// one, and one that finds none is beyond the rate.
//
// Its arithmetic is in token-nanoseconds (a token is 1e9 of them), so that refilling by the
// elapsed nanoseconds is one multiplication with nothing rounded away.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace proxy {

// The most messages a second a session may be allowed: far beyond what a game client sends, and
// small enough that no product below overflows.
inline constexpr std::uint64_t MAX_CLIENT_RATE = 1'000'000;

// The time the bucket is refilled by: the coarse monotonic clock, in nanoseconds. It is read for
// every message while a rate is set, and costs a few nanoseconds where the precise clock costs
// several times that; its resolution (a few milliseconds) is far below a second.
inline std::int64_t coarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class TokenBucket {
public:
    static constexpr std::int64_t TOKEN = 1'000'000'000;  // token-nanoseconds in one token

    // `rate` at most MAX_CLIENT_RATE and above 0; full at `now` (nanoseconds).
    TokenBucket(std::uint64_t rate, std::int64_t now)
        : rate_(static_cast<std::int64_t>(rate)),
          most_(2 * rate_ * TOKEN),
          held_(most_),
          last_(now) {}

    // One message at `now`: true when a token was left for it.
    bool take(std::int64_t now) {
        if (now > last_) {
            // Twice the refill time at most: past it the bucket is full anyway, and the product
            // stays far from overflowing.
            const std::int64_t elapsed = std::min(now - last_, 2 * TOKEN);
            held_ = std::min(most_, held_ + elapsed * rate_);
            last_ = now;
        }
        if (held_ < TOKEN) return false;
        held_ -= TOKEN;
        return true;
    }

    std::uint64_t rate() const { return static_cast<std::uint64_t>(rate_); }

private:
    std::int64_t rate_;
    std::int64_t most_;  // 2 * rate tokens
    std::int64_t held_;
    std::int64_t last_;  // when held_ was last refilled; a clock going back refills nothing
};

}  // namespace proxy
