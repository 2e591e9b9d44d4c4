#include "proxy/admission/handshake_limits.hpp"
#include "proxy/admission/session_limits.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using proxy::AddressLimits;

TEST(AddressLimits, AnIpv6ClientCountsByItsSlash64AndAnIpv4OneByItsAddress) {
    const struct {
        const char* first;
        const char* second;
        bool shareACount;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"203.0.113.7", "::ffff:203.0.113.7", true},
        {"203.0.113.7", "203.0.113.8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        AddressLimits limits(1);
        const auto held = limits.take(make_address(c.first));
        ASSERT_TRUE(held);
        EXPECT_EQ(limits.take(make_address(c.second)).has_value(), !c.shareACount);
    }
}

TEST(AddressLimits, ASlotGivenBackMakesRoomAgain) {
    AddressLimits limits(2);
    std::vector<AddressLimits::Slot> slots;
    for (int i = 0; i < 2; ++i) slots.push_back(std::move(*limits.take(make_address("10.0.0.1"))));
    EXPECT_FALSE(limits.take(make_address("10.0.0.1")));
    slots.pop_back();
    EXPECT_TRUE(limits.take(make_address("10.0.0.1")));
}

}  // namespace

namespace handshakes {

using proxy::ConnectionEntry;
using proxy::HandshakeLimits;
using Clock = HandshakeLimits::Clock;
using namespace std::chrono_literals;

// Connections admitted one after another, each with an entry whose shutdown action records that
// it was closed to make room.
struct Admitted {
    boost::asio::io_context loop;
    std::vector<std::shared_ptr<ConnectionEntry>> entries;
    std::vector<std::optional<HandshakeLimits::Slot>> slots;
    std::vector<bool> shut;

    HandshakeLimits::Admission admit(HandshakeLimits& limits, const char* address, bool exempt,
                                     Clock::time_point at, bool roomInAll = true) {
        const HandshakeLimits::Connections connections{roomInAll ? 50u : 101u, 100};
        const std::size_t i = entries.size();
        entries.push_back(std::make_shared<ConnectionEntry>(loop.get_executor()));
        shut.push_back(false);
        entries.back()->onShutdown = [this, i](proxy::EndCause) { shut[i] = true; };
        HandshakeLimits::Admission a =
            limits.admit(make_address(address), exempt, entries.back(), connections, at);
        slots.emplace_back();
        if (a.slot) slots.back().emplace(std::move(*a.slot));
        return a;
    }
};

TEST(HandshakeLimits, OneAddressGetsItsShareAndAFullBridgeClosesTheOldestAfterASecond) {
    const Clock::time_point t0 = Clock::now();
    HandshakeLimits limits(/*most=*/4, /*mostPerAddress=*/2);
    Admitted a;
    // Two from one address, the third refused; a trusted proxy is not counted by address.
    EXPECT_TRUE(a.admit(limits, "10.0.0.1", false, t0).slot);
    EXPECT_TRUE(a.admit(limits, "10.0.0.1", false, t0).slot);
    EXPECT_EQ(a.admit(limits, "10.0.0.1", false, t0).refusal,
              HandshakeLimits::Refusal::PerAddress);
    EXPECT_TRUE(a.admit(limits, "192.0.2.1", true, t0).slot);
    EXPECT_TRUE(a.admit(limits, "192.0.2.1", true, t0).slot);  // four in all now
    // Full, and none has waited a second: refused.
    EXPECT_EQ(a.admit(limits, "10.0.0.2", false, t0 + 500ms).refusal,
              HandshakeLimits::Refusal::NoRoom);
    // After a second the oldest is closed to make room, and no other.
    const HandshakeLimits::Admission late = a.admit(limits, "10.0.0.2", false, t0 + 1500ms);
    EXPECT_TRUE(late.slot);
    EXPECT_TRUE(late.evicted);
    a.loop.run();
    EXPECT_EQ(a.shut, (std::vector<bool>{true, false, false, false, false, false, false}));
    // The descriptors full (no room in all) closes the next oldest the same way.
    EXPECT_TRUE(a.admit(limits, "10.0.0.3", false, t0 + 1500ms, false).evicted);
    a.loop.restart();
    a.loop.run();
    EXPECT_TRUE(a.shut[1]);
    // A handshake given back makes room without closing any.
    a.slots[0].reset();
    a.slots[1].reset();
    a.slots[3].reset();
    const HandshakeLimits::Admission room = a.admit(limits, "10.0.0.1", false, t0 + 1500ms);
    EXPECT_TRUE(room.slot);
    EXPECT_FALSE(room.evicted);
}

TEST(HandshakeLimits, WithoutPressureOneAddressMayHoldMore) {
    const Clock::time_point t0 = Clock::now();
    HandshakeLimits limits(100, 2);
    Admitted a;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(a.admit(limits, "10.0.0.1", false, t0).slot) << i;
}

TEST(HandshakeLimits, ClosingTheOldestSkipsOneThatHasBeenAcceptedMeanwhile) {
    const Clock::time_point t0 = Clock::now();
    HandshakeLimits limits(1, 8);
    Admitted a;
    ASSERT_TRUE(a.admit(limits, "10.0.0.1", false, t0).slot);
    a.entries[0]->handshaking = false;  // its request was accepted before the eviction ran
    EXPECT_TRUE(a.admit(limits, "10.0.0.2", false, t0 + 2s).evicted);
    a.loop.run();
    EXPECT_FALSE(a.shut[0]);
    EXPECT_FALSE(a.entries[0]->evicted);
}

}  // namespace handshakes
