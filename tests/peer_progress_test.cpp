#include "proxy/session/peer_progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The stall watch judges a peer by what it has taken: the kernel's count of acknowledged bytes,
// or, where a kernel keeps none, the bytes written less those the socket still holds. Both must
// move alike, while the peer takes nothing and after it has taken some, or a kernel without the
// first would see stalls that are not there (or miss those that are). They may differ by the
// connection's SYN, which the kernel counts as acknowledged; never by more.
TEST(PeerProgress, TheFallbackCountsWhatTheKernelAcknowledged) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket writer(ioc), reader(ioc);
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    writer.non_blocking(true);
    const int fd = writer.native_handle();

    std::uint64_t written = 0;
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    boost::system::error_code ec;
    while (!ec) written += writer.write_some(net::buffer(chunk), ec);  // until the socket is full
    ASSERT_TRUE(ec == net::error::would_block || ec == net::error::try_again) << ec.message();
    ASSERT_GT(proxy::bytesHeldFor(fd), 0u);

    const auto bothAgree = [&] {
        // On loopback an acknowledgement follows its segment at once; give it a moment.
        for (int i = 0; i < 200; ++i) {
            const auto acked = proxy::bytesTakenBy(fd, written);
            const auto held = proxy::bytesTakenByHeld(fd, written);
            if (acked && held && *acked >= *held && *acked - *held <= 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto acked = proxy::bytesTakenBy(fd, written);
        const auto held = proxy::bytesTakenByHeld(fd, written);
        ADD_FAILURE() << "acked " << acked.value_or(0) << ", written less held "
                      << held.value_or(0) << ", written " << written;
        return false;
    };
    EXPECT_TRUE(bothAgree()) << "while the peer takes nothing";
    const auto before = proxy::bytesTakenByHeld(fd, written);

    std::vector<std::uint8_t> room(256 * 1024);
    std::size_t taken = 0;
    while (taken < room.size()) taken += reader.read_some(net::buffer(room));
    EXPECT_TRUE(bothAgree()) << "after the peer took " << taken << " bytes";
    const auto after = proxy::bytesTakenByHeld(fd, written);
    ASSERT_TRUE(before && after);
    EXPECT_GT(*after, *before) << "the peer's reading made room, and the count grew";
    EXPECT_LE(*after, written);
}

}  // namespace
