#include "proxy/socket_option.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

// What the kernel holds for an option the bridge sets: the keep-alive's timings on the game
// server's connection and port sharing on a listener.
TEST(IntegerOption, TheKernelHoldsWhatWasSet) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.open(boost::asio::ip::tcp::v4());
    boost::system::error_code ec;
    socket.set_option(proxy::IntegerOption<IPPROTO_TCP, TCP_KEEPIDLE>(30), ec);
    ASSERT_FALSE(ec) << ec.message();
    socket.set_option(proxy::IntegerOption<IPPROTO_TCP, TCP_KEEPCNT>(3), ec);
    ASSERT_FALSE(ec) << ec.message();
    socket.set_option(proxy::IntegerOption<SOL_SOCKET, SO_REUSEPORT>(1), ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto read = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(read(SOL_SOCKET, SO_REUSEPORT), 1);
}

}  // namespace
