/*
 * Feeds a GameServerReachability the outcomes of connection attempts in the order they ended and
 * checks which of them last() reports. Each attempt carries its start time, and the rows let the
 * two orders agree or differ.
 */
#include "proxy/process/reachability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using proxy::GameServerReachability;
using Clock = GameServerReachability::Clock;
using namespace std::chrono_literals;

// Attempts recorded in the order they ended, each with when it began: the one that began last
// decides, whatever the order of their ends.
TEST(GameServerReachability, TheAttemptThatBeganLastDecides) {
    struct Attempt {
        int began;  // ms after the start
        bool reached;
    };
    // `ended` lists the attempts as they are recorded. In the third row the success that began at
    // 10 is recorded first, and the failure that began at 0 must not displace it.
    const struct {
        const char* name;
        std::vector<Attempt> ended;
        bool reachable;
        std::string error;
    } cases[] = {
        {"a failure, then a success", {{0, false}, {10, true}}, true, ""},
        {"a success, then a failure", {{0, true}, {10, false}}, false, "refused 10"},
        {"a probe that set out before the dial and ends after it",
         {{10, true}, {0, false}},
         true,
         ""},
        {"a failure that set out before another failure",
         {{10, false}, {0, false}},
         false,
         "refused 10"},
    };
    const Clock::time_point t0 = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so no earlier outcome carries over.
        GameServerReachability r;
        for (const Attempt& a : c.ended) {
            const Clock::time_point began = t0 + std::chrono::milliseconds(a.began);
            if (a.reached) {
                r.recordSuccess(began);
            } else {
                // The text holds the start time, so "refused 10" shows which of two failures was
                // kept.
                r.recordFailure("refused " + std::to_string(a.began), began);
            }
        }
        const GameServerReachability::Outcome o = r.last();
        EXPECT_TRUE(o.known);
        EXPECT_EQ(o.reachable, c.reachable);
        EXPECT_EQ(o.error, c.error);
    }
}

}  // namespace
