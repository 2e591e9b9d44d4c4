#include "proxy/session/token_bucket.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using proxy::TokenBucket;

constexpr std::int64_t MS = 1'000'000;  // nanoseconds
// The row that steps back 5,000 ms therefore reaches a negative time, 1,000 - 5,000 = -4,000 ms.
constexpr std::int64_t START = 1'000 * MS;

// Messages at given times, from a bucket of `rate` made full at START: how many were allowed.
struct Case {
    const char* name;
    std::uint64_t rate;
    std::vector<std::int64_t> at;  // each message's time, after START
    std::vector<bool> allowed;     // what take() answers for each, in order
};

std::vector<std::int64_t> repeat(std::int64_t time, std::size_t n) {
    return std::vector<std::int64_t>(n, time);
}

std::vector<bool> yes(std::size_t n) { return std::vector<bool>(n, true); }

// A braced b such as {false} takes its element type from a, since T cannot be deduced from braces.
template <class T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::int64_t> evenly(std::size_t n, std::int64_t every) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int64_t>(i) * every);
    return out;
}

TEST(TokenBucket, AllowsTheRateAndBurstsOfTwiceItAndRefusesBeyond) {
    // At rate 50 the bucket holds 100 tokens and gains one every 20 ms. At rate 1 the message at
    // 999 ms is refused and the one at 1,000 ms allowed, so a refusal must not lose the part of a
    // token gained so far.
    const Case cases[] = {
        {"a burst of 2N at once is allowed", 50, repeat(0, 100), yes(100)},
        {"the message after a burst of 2N is refused", 50, repeat(0, 101), join(yes(100), {false})},
        {"the rate itself, kept up for ten seconds", 50, evenly(500, 20 * MS), yes(500)},
        {"below the rate, for ten seconds", 50, evenly(400, 25 * MS), yes(400)},
        {"a burst, then a token a fiftieth of a second later", 50,
         join(repeat(0, 101), {20 * MS, 20 * MS}), join(yes(100), {false, true, false})},
        {"a half-empty bucket refills over a second", 50,
         join(repeat(0, 50), repeat(1'000 * MS, 101)), join(yes(150), {false})},
        {"an idle bucket holds no more than 2N", 50, join(repeat(0, 1), repeat(60'000 * MS, 101)),
         join(yes(101), {false})},
        {"a rate of one: two at once, then one a second",
         1,
         {0, 0, 0, 999 * MS, 1'000 * MS},
         {true, true, false, false, true}},
        {"a clock that goes back refills nothing", 50,
         join(repeat(0, 100), {-5'000 * MS, -5'000 * MS}), join(yes(100), {false, false})},
        {"the largest rate", proxy::MAX_CLIENT_RATE, {0, 0, 3'000 * MS}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.at.size(), c.allowed.size());
        // A new, full bucket for each row keeps one row's spending out of the next.
        TokenBucket bucket(c.rate, START);
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            EXPECT_EQ(bucket.take(START + c.at[i]), c.allowed[i]) << "message " << i;
        }
    }
}

}  // namespace
