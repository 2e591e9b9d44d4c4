#include "proxy/session_limits.hpp"

#include <gtest/gtest.h>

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
